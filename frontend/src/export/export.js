// The export dialog: the core's estimate of the open note as one HTML file, the choices it offers
// (parts to leave out, large images to put in), the destination, the export's progress from the
// activity feed with a cancel, and the summary with a way to the written file. The core's request
// for renderings during an export is answered here too, by the renderers' own script.
import { invoke, listen } from '../bridge.js';
import { clear, errorText, h } from '../ui/dom.js';
import { sizeText } from '../storage/size_text.js';
import { buildArtifactResponse, exportActivity, summaryLines } from './answers.js';
import { noteEmbeds, pageShareBytes, renderingWork } from './page_share.js';

const CAPABILITY_LABELS = {
  images: 'Images',
  diagrams: 'Diagrams',
  code: 'Code highlighting',
  math: 'Maths',
  'fold-state': 'Fold state',
  transclusions: 'Embedded notes',
};
const OPTION_LABELS = { 'export-fully-expanded': 'Show every block open' };

const VERDICT_TEXT = {
  ok: '',
  warn: 'This file will be large.',
  refuse: 'This is over the 50 MB limit an export may have; leave images out or the export will be refused.',
};

// The renderers' script, fetched from the program on the first export only.
let renderers = null;
export function loadRenderers() {
  renderers ??= new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = 'export-renderers.js';
    script.onload = () => resolve(window.tovelExportRenderers || {});
    script.onerror = () => {
      renderers = null; // a later export tries again
      resolve({});
    };
    document.head.append(script);
  });
  return renderers;
}

// The core asks once per export; a renderer that could not be loaded is answered as absent, so the
// file keeps those blocks' source rather than waiting for the deadline.
export function answerArtifactRequests() {
  return listen('export://artifacts', async (batch) => {
    const loaded = await loadRenderers();
    let response;
    try {
      response = buildArtifactResponse(batch, loaded);
    } catch (err) {
      console.error('the export renderings could not be built', err);
      response = buildArtifactResponse(batch, {});
    }
    try {
      await invoke('export_fulfil_artifacts', { response });
    } catch (err) {
      console.error('the export renderings were refused', err);
    }
  });
}

const titleOf = (relPath) => relPath.slice(relPath.lastIndexOf('/') + 1).replace(/\.md$/, '');

export class ExportView {
  // noteText(relPath) answers the note's text as the export will read it (the editor's, once saved).
  constructor(host, { onClose, beforeExport, noteText }) {
    this.host = host;
    this.onClose = onClose;
    this.beforeExport = beforeExport;
    this.noteText = noteText || (() => '');
    this.estimateSerial = 0;
    this.running = null;
    listen('activity://changed', () => this.followActivity());
  }

  hide() {
    this.host.hidden = true;
  }

  // The dialog for a note of a vault whose folder is `vaultPath`.
  async show(vaultId, relPath, vaultPath) {
    if (this.running) {
      this.host.hidden = false;
      return;
    }
    this.vaultId = vaultId;
    this.relPath = relPath;
    this.vaultPath = vaultPath;
    this.host.hidden = false;
    clear(this.host);
    this.host.append(this.head(), h('p', { class: 'hint' }, 'Reading the note…'));
    if (this.beforeExport) await this.beforeExport();
    let preflight;
    try {
      preflight = await invoke('export_preflight', { vaultId, relPath });
    } catch (err) {
      this.render(null, err);
      return;
    }
    if (this.relPath !== relPath) return;
    this.preflight = preflight;
    this.embedded = this.readEmbeds(vaultId, relPath);
    // The documents folder, outside the vault: an export written into the vault would be listed,
    // indexed and synced as one of its files.
    this.folder = await invoke('export_default_folder').catch(() => null);
    if (this.relPath !== relPath) return;
    this.render(preflight, null);
  }

  head() {
    return h('header', { class: 'settings-head' }, h('h2', {}, `Export ${titleOf(this.relPath)}`),
      h('button', { id: 'export-close', onclick: () => this.onClose() }, 'Close'));
  }

