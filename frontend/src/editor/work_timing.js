// Where a key's time goes in the editor, for the window's measurement: off unless the page holds
// `globalThis.tovelTiming` (an object the measurement puts there); then each timed piece of work adds
// its milliseconds and one count under its name. Off, a timed piece costs one property read.
export function timed(name, work) {
  const sums = globalThis.tovelTiming;
  if (!sums) return work();
  const t0 = performance.now();
  try {
    return work();
  } finally {
    const entry = sums[name] ??= { ms: 0, count: 0 };
    entry.ms += performance.now() - t0;
    entry.count += 1;
  }
}

// With the timings on, the editor view's own steps are timed too: its plugins (each named by the
// fields it holds, as the bundle keeps no class names), the drawing of the document and the
// viewport's bookkeeping. Called after the view's state is set, which makes its plugins anew.
export function timeViewSteps(view) {
  if (!globalThis.tovelTiming) return;
  for (const plugin of view.plugins ?? []) {
    if (plugin.timed) continue;
    plugin.timed = true;
    const update = plugin.update;
    plugin.update = function (v) {
      if (!this.mustUpdate || !this.value) return update.call(this, v);
      const name = `plugin ${Object.keys(this.value).slice(0, 3).join(',')}`;
      return timed(name, () => update.call(this, v));
    };
  }
  for (const [owner, key, name] of [[view.docView, 'update', 'draw'], [view.viewState, 'update', 'viewport']]) {
    if (!owner || owner[`timed ${key}`]) continue;
    owner[`timed ${key}`] = true;
    const step = owner[key];
    owner[key] = (...args) => timed(name, () => step.apply(owner, args));
  }
}

// The editor's features the window's measurement may switch off, one at a time, to see what each
// costs a typed key: the names in `globalThis.tovelEditorWithout` (an array the measurement puts
// there before a note opens).
export function switchedOff(name) {
  const off = globalThis.tovelEditorWithout;
  return Array.isArray(off) && off.includes(name);
}

// `extension`, unless its feature is switched off.
export function unlessSwitchedOff(name, extension) {
  return switchedOff(name) ? [] : extension;
}
