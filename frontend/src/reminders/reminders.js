// Task reminders as desktop notifications while the window is open: one timer to the next chosen
// minute, armed again when the settings, the offset or the day change, and at most one reminder a
// day for each vault. The core plans none itself on this desktop (its permission answer says
// "unsupported"), so that answer is never shown as a refusal: the page's own Notification
// permission is what counts.
import { invoke } from '../bridge.js';
import { utcOffsetMinutes } from '../tasks/agenda_text.js';
import { dueToday, nextReminder, reminderText, reminderTime } from './reminder_time.js';

// Timers cannot wait longer than about 24.8 days; re-arming every few hours also follows a clock
// that was changed or a machine that slept.
const LONGEST_WAIT = 6 * 3_600_000;

export class Reminders {
  // vaultId(): the active vault or null; onOpenAgenda(): shows the agenda; onError(err, context).
  constructor({ vaultId, onOpenAgenda, onError }) {
    this.vaultId = vaultId;
    this.onOpenAgenda = onOpenAgenda;
    this.onError = onError || (() => {});
    this.settings = null;
    this.timer = null;
    this.shown = new Map(); // vault id → set of local dates reminded
    this.armedFor = null;
  }

  // Reads the settings again (after a change) and arms the timer for them.
  async refresh() {
    try {
      this.settings = await invoke('get_notification_settings');
    } catch (err) {
      this.settings = null;
      this.onError(err, 'The reminder settings could not be read');
    }
    if (reminderTime(this.settings) !== null) this.askPermission();
    this.arm();
  }

  // The page may only raise notifications once allowed. The window's shell allows its own page
  // before it starts, so this asks only where nothing was decided up front.
  askPermission() {
    if (typeof Notification === 'undefined' || Notification.permission !== 'default') return;
    Notification.requestPermission().catch(() => {});
  }

  shownDays(vaultId) {
    if (!this.shown.has(vaultId)) this.shown.set(vaultId, new Set());
    return this.shown.get(vaultId);
  }

  // Called at start, after a settings change, when the vault changes and when the window comes back
  // to the front (the offset may have moved with it).
  arm() {
    clearTimeout(this.timer);
    this.timer = null;
    this.armedFor = null;
    const minutes = reminderTime(this.settings);
    const vaultId = this.vaultId();
    if (minutes === null || !vaultId) return;
    const next = nextReminder(Date.now(), utcOffsetMinutes(), minutes, this.shownDays(vaultId));
    const wait = next.at - Date.now();
    this.armedFor = { vaultId, day: next.day, at: next.at };
    this.timer = setTimeout(() => (wait > LONGEST_WAIT ? this.arm() : this.fire(vaultId, next.day)), Math.min(Math.max(0, wait), LONGEST_WAIT));
  }

  async fire(vaultId, day) {
    const days = this.shownDays(vaultId);
    if (vaultId !== this.vaultId() || reminderTime(this.settings) === null || days.has(day)) return this.arm();
    days.add(day);
    try {
      const agenda = await invoke('vault_agenda', { vaultId, utcOffsetMinutes: utcOffsetMinutes() });
      const text = reminderText(dueToday(agenda));
      if (text) this.raise(text, vaultId, day);
    } catch (err) {
      this.onError(err, 'The tasks due today could not be read for the reminder');
    }
    return this.arm();
  }

  raise({ title, body }, vaultId, day) {
    if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
    // Held, so its click still reaches the page however long it stays on the desktop.
    const shown = new Notification(title, { body, tag: `tovel-reminder-${vaultId}-${day}` });
    this.lastShown = shown;
    shown.onclick = () => {
      window.focus();
      this.onOpenAgenda();
    };
  }
}