  render(preflight, error) {
    clear(this.host);
    this.host.append(this.head());
    if (error) {
      this.host.append(h('p', { class: 'export-error', role: 'alert' }, errorText(error)));
      return;
    }
    const estimate = preflight.estimate;
    this.host.append(h('p', { id: 'export-estimate', class: `export-estimate export-${estimate.verdict}` }));
    this.showEstimate(estimate.bytes, false);

    // Choices change what the file holds, so the estimate follows them.
    const caps = h('fieldset', { class: 'export-choices', onchange: () => this.updateEstimate() }, h('legend', {}, 'Include'));
    for (const cap of preflight.capabilities) {
      caps.append(h('label', { class: 'export-choice' },
        h('input', { type: 'checkbox', name: 'capability', value: cap.id, checked: cap.enabled_by_default }),
        ` ${CAPABILITY_LABELS[cap.id] || cap.id}`));
      for (const opt of cap.options) {
        caps.append(h('label', { class: 'export-choice export-option' },
          h('input', { type: 'checkbox', name: 'option', value: opt.id, checked: opt.selected_by_default }),
          ` ${OPTION_LABELS[opt.id] || opt.id}`));
      }
    }
    this.host.append(caps);

    if (preflight.large_assets.length > 0) {
      const large = h('fieldset', { class: 'export-choices', onchange: () => this.updateEstimate() }, h('legend', {}, 'Large images, left out unless chosen'));
      for (const asset of preflight.large_assets) {
        large.append(h('label', { class: 'export-choice' },
          h('input', { type: 'checkbox', name: 'asset', value: asset.path, checked: asset.included_by_default }),
          ` ${asset.path} (${sizeText(asset.encoded_bytes)} in the file)`));
      }
      this.host.append(large);
    }

    const dest = h('input', { type: 'text', id: 'export-dest', class: 'export-dest', 'aria-label': 'Export to',
      value: `${(this.folder || this.vaultPath).replace(/\/$/, '')}/${titleOf(this.relPath)}.html` });
    this.host.append(h('label', { for: 'export-dest' }, 'Export to'), dest,
      h('div', { class: 'export-actions' },
        h('button', { id: 'export-start', class: 'primary', onclick: () => this.start() }, 'Export')),
      h('div', { id: 'export-status', class: 'export-status' }));
    this.updateEstimate();
  }

  // `complete` once the page's own share is in; tests and people read the same sentence.
  showEstimate(bytes, complete) {
    const el = this.host.querySelector('#export-estimate');
    if (!el) return;
    el.textContent = `About ${sizeText(bytes)} as one HTML file. ${VERDICT_TEXT[this.preflight.estimate.verdict] || ''}`.trimEnd();
    el.dataset.bytes = String(bytes);
    el.dataset.complete = String(complete);
  }

  // The resolutions of the note's embeds, read once as the dialog opens (as the core reads them
  // for the export); an embed that cannot be read adds nothing, as it is not inlined either.
  async readEmbeds(vaultId, relPath) {
    const embeds = noteEmbeds(this.noteText(relPath));
    const read = await Promise.all(embeds.map(({ target, anchor }) =>
      invoke('resolve_embed', { vaultId, target, sourceRel: relPath, anchor }).catch(() => null)));
    return read.filter(Boolean);
  }

  // The core's figure for what it writes, the large images chosen, and what the page's renderings
  // add for the parts left on (its code colours, typeset maths, maths fonts), in the note and in
  // the notes it embeds.
  async updateEstimate() {
    const serial = ++this.estimateSerial;
    const preflight = this.preflight;
    if (!preflight) return;
    const { capabilities, included_assets: chosen } = this.choices();
    let bytes = preflight.estimate.bytes;
    for (const asset of preflight.large_assets) if (chosen.includes(asset.path)) bytes += asset.encoded_bytes;
    const text = this.noteText(this.relPath);
    const embedded = capabilities.includes('transclusions') ? await this.embedded : [];
    if (serial !== this.estimateSerial || preflight !== this.preflight) return;
    if (renderingWork(text).length > 0 || embedded.length > 0) {
      const loaded = await loadRenderers();
      if (serial !== this.estimateSerial || preflight !== this.preflight) return;
      try {
        bytes += pageShareBytes(text, loaded, new Set(capabilities), embedded);
      } catch (err) {
        console.warn('the renderings could not be measured for the estimate', err);
      }
    }
    this.showEstimate(bytes, true);
  }

