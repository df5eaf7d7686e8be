// Live rendering: the note's Markdown drawn as what it means, from the syntax tree of the visible
// ranges only. Away from the lines holding the caret or selection, heading, emphasis, strike,
// highlight, code and link marks are hidden and their text styled; everywhere, list markers draw as
// bullets, task boxes as checkboxes, tags as links, task metadata as chips, maths typeset and code
// highlighted. Decorations never change the text: the file's bytes are what was typed.
import { syntaxTree } from '@codemirror/language';
import { RangeSetBuilder, StateEffect } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, WidgetType } from '@codemirror/view';

import { listMarker, taskBox, taskStateOfChar } from '../outline/outline.js';
import { hidesMark, lineMarks } from './line_marks.js';

// The export's renderers (highlighting and maths), loaded once, then every view redraws.
export const renderersReady = StateEffect.define();
let renderers = null;
let loading = null;
const waiting = new WeakSet();
function withRenderers(view, load) {
  if (renderers || !load) return renderers;
  if (waiting.has(view)) return null;
  waiting.add(view);
  loading ??= load().then((r) => {
    renderers = r || {};
    if (renderers.mathCss) {
      const style = document.createElement('style');
      style.textContent = renderers.mathCss();
      document.head.append(style);
    }
  });
  loading.then(() => { if (view.dom.isConnected) view.dispatch({ effects: renderersReady.of(null) }); });
  return null;
}

class BulletWidget extends WidgetType {
  constructor(line) { super(); this.line = line; }
  eq(other) { return other.line === this.line; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-bullet';
    el.dataset.line = String(this.line);
    el.setAttribute('aria-label', 'Select this block');
    el.textContent = '•';
    return el;
  }
  ignoreEvent() { return false; }
}

class CheckboxWidget extends WidgetType {
  constructor(state, line) { super(); this.state = state; this.line = line; }
  eq(other) { return other.state === this.state && other.line === this.line; }
  toDOM() {
    const box = document.createElement('span');
    box.className = `cm-task-box is-${this.state}`;
    box.setAttribute('role', 'checkbox');
    box.setAttribute('aria-checked', this.state === 'done' ? 'true' : this.state === 'now' ? 'mixed' : 'false');
    box.dataset.line = String(this.line);
    box.dataset.state = this.state;
    box.textContent = { todo: '', now: '◐', done: '✓', cancelled: '✕' }[this.state] ?? '';
    return box;
  }
  ignoreEvent() { return false; }
}

class HtmlWidget extends WidgetType {
  constructor(html, className, source) { super(); this.html = html; this.className = className; this.source = source; }
  eq(other) { return other.html === this.html; }
  toDOM() {
    const el = document.createElement('span');
    el.className = this.className;
    el.innerHTML = this.html;
    el.title = this.source;
    return el;
  }
}

class RuleWidget extends WidgetType {
  eq() { return true; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-rule';
    return el;
  }
}

class NoteWidget extends WidgetType {
  constructor(text) { super(); this.text = text; }
  eq(other) { return other.text === this.text; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-code-note';
    el.textContent = this.text;
    return el;
  }
}

const hide = Decoration.replace({});
const mark = (cls, attributes) => Decoration.mark({ class: cls, attributes });
const lineClass = (cls, attributes) => Decoration.line({ class: cls, attributes });

// The lines the caret or selection touches: their marks stay visible for editing.
function activeLines(state) {
  const out = new Set();
  for (const r of state.selection.ranges) {
    const first = state.doc.lineAt(r.from).number;
    const last = state.doc.lineAt(r.to).number;
    for (let n = first; n <= last && n - first < 1000; n++) out.add(n);
  }
  return out;
}

const HEADING = /^(ATXHeading|SetextHeading)(\d)$/;

