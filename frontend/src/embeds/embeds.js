// Note and image embeds shown under their line. A note embed ("![[Page]]", "![[Page#^id]]") shows
// what the core's `resolve_embed` answers: the blocks with their inline styling, nested embeds in
// turn, or the reason nothing can be shown. An image embed shows the core's rendition (a data URL)
// or, for a picture narrow enough already, the file itself. Recordings are left to their player.
import { RangeSetBuilder } from '@codemirror/state';
import { Decoration, ViewPlugin, WidgetType } from '@codemirror/view';

import { invoke, listen } from '../bridge.js';
import { embedOfLine, embedReason } from './embed_text.js';

const MARK_TAGS = { Strong: 'strong', Em: 'em', Code: 'code', Strike: 's', Highlight: 'mark' };

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function runNode(run) {
  let node = document.createTextNode(run.text);
  for (const mark of run.marks) {
    const tag = MARK_TAGS[mark.kind] || 'span';
    const wrap = el(tag, tag === 'span' ? `embed-mark-${mark.kind.toLowerCase()}` : '');
    wrap.append(node);
    node = wrap;
  }
  return node;
}

// The rows of a resolution, nested embeds drawn inside their own frame.
export function renderResolution(resolution) {
  const box = el('div', 'embed-body');
  const reason = embedReason(resolution.kind);
  if (reason) {
    box.append(el('div', 'embed-reason', reason));
    box.dataset.reason = resolution.kind;
    return box;
  }
  for (const row of resolution.rows) {
    if (row.node === 'Embed') {
      const nested = el('div', 'embed-nested');
      nested.style.marginLeft = `${row.depth * 1.2}em`;
      nested.append(renderResolution(row.embed));
      box.append(nested);
      continue;
    }
    const block = el('div', `embed-block embed-${row.tag}`);
    block.style.marginLeft = `${row.depth * 1.2}em`;
    if (row.heading_level) block.classList.add(`embed-h${Math.min(row.heading_level, 4)}`);
    if (row.tag === 'bullet' || row.tag === 'task') block.append(el('span', 'embed-bullet', row.state ? (row.state === ' ' ? '☐ ' : '☑ ') : '• '));
    if (row.ordinal !== null && row.ordinal !== undefined) block.append(el('span', 'embed-bullet', `${row.ordinal}. `));
    const runs = row.runs.filter((r) => !r.syntax && !r.conceal);
    if (runs.length === 0 && row.content) block.append(document.createTextNode(row.content));
    for (const run of runs) block.append(runNode(run));
    box.append(block);
  }
  return box;
}

// One answer per embed of the open note, shared by the widgets that show it.
class Entry {
  constructor(load) {
    this.load = load;
    this.value = null;
    this.error = null;
    this.paints = new Set();
    this.started = false;
  }

  start() {
    if (this.started) return;
    this.started = true;
    const asked = (this.asked = (this.asked || 0) + 1);
    const settle = (apply) => (result) => {
      if (asked !== this.asked) return; // a newer question is out; its answer counts
      apply(result);
      this.paints.forEach((paint) => paint());
    };
    this.load().then(settle((v) => { this.value = v; this.error = null; }), settle((e) => { this.error = e; }));
  }

  // Asks again, showing the last answer until the new one comes.
  reload() {
    if (!this.started) return;
    this.started = false;
    this.start();
  }
}

function errorText(err) {
  return (err && (err.message || err.detail)) || String(err);
}

// A block under an embed's line that paints its shared entry (the core's answer, loaded once for
// every widget showing it) now and each time the answer changes.
class EntryWidget extends WidgetType {
  constructor(entry) {
    super();
    this.entry = entry;
  }

  eq(other) {
    return other.entry === this.entry;
  }

  // The widget's block: `draw(wrap, value, error)` fills it on each change of the entry.
  mount(wrap, draw) {
    wrap.contentEditable = 'false';
    const paint = () => {
      wrap.replaceChildren();
      draw(wrap, this.entry.value, this.entry.error);
    };
    this.entry.paints.add(paint);
    wrap.paint = paint;
    paint();
    this.entry.start();
    return wrap;
  }

  destroy(dom) {
    this.entry.paints.delete(dom.paint);
  }

