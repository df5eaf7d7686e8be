// The window's icons, from the icon package; only the ones named here are bundled (as SVG text).
import activity from '@tabler/icons/outline/activity.svg';
import affiliate from '@tabler/icons/outline/affiliate.svg';
import calendar from '@tabler/icons/outline/calendar.svg';
import calendarWeek from '@tabler/icons/outline/calendar-week.svg';
import cloud from '@tabler/icons/outline/cloud.svg';
import database from '@tabler/icons/outline/database.svg';
import fileAlert from '@tabler/icons/outline/file-alert.svg';
import filePlus from '@tabler/icons/outline/file-plus.svg';
import folderPlus from '@tabler/icons/outline/folder-plus.svg';
import hash from '@tabler/icons/outline/hash.svg';
import history from '@tabler/icons/outline/history.svg';
import listCheck from '@tabler/icons/outline/list-check.svg';
import settings from '@tabler/icons/outline/settings.svg';

const ICONS = {
  activity, affiliate, calendar, 'calendar-week': calendarWeek, cloud, database, 'file-alert': fileAlert,
  'file-plus': filePlus, 'folder-plus': folderPlus, hash, history, 'list-check': listCheck, settings,
};

// Every element with a data-icon gets its icon before its text; the text stays for screen readers
// and is shown only where the style sheet lets it.
export function drawIcons(root) {
  for (const el of root.querySelectorAll('[data-icon]')) {
    const svg = ICONS[el.dataset.icon];
    if (!svg || el.querySelector('.icon-svg')) continue;
    const label = document.createElement('span');
    label.className = 'icon-label';
    label.append(...el.childNodes);
    const figure = document.createElement('span');
    figure.className = 'icon-svg';
    figure.setAttribute('aria-hidden', 'true');
    figure.innerHTML = svg;
    el.append(figure, label);
    if (!el.getAttribute('aria-label')) el.setAttribute('aria-label', label.textContent.trim());
  }
}
