// What a switched-off module takes out of the window. The core names the key-map commands of the
// modules that are off (get_disabled_commands); each of those stands for the buttons, view tabs and
// palette views that reach the same work, listed here. No DOM here, so it is tested alone.

export const MODULE_SURFACES = {
  'app.tasks': { elements: ['open-tasks'], views: ['tasks'], windowViews: [] },
  'app.journal': { elements: ['today', 'toggle-journal-strip', 'journal-strip'], views: [], windowViews: [] },
  'voice.record': { elements: ['voice-recorder'], views: [], windowViews: ['view.transcript'] },
};

// {elements, views, commands}: the element ids to hide, the view tabs to close, and every command or
// palette view id to leave out of the palette and the keys, for the disabled command ids.
export function gatedSurfaces(disabled) {
  const elements = new Set();
  const views = new Set();
  const commands = new Set(disabled);
  for (const id of disabled) {
    const surface = MODULE_SURFACES[id];
    if (!surface) continue;
    surface.elements.forEach((e) => elements.add(e));
    surface.views.forEach((v) => views.add(v));
    surface.windowViews.forEach((v) => commands.add(v));
  }
  return { elements, views, commands };
}