  ignoreEvent() {
    return true;
  }
}

class NoteEmbedWidget extends EntryWidget {
  constructor(entry, label) {
    super(entry);
    this.label = label;
  }

  toDOM() {
    const wrap = el('div', 'note-embed');
    wrap.setAttribute('aria-label', `Embedded ${this.label}`);
    return this.mount(wrap, (box, value, error) => {
      if (error) box.append(el('div', 'embed-reason', `The embed could not be shown: ${errorText(error)}`));
      else if (value) box.append(renderResolution(value));
      else box.append(el('div', 'embed-loading', '…'));
    });
  }
}

class ImageEmbedWidget extends EntryWidget {
  constructor(entry, path) {
    super(entry);
    this.path = path;
  }

  toDOM() {
    return this.mount(el('div', 'image-embed'), (box, value, error) => {
      if (error) box.append(el('div', 'embed-reason', `${this.path} could not be shown: ${errorText(error)}`));
      else if (value) {
        const img = el('img');
        img.alt = this.path;
        img.src = value;
        box.append(img);
      }
    });
  }
}

// The widest picture the editor shows, in device pixels.
function ceiling(view) {
  const width = view.contentDOM.clientWidth || 800;
  return Math.round(Math.min(4096, width * (window.devicePixelRatio || 1)));
}

// The file itself for a picture the core keeps no smaller copy of.
let vaultPaths = null;
async function fileUrl(vaultId, relPath) {
  vaultPaths ??= invoke('list_vaults').catch((err) => { vaultPaths = null; throw err; });
  const vaults = await vaultPaths;
  const list = Array.isArray(vaults) ? vaults : vaults.vaults || [];
  const vault = list.find((v) => v.id === vaultId);
  if (!vault?.path) throw new Error('the vault\'s folder is not known');
  const path = `${vault.path.replace(/\/$/, '')}/${relPath}`;
  return 'asset://localhost' + path.split('/').map(encodeURIComponent).join('/');
}

// getVaultId and getRelPath give the open note.
export function noteEmbeds(getVaultId, getRelPath) {
  return ViewPlugin.fromClass(class {
    constructor(view) {
      this.entries = new Map();
      this.decorations = this.build(view);
      // A change in the vault may change what an embed shows: each answer is asked for again.
      this.unlisten = listen('vault://changed', (payload) => {
        if (!payload || payload.vault_id !== getVaultId() || this.entries.size === 0) return;
        for (const entry of this.entries.values()) entry.reload();
      });
    }

    entry(key, load) {
      let e = this.entries.get(key);
      if (!e) {
        e = new Entry(load);
        this.entries.set(key, e);
      }
      return e;
    }

    widgetFor(view, embed) {
      const vaultId = getVaultId();
      const relPath = getRelPath();
      if (!vaultId || !relPath) return null;
      if (embed.kind === 'image') {
        const e = this.entry(`image:${embed.path}`, async () => {
          const url = await invoke('image_rendition', { vaultId, relPath: embed.path, ceiling: ceiling(view) });
          return url ?? fileUrl(vaultId, embed.path);
        });
        return new ImageEmbedWidget(e, embed.path);
      }
      const e = this.entry(`note:${embed.target}#${embed.anchor ?? ''}`, () => invoke('resolve_embed', {
        vaultId, target: embed.target, sourceRel: relPath, anchor: embed.anchor,
      }));
      return new NoteEmbedWidget(e, embed.anchor ? `${embed.target}#^${embed.anchor}` : embed.target);
    }

    build(view) {
      const builder = new RangeSetBuilder();
      for (const { from, to } of view.visibleRanges) {
        for (let pos = from; pos <= to;) {
          const line = view.state.doc.lineAt(pos);
          const embed = line.length < 1000 ? embedOfLine(line.text) : null;
          const widget = embed && this.widgetFor(view, embed);
          if (widget) builder.add(line.to, line.to, Decoration.widget({ widget, side: 1 }));
          pos = line.to + 1;
        }
      }
      return builder.finish();
    }

    update(update) {
      if (update.docChanged || update.viewportChanged) this.decorations = this.build(update.view);
    }

    destroy() {
      this.unlisten();
    }
  }, { decorations: (v) => v.decorations });
}