  choices() {
    const values = (name) => [...this.host.querySelectorAll(`input[name="${name}"]`)].filter((i) => i.checked).map((i) => i.value);
    return { capabilities: values('capability'), options: values('option'), included_assets: values('asset') };
  }

  status(...children) {
    const el = this.host.querySelector('#export-status');
    clear(el);
    el.append(...children);
    return el;
  }

  async start() {
    const dest = this.host.querySelector('#export-dest').value.trim();
    if (!dest.startsWith('/')) {
      this.status(h('p', { class: 'export-error', role: 'alert' }, 'Give the whole path of the file to write, starting with /.'));
      return;
    }
    const job = this.preflight.job;
    const options = this.choices();
    this.host.querySelector('#export-start').disabled = true;
    const bar = h('progress', { id: 'export-progress', max: '4', value: '0' });
    const cancel = h('button', { id: 'export-cancel', onclick: () => this.cancel() }, 'Cancel');
    this.status(h('div', { class: 'export-running' }, bar, h('span', { class: 'hint' }, ' Exporting…'), cancel));
    this.running = { job, dest, bar, cancel };
    let summary = null;
    let failure = null;
    try {
      summary = await invoke('export_note_html', { vaultId: this.vaultId, job, dest, options });
    } catch (err) {
      failure = err;
    }
    this.running = null;
    // A job runs once: another export of the note needs a fresh estimate (Export again).
    this.preflight = null;
    this.host.querySelector('#export-start').hidden = true;
    if (failure) this.showFailure(failure);
    else this.showSummary(summary);
  }

  async followActivity() {
    const run = this.running;
    if (!run) return;
    let snapshot;
    try {
      snapshot = await invoke('activity_snapshot');
    } catch (_) {
      return; // the progress bar waits for the next change
    }
    const item = exportActivity(snapshot, run.dest);
    if (!item || this.running !== run) return;
    if (item.progress) run.bar.value = item.progress.done;
    // Past its commit an export can no longer be stopped, and the feed stops offering it.
    run.cancel.disabled = item.cancellable === null;
  }

  async cancel() {
    const run = this.running;
    if (!run) return;
    run.cancel.disabled = true;
    try {
      await invoke('export_cancel', { operationId: run.job });
    } catch (err) {
      this.status(h('p', { class: 'export-error', role: 'alert' }, errorText(err)));
    }
  }

  again() {
    return h('button', { id: 'export-again', onclick: () => this.show(this.vaultId, this.relPath, this.vaultPath) }, 'Export again');
  }

  showFailure(err) {
    this.status(h('p', { id: 'export-failure', class: 'export-error', role: 'alert' }, errorText(err)), this.again());
  }

  showSummary(summary) {
    const open = h('button', { id: 'export-open', class: 'primary', onclick: () => this.openWritten(summary.dest, false) }, 'Open file');
    const reveal = h('button', { id: 'export-reveal', onclick: () => this.openWritten(summary.dest, true) }, 'Show in folder');
    this.status(h('div', { id: 'export-result', class: 'export-result', role: 'status' },
      h('p', {}, 'Written to ', h('code', { id: 'export-written', class: 'export-path' }, summary.dest),
        ` (${sizeText(summary.bytes_written)}).`),
      h('ul', { class: 'export-summary' }, summaryLines(summary).map((line) => h('li', {}, line))),
      h('div', { class: 'export-actions' }, open, reveal, this.again())));
  }

  async openWritten(dest, inFolder) {
    try {
      await invoke('export_open_written', { dest, inFolder });
    } catch (err) {
      this.host.querySelector('#export-result').append(h('p', { class: 'export-error', role: 'alert' }, errorText(err)));
    }
  }
}