function build(view, options) {
  const { state } = view;
  const active = activeLines(state);
  const focused = view.hasFocus;
  const isActive = (n) => focused && active.has(n);
  const pending = []; // [from, to, decoration]
  const lineDecos = new Map(); // line from → [class, attributes]
  const addLine = (from, cls, attrs) => {
    const had = lineDecos.get(from);
    lineDecos.set(from, [had ? `${had[0]} ${cls}` : cls, { ...(had?.[1] || {}), ...(attrs || {}) }]);
  };
  const tree = syntaxTree(state);
  // Front matter ("---" lines around "key: value" lines) is shown as quiet source, never as a rule
  // and a heading.
  const front = /^---[ \t]*\n(?:[^\n]*\n)*?---[ \t]*(?:\n|$)/.exec(state.sliceDoc(0, Math.min(state.doc.length, 4096)));
  const frontEnd = front ? front[0].length : 0;
  for (let n = 1; frontEnd && n <= state.doc.lines && state.doc.line(n).from < frontEnd; n++) addLine(state.doc.line(n).from, 'cm-frontmatter cm-codeblock');
  for (const { from, to } of view.visibleRanges) {
    tree.iterate({
      from, to,
      enter: (node) => {
        const name = node.name;
        if (node.from < frontEnd && name !== 'Document') return false;
        const line = state.doc.lineAt(node.from);
        if (HEADING.test(name)) addLine(line.from, `cm-heading cm-h${HEADING.exec(name)[2]}`);
        if (name === 'FencedCode') {
          codeBlock(state, node, pending, addLine, isActive, view, options);
          return false;
        }
        if (name === 'Blockquote') {
          for (let n = line.number; n <= state.doc.lineAt(node.to).number; n++) addLine(state.doc.line(n).from, 'cm-quote-line');
          const callout = /^\s*>\s*\[!([\w-]+)\]/.exec(line.text);
          if (callout) addLine(line.from, `cm-callout cm-callout-${callout[1].toLowerCase()}`, { 'data-callout': callout[1].toLowerCase() });
        }
        if (name === 'HorizontalRule' && !isActive(line.number)) {
          pending.push([node.from, node.to, Decoration.replace({ widget: new RuleWidget() })]);
          return false;
        }
        if (name === 'Highlight') pending.push([node.from, node.to, mark('cm-highlight')]);
        if (name === 'Strikethrough') pending.push([node.from, node.to, mark('cm-strike')]);
        if (name === 'Table') {
          const last = state.doc.lineAt(node.to).number;
          for (let n = line.number; n <= last; n++) {
            const row = state.doc.line(n);
            const kind = n === line.number ? 'cm-table-head' : n === line.number + 1 ? 'cm-table-delim' : 'cm-table-body';
            addLine(row.from, `cm-table-row ${kind}`);
          }
        }
        if (name === 'TableDelimiter') pending.push([node.from, node.to, mark('cm-table-pipe')]);
        if (name === 'HeaderMark' && !isActive(line.number) && /^ATX/.test(node.node.parent?.name || '')) {
          // "## " goes with its space; a closing "##" with the space before it.
          let end = node.to;
          let start = node.from;
          if (state.sliceDoc(end, end + 1) === ' ') end++;
          else if (start > line.from && state.sliceDoc(start - 1, start) === ' ') start--;
          pending.push([start, end, hide]);
          return;
        }
        if (hidesMark(name, node.node.parent?.name, isActive(line.number)) && name !== 'HeaderMark'
          && (name !== 'LinkMark' && name !== 'URL' || isInlineLink(state, node.node.parent))) {
          if (node.to > node.from) pending.push([node.from, node.to, hide]);
          return;
        }
        if (name === 'Link' && !isActive(line.number) && isInlineLink(state, node.node)) pending.push([node.from, node.to, mark('cm-link-text')]);
      },
    });
    // Line by line: list markers, task boxes and the marks the tree does not carry.
    let pos = from;
    while (pos <= to) {
      const line = state.doc.lineAt(pos);
      pos = line.to + 1;
      // Inside a fenced block every line is code: no bullets, tags or maths there.
      if (lineDecos.get(line.from)?.[0].includes('cm-codeblock')) continue;
      // A display formula over several lines is typeset by its own field, once the renderers are here.
      if (/^\s*\$\$\s*$/.test(line.text)) withRenderers(view, options.loadRenderers);
      listLine(line, pending, addLine);
      for (const m of lineMarks(line.text)) {
        const a = line.from + m.from;
        const b = line.from + m.to;
        if (m.kind === 'tag') pending.push([a, b, mark('cm-tag', { 'data-tag': m.value })]);
        else if (m.kind === 'chip') pending.push([a, b, mark('cm-chip')]);
        else if (m.kind === 'footnote') pending.push([a, b, mark('cm-footnote')]);
        else if (m.kind === 'wikilink') {
          if (!isActive(line.number)) {
            pending.push([a, line.from + m.shownFrom, hide]);
            pending.push([b - 2, b, hide]);
          }
          pending.push([a, b, mark('cm-wikilink')]);
        }
        else if (m.kind === 'footnote-def') addLine(line.from, 'cm-footnote-def');
        else if (m.kind === 'math' || m.kind === 'math-display') {
          const html = !isActive(line.number) && withRenderers(view, options.loadRenderers) && mathHtml(m.value, m.kind === 'math-display');
          pending.push([a, b, html ? Decoration.replace({ widget: new HtmlWidget(html, 'cm-math', m.value) }) : mark('cm-math-source')]);
        }
      }
    }
  }
  return assemble(state, pending, lineDecos);
}

