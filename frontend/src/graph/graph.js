// The vault graph: notes (and, when asked, tags and links to notes that do not exist) as dots, links
// as lines, laid out by a force simulation and drawn on a canvas. The wheel (or the zoom buttons)
// zooms, a drag pans (d3-zoom), Fit shows the whole again; a click on a note opens it.
import { select } from 'd3-selection';
import { zoom, zoomIdentity } from 'd3-zoom';
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { fitTransform, layoutGraph, nodeAt } from './layout.js';

const ZOOM_STEP = 1.4;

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
    const zoomBy = (factor) => select(this.canvas).call(this.zoom.scaleBy, factor);
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Graph'), h('button', { onclick: () => this.onClose() }, 'Close')),
      h('div', { class: 'graph-filters' }, toggle('include_tags', 'Tags'), toggle('include_unresolved', 'Missing notes'), toggle('orphans_only', 'Only unlinked notes'),
        h('span', { class: 'graph-zoom' },
          h('button', { id: 'graph-zoom-in', title: 'Zoom in', 'aria-label': 'Zoom in', onclick: () => zoomBy(ZOOM_STEP) }, '+'),
          h('button', { id: 'graph-zoom-out', title: 'Zoom out', 'aria-label': 'Zoom out', onclick: () => zoomBy(1 / ZOOM_STEP) }, '−'),
          h('button', { id: 'graph-fit', onclick: () => this.fit() }, 'Fit'))),
      this.status, this.canvas, this.list);
    // The zoom works in the canvas's CSS pixels, as pointer events come; draw() scales to its pixels.
    this.transform = zoomIdentity;
    this.zoom = zoom().scaleExtent([0.05, 12]).on('zoom', (e) => {
      this.transform = e.transform;
      this.canvas.dataset.zoom = `${e.transform.k.toFixed(3)} ${e.transform.x.toFixed(1)} ${e.transform.y.toFixed(1)}`;
      this.draw();
    });
    select(this.canvas).call(this.zoom).on('dblclick.zoom', null);
    // d3-zoom swallows the click that ends a drag, so panning never opens a note.
    this.canvas.addEventListener('click', (e) => this.click(e));
    await this.load();
  }

  // The canvas's size on screen, in CSS pixels (its drawing size before it is laid out).
  box() {
    const rect = this.canvas.getBoundingClientRect();
    return { width: rect.width || this.canvas.width, height: rect.height || this.canvas.height };
  }

  fit() {
    if (!this.positions) return;
    const { width, height } = this.box();
    const t = fitTransform(this.positions, width, height);
    select(this.canvas).call(this.zoom.transform, zoomIdentity.translate(t.x, t.y).scale(t.k));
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
    this.positions = layoutGraph(snapshot.nodes, snapshot.edges);
    const cut = snapshot.truncation.map((t) => `${t.shown} of ${t.total} ${t.cause}`).join('; ');
    this.status.textContent = `${snapshot.nodes.length} nodes, ${snapshot.edges.length} links${cut ? ` (showing ${cut})` : ''}`;
    this.fit();
    this.listNotes();
  }

  draw() {
    if (!this.snapshot) return;
    const ctx = this.canvas.getContext('2d');
    const { width } = this.box();
    const t = this.transform;
    // Layout units → CSS pixels (the zoom) → canvas pixels.
    const px = this.canvas.width / width;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(px, 0, 0, px, 0, 0);
    const s = t.k;
    const ox = t.x;
    const oy = t.y;
    const style = getComputedStyle(document.documentElement);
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
      // Names where they fit: every one in a small graph or zoomed in, else the hubs'.
      if (node.is_hub || this.snapshot.nodes.length <= 60 || s >= 1.5) {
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
    if (!this.positions) return;
    const rect = this.canvas.getBoundingClientRect();
    const [x, y] = this.transform.invert([e.clientX - rect.left, e.clientY - rect.top]);
    const i = nodeAt(this.positions, x, y, 12 / this.transform.k);
    const node = i >= 0 ? this.snapshot.nodes[i] : null;
    if (node?.rel_path) this.onOpen(node.rel_path);
  }
}
