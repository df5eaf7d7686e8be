// The vault graph: notes (and, when asked, tags and links to notes that do not exist) as dots, links
// as lines, laid out in the page and drawn on a canvas. A click on a note opens it.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { layoutGraph, nodeAt } from './layout.js';

const SIZE = 1000;

export class GraphView {
  constructor(host, { onOpen, onError, onClose }) {
    this.host = host;
    this.onOpen = onOpen;
    this.onError = onError;
    this.onClose = onClose;
    this.filters = { include_tags: false, include_unresolved: false, orphans_only: false };
  }

  async show(vaultId) {
    this.vaultId = vaultId;
    this.host.hidden = false;
    clear(this.host);
    const toggle = (key, label) => h('label', { class: 'graph-filter' },
      h('input', { type: 'checkbox', id: `graph-${key}`, checked: this.filters[key], onchange: (e) => { this.filters[key] = e.target.checked; this.load(); } }),
      ` ${label}`);
    this.canvas = h('canvas', { id: 'graph-canvas', class: 'graph-canvas', width: 900, height: 640, 'aria-label': 'The vault graph' });
    this.status = h('p', { class: 'hint', id: 'graph-status' }, 'Drawing…');
    this.list = h('ul', { class: 'graph-list', id: 'graph-list', 'aria-label': 'Notes in the graph' });
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Graph'), h('button', { onclick: () => this.onClose() }, 'Close')),
      h('div', { class: 'graph-filters' }, toggle('include_tags', 'Tags'), toggle('include_unresolved', 'Missing notes'), toggle('orphans_only', 'Only unlinked notes')),
      this.status, this.canvas, this.list);
    this.canvas.addEventListener('click', (e) => this.click(e));
    await this.load();
  }

  async load() {
    let snapshot;
    try {
      snapshot = await invoke('graph_snapshot', { vaultId: this.vaultId, filters: this.filters });
    } catch (err) {
      this.onError(err, 'The graph could not be read');
      return;
    }
    this.snapshot = snapshot;
    this.positions = layoutGraph(snapshot.nodes, snapshot.edges, { size: SIZE });
    const cut = snapshot.truncation.map((t) => `${t.shown} of ${t.total} ${t.cause}`).join('; ');
    this.status.textContent = `${snapshot.nodes.length} nodes, ${snapshot.edges.length} links${cut ? ` (showing ${cut})` : ''}`;
    this.draw();
    this.listNotes();
  }

  // Layout coordinates to canvas pixels and back.
  scale() {
    const { width, height } = this.canvas;
    const s = Math.min(width, height) / (SIZE * 1.08);
    return { s, ox: width / 2, oy: height / 2 };
  }

  draw() {
    const ctx = this.canvas.getContext('2d');
    const { s, ox, oy } = this.scale();
    const style = getComputedStyle(document.documentElement);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.strokeStyle = style.getPropertyValue('--line').trim() || '#ccc';
    ctx.lineWidth = 1;
    for (const e of this.snapshot.edges) {
      const a = this.positions[e.source];
      const b = this.positions[e.target];
      if (!a || !b) continue;
      ctx.beginPath();
      ctx.moveTo(ox + a.x * s, oy + a.y * s);
      ctx.lineTo(ox + b.x * s, oy + b.y * s);
      ctx.stroke();
    }
    const colours = {
      note: style.getPropertyValue('--accent').trim() || '#36c',
      tag: style.getPropertyValue('--muted').trim() || '#888',
      unresolved: style.getPropertyValue('--danger').trim() || '#c33',
    };
    ctx.font = '11px sans-serif';
    this.snapshot.nodes.forEach((node, i) => {
      const p = this.positions[i];
      const r = 3 + Math.min(6, node.size_bucket ?? 0);
      ctx.fillStyle = colours[node.kind] || colours.note;
      ctx.beginPath();
      ctx.arc(ox + p.x * s, oy + p.y * s, r, 0, Math.PI * 2);
      ctx.fill();
      if (node.is_hub || this.snapshot.nodes.length <= 60) {
        ctx.fillStyle = style.getPropertyValue('--fg').trim() || '#222';
        ctx.fillText(node.label, ox + p.x * s + r + 2, oy + p.y * s + 4);
      }
    });
  }

  // The same notes as a list, most linked first, for the keyboard and for reading names.
  listNotes() {
    clear(this.list);
    const notes = this.snapshot.nodes.filter((n) => n.rel_path).sort((a, b) => b.degree - a.degree || a.label.localeCompare(b.label));
    for (const node of notes) {
      this.list.append(h('li', {}, h('button', { class: 'graph-note', dataset: { path: node.rel_path }, onclick: () => this.onOpen(node.rel_path) },
        node.label, h('span', { class: 'tag-count' }, String(node.degree)))));
    }
  }

  // The node under the click; a note opens.
  click(e) {
    const rect = this.canvas.getBoundingClientRect();
    const { s, ox, oy } = this.scale();
    const x = ((e.clientX - rect.left) * (this.canvas.width / rect.width) - ox) / s;
    const y = ((e.clientY - rect.top) * (this.canvas.height / rect.height) - oy) / s;
    const i = nodeAt(this.positions, x, y, 12 / s);
    const node = i >= 0 ? this.snapshot.nodes[i] : null;
    if (node?.rel_path) this.onOpen(node.rel_path);
  }
}