// "[text](url)": its marks and address hide. A wiki link's brackets ("[[page]]") and a bare "[text]"
// stay as typed.
function isInlineLink(state, link) {
  if (!link || !link.getChild('URL')) return false;
  return state.sliceDoc(link.from - 1, link.from) !== '[' && state.sliceDoc(link.from, link.from + 2) !== '[[';
}

export function mathHtml(tex, display) {
  try {
    return renderers?.math ? renderers.math(tex, display) : null;
  } catch (_) {
    return null; // a formula that does not read stays source
  }
}

function listLine(line, pending, addLine) {
  const marker = listMarker(line.text);
  if (!marker) return;
  const box = taskBox(line.text);
  const hang = marker.to + (box ? 4 : 0);
  addLine(line.from, box ? 'cm-list-line cm-task-line' : 'cm-list-line', { style: `--hang:${hang - marker.indent}ch;--indent:${marker.indent}ch` });
  const bullet = /^[-*+]$/.test(marker.marker);
  if (box) {
    const state = taskStateOfChar(box.char) ?? 'todo';
    if (bullet) pending.push([line.from + marker.from, line.from + marker.to, hide]);
    pending.push([line.from + box.at - 1, line.from + box.at + 2, Decoration.replace({ widget: new CheckboxWidget(state, line.number) })]);
    if (state === 'done' || state === 'cancelled') pending.push([line.from + box.at + 2, line.to, mark(`cm-task-${state}`)]);
  } else if (bullet) {
    pending.push([line.from + marker.from, line.from + marker.from + 1, Decoration.replace({ widget: new BulletWidget(line.number) })]);
  } else {
    pending.push([line.from + marker.from, line.from + marker.to, mark('cm-ordered')]);
  }
}

