// Keyboard reach of the views that take the main area's top (history, graph, storage, tags, tasks,
// settings): focus moves into a view when it opens, so Tab walks its buttons, and Escape leaves it
// for the note.

// Focus lands on the view itself (not on its first button, which is often Close) unless something
// in it already took focus; the view is then announced by its label and Tab goes on from there.
export function focusView(host) {
  if (host.hidden || host.contains(document.activeElement)) return;
  if (!host.hasAttribute('tabindex')) host.setAttribute('tabindex', '-1');
  host.focus({ preventScroll: true });
}

// The shown view an Escape press leaves: the one holding focus, or the shown one when focus is on
// nothing in particular (the page body). An Escape already handled inside (a form, a recorder, a
// list's selection) is not taken.
export function viewToLeave(event, hosts) {
  if (event.key !== 'Escape' || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return null;
  const shown = hosts.filter((host) => host && !host.hidden);
  const active = document.activeElement;
  const holder = shown.find((host) => host.contains(active));
  if (holder) return holder;
  if (!active || active === document.body) return shown[0] || null;
  return null;
}