// A fenced code block: its lines boxed, its code highlighted by the language its fence names,
// a diagram's fence noted as shown as source.
function codeBlock(state, node, pending, addLine, isActive, view, options) {
  const first = state.doc.lineAt(node.from);
  const last = state.doc.lineAt(node.to);
  for (let n = first.number; n <= last.number; n++) addLine(state.doc.line(n).from, 'cm-codeblock');
  const lang = (/^\s*(?:```+|~~~+)\s*([\w+#.-]*)/.exec(first.text) || [])[1]?.toLowerCase() || '';
  if (lang === 'mermaid') {
    pending.push([first.to, first.to, Decoration.widget({ widget: new NoteWidget('diagram, shown as its source'), side: 1 })]);
    return;
  }
  if (!lang || last.number - first.number < 2) return;
  const loaded = withRenderers(view, options.loadRenderers);
  if (!loaded?.highlight) return;
  const codeFrom = state.doc.line(first.number + 1).from;
  const codeTo = /^\s*(```|~~~)/.test(last.text) ? state.doc.line(last.number - 1).to : last.to;
  if (codeTo <= codeFrom || codeTo - codeFrom > 200000) return;
  let html;
  try {
    html = loaded.highlight(state.sliceDoc(codeFrom, codeTo), lang);
  } catch (_) {
    html = null;
  }
  if (!html) return;
  for (const [a, b, cls] of spansOfHtml(html)) pending.push([codeFrom + a, codeFrom + b, mark(cls)]);
}

// The highlighter's HTML as [from, to, classes] over the source text it came from.
function spansOfHtml(html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  const out = [];
  let offset = 0;
  const walk = (node, classes) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        const len = child.data.length;
        if (classes.length && len) out.push([offset, offset + len, classes.join(' ')]);
        offset += len;
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        walk(child, child.className ? [...classes, child.className] : classes);
      }
    }
  };
  walk(tpl.content, []);
  return out;
}

function assemble(state, pending, lineDecos) {
  const all = [];
  for (const [from, [cls, attributes]] of lineDecos) all.push([from, from, lineClass(cls, attributes)]);
  all.push(...pending);
  // Ranges sorted, and replaced ranges never overlapping one another.
  all.sort((a, b) => a[0] - b[0] || (a[2].startSide ?? 0) - (b[2].startSide ?? 0) || a[1] - b[1]);
  const builder = new RangeSetBuilder();
  let replacedTo = -1;
  for (const [from, to, deco] of all) {
    const replaces = deco.spec?.widget !== undefined && from !== to || deco === hide;
    if (replaces) {
      if (from < replacedTo) continue;
      replacedTo = to;
    } else if (from < replacedTo && from !== to && to <= replacedTo) continue;
    try {
      builder.add(from, to, deco);
    } catch (_) {
      // An order the builder refuses (two decorations at one point on other sides) is skipped.
    }
  }
  return builder.finish();
}

// options: {loadRenderers: () => Promise<{highlight, math}>, onTag(name), onCheckbox(line), onBullet(line)}
export function liveRendering(options = {}) {
  const plugin = ViewPlugin.fromClass(class {
    constructor(view) { this.decorations = build(view, options); }
    update(update) {
      if (update.docChanged || update.viewportChanged || update.selectionSet || update.focusChanged
        || syntaxTree(update.startState) !== syntaxTree(update.state)
        || update.transactions.some((tr) => tr.effects.some((e) => e.is(renderersReady)))) {
        this.decorations = build(update.view, options);
      }
    }
  }, { decorations: (v) => v.decorations });
  const clicks = EditorView.domEventHandlers({
    mousedown: (event, view) => {
      const target = event.target;
      if (!(target instanceof Element) || event.button !== 0) return false;
      const box = target.closest('.cm-task-box');
      if (box) {
        event.preventDefault();
        options.onCheckbox?.(Number(box.dataset.line));
        return true;
      }
      const bullet = target.closest('.cm-bullet');
      if (bullet) {
        event.preventDefault();
        options.onBullet?.(Number(bullet.dataset.line));
        return true;
      }
      const tag = target.closest('.cm-tag');
      if (tag && !event.shiftKey && !isCaretLine(view, tag)) {
        event.preventDefault();
        options.onTag?.(tag.dataset.tag);
        return true;
      }
      return false;
    },
  });
  return [plugin, clicks];
}

// A tag on the line being edited places the caret like any text; elsewhere a click opens it.
function isCaretLine(view, el) {
  const pos = view.posAtDOM(el);
  const line = view.state.doc.lineAt(pos);
  return view.hasFocus && activeLines(view.state).has(line.number);
}
