// The open vault's sync: its state, sync on and off, sync now, the repairs its status offers, the
// decisions sync leaves to the user, following a copy another device replaced, moving the vault
// with its sync state, and getting a vault from the relay (its attachments are in the storage view). Every command runs without holding the
// page: only the button pressed waits, so typing in the editor goes on.
import { invoke } from '../../bridge.js';
import { clear, h } from '../../ui/dom.js';
import { askingButton, field, form, outcomeLine, runBusy } from '../form.js';
import { DecisionsPanel } from '../decisions/decisions.js';
import { RecoveryPanel } from '../recovery/recovery.js';
import { offeredRepairs, offersRejoin, rebuildText, syncIndicator } from './indicator.js';
import { rejoinText, remoteRow } from '../recovery/remote_rows.js';

// The view's actions as the palette names them: `click` runs a control, `focus` takes the focus to it.
export const VAULT_SYNC_ACTIONS = [
  { id: 'view.vaultSync', title: 'Sync of this vault', keywords: ['sync', 'status', 'vault', 'decisions', 'repairs'] },
  { id: 'sync.enableVault', title: 'Turn on sync', keywords: ['sync', 'enable', 'turn', 'on', 'vault'], click: '#sync-enable' },
  { id: 'sync.disableVault', title: 'Turn off sync', keywords: ['sync', 'disable', 'turn', 'off', 'vault'], click: '#sync-disable' },
  { id: 'sync.syncNow', title: 'Sync now', keywords: ['sync', 'now', 'round', 'refresh'], click: '#sync-now' },
  { id: 'sync.checkAgain', title: 'Check the relay again', keywords: ['sync', 'relay', 'check', 'again', 'reach', 'health'], click: '#sync-check-again' },
  { id: 'sync.decisions', title: 'Sync decisions', keywords: ['sync', 'decision', 'conflict', 'identity', 'notice'], focus: '#sync-decisions button' },
  { id: 'sync.repairs', title: 'Sync repairs', keywords: ['sync', 'repair', 'rebuild', 'identity', 'reset', 'replace'], focus: '#sync-repairs button' },
  { id: 'sync.rejoin', title: 'Follow the new copy', keywords: ['sync', 'rejoin', 'follow', 'new', 'copy', 'replaced'], click: '#sync-rejoin-look' },
  { id: 'sync.getVault', title: 'Get a vault from the relay', keywords: ['sync', 'recover', 'get', 'vault', 'relay', 'download'], click: '#sync-list-remote' },
  { id: 'sync.exportVault', title: 'Export the vault with its sync state', keywords: ['sync', 'export', 'move', 'transfer', 'package'], focus: '#sync-export-dest' },
  { id: 'sync.importVault', title: 'Import a vault with its sync state', keywords: ['sync', 'import', 'move', 'transfer', 'package'], focus: '#sync-import-src' },
];

export class VaultSyncView {
  // `vault()` answers the open vault ({id, name}) or null; `onChanged()` reads the indicator again;
  // `onAccount(action)` opens the account pane for a sign-in or an unlock; `onKitPending()` shows
  // the recovery kit that waits to be saved; `onRecovered(entry)` opens a vault just recovered.
  constructor(host, { vault, onClose, onChanged, onAccount, onKitPending, onRecovered }) {
    this.host = host;
    this.vault = vault;
    this.onClose = onClose;
    this.onChanged = onChanged;
    this.onAccount = onAccount;
    this.onKitPending = onKitPending;
    this.live = h('div', { id: 'vault-sync-live' });
    this.decisions = new DecisionsPanel({ vault, onChanged: () => this.changed() });
    this.recovery = new RecoveryPanel({ onRecovered });
    this.transfer = transferSection(vault);
    this.message = outcomeLine('vault-sync-outcome');
    this.turn = 0;
  }

  async show() {
    this.host.hidden = false;
    this.drawn = null;
    if (!this.host.firstChild) {
      this.host.append(
        h('header', { class: 'settings-head' }, h('h2', {}, 'Sync of this vault'),
          h('button', { id: 'vault-sync-close', type: 'button', onclick: () => this.onClose() }, 'Close')),
        this.message.el, this.live, this.decisions.el, this.transfer, this.recovery.el);
    }
    await this.render();
  }

  hide() {
    this.host.hidden = true;
  }

  async run(id) {
    await this.show();
    const action = VAULT_SYNC_ACTIONS.find((a) => a.id === id);
    const el = action?.click || action?.focus ? this.host.querySelector(action.click || action.focus) : null;
    if (!el) return;
    el.closest('details')?.setAttribute('open', '');
    if (action.click) el.click();
    else el.focus();
  }

  // Drawn again from a fresh reading (the indicator's), or read here when none is given.
  async render(reading = null) {
    const turn = ++this.turn;
    const vault = this.vault();
    let { status, account } = reading || {};
    if (!reading) {
      [account, status] = await Promise.all([
        invoke('sync_account_status').catch(() => null),
        vault ? invoke('sync_status', { vaultId: vault.id }).catch((err) => ({ failed: err })) : Promise.resolve(null),
      ]);
    }
    if (turn !== this.turn || this.host.hidden) return;
    // A reading like the one drawn changes nothing: a question asked or a target shown stays.
    const drawn = JSON.stringify([vault?.id, status, account]);
    if (drawn === this.drawn) return;
    this.drawn = drawn;
    const focusedId = this.live.contains(document.activeElement) ? document.activeElement.id : null;
    clear(this.live);
    this.transfer.hidden = !vault;
    if (!vault) {
      this.live.append(h('p', { class: 'hint' }, 'Open a vault to see its sync.'));
      this.decisions.draw(null);
      return;
    }
    if (status?.failed) {
      this.live.append(h('p', { id: 'vault-sync-error', class: 'setting-error', role: 'alert' }, `The sync status could not be read: ${status.failed.message || status.failed}`));
      this.decisions.draw(null);
      return;
    }
    const view = syncIndicator(status, account);
    this.live.append(...[
      h('p', { id: 'vault-sync-word', class: 'sync-word', 'data-state': view.state, 'data-tone': view.tone }, view.text),
      view.detail ? h('p', { id: 'vault-sync-detail', class: 'hint' }, view.detail) : null,
      view.banner ? h('p', { id: 'vault-sync-alarm', class: 'sync-alarm', role: 'alert' }, view.banner) : null,
      this.controls(status, account),
      this.repairs(status),
      offersRejoin(status) ? this.rejoin(status) : null,
    ].filter(Boolean));
    this.decisions.draw(status);
    if (focusedId) document.getElementById(focusedId)?.focus();
  }

  controls(status, account) {
    const caps = status?.capabilities || {};
    const vaultId = this.vault().id;
    const buttons = [];
    const act = (id, label, work) => h('button', { id, type: 'button', onclick: (e) => this.act(e.currentTarget, work) }, label);
    if (caps.can_enable) {
      buttons.push(act('sync-enable', 'Turn on sync', async () => {
        try {
          await invoke('sync_enable_vault', { vaultId });
        } catch (err) {
          if (err?.kind === 'RecoveryKitPending') this.onKitPending();
          throw err;
        }
        return 'Sync is on for this vault.';
      }));
    }
    if (caps.can_disable) {
      buttons.push(act('sync-disable', 'Turn off sync', async () => {
        await invoke('sync_disable_vault', { vaultId });
        return 'Sync is off for this vault. Nothing was deleted; turning it on again goes on where it stopped.';
      }));
    }
    if (caps.can_sync_now) buttons.push(act('sync-now', 'Sync now', async () => { await invoke('sync_vault', { vaultId }); return null; }));
    if (account?.reachability === 'relay-unreachable') {
      buttons.push(act('sync-check-again', 'Check again', async () => {
        await invoke('sync_relay_health');
        return null;
      }));
    }
    if (caps.needs_unlock) buttons.push(h('button', { id: 'sync-unlock', type: 'button', onclick: () => this.onAccount('sync.unlock') }, 'Unlock'));
    if (status && ['signed-out', 'session-expired'].includes(status.state)) {
      buttons.push(h('button', { id: 'sync-sign-in', type: 'button', onclick: () => this.onAccount('sync.signIn') }, 'Sign in'));
    }
    return buttons.length ? h('div', { id: 'sync-controls', class: 'sync-controls' }, ...buttons) : null;
  }

  repairs(status) {
    const offered = offeredRepairs(status);
    if (!offered.length) return null;
    const vaultId = this.vault().id;
    return h('section', { id: 'sync-repairs', class: 'settings-group' }, h('h3', {}, 'Repairs'),
      ...offered.map((repair) => h('p', { class: 'sync-repair' }, askingButton(`sync-repair-${repair.id}`, repair.label, repair.question,
        (button) => this.act(button, async () => {
          const reply = await invoke(repair.command, { vaultId });
          return repair.id === 'rebuild' ? rebuildText(reply) : `${repair.label}: done.`;
        })))));
  }

  // "Follow the new copy": what a rejoin would join, then joining exactly that one.
  rejoin(status) {
    const vaultId = this.vault().id;
    const target = h('div', { id: 'sync-rejoin-target' });
    const out = outcomeLine('sync-rejoin-outcome');
    const look = h('button', { id: 'sync-rejoin-look', type: 'button' }, 'Follow the new copy');
    look.onclick = () => runBusy(look, out, async () => {
      const answer = await invoke('sync_rejoin_target', { vaultId });
      clear(target);
      if (answer?.kind === 'waiting') return out.done(rejoinText('Waiting'));
      if (answer?.kind === 'nothing') return out.done('The relay names no new copy of this vault.');
      if (answer?.kind === 'refused') return out.say(answer.reason_spec?.message || answer.reason_spec?.kind || 'refused', 'alert');
      const row = remoteRow(answer.target);
      // Its outcome is said at the top: the reading after it draws this section again, or not at all.
      const join = h('button', { id: 'sync-rejoin-join', type: 'button' }, `Follow “${row.title}”`);
      join.onclick = () => this.act(join, async () => rejoinText(await invoke('sync_rejoin_vault', { vaultId, expected: row.vault })));
      target.append(h('p', { class: 'sync-rejoin-row' }, `${row.title} · ${row.size}`), join);
      return undefined;
    });
    const said = status.rejoin_outcome && status.rejoin_outcome !== 'Rejoined' ? h('p', { id: 'sync-rejoin-state', class: 'hint' }, rejoinText(status.rejoin_outcome)) : null;
    return h('section', { id: 'sync-rejoin', class: 'settings-group' }, h('h3', {}, 'This vault was replaced'),
      h('p', { class: 'hint' }, 'Another device replaced the relay\'s copy of this vault. Follow the new copy to go on syncing.'),
      said, look, target, out.el);
  }

  // A control's command, with its outcome said at the top in the core's words, then a fresh reading.
  async act(button, work) {
    await runBusy(button, this.message, async () => {
      const said = await work();
      if (said) this.message.done(said);
    });
    await this.changed();
  }

  async changed() {
    this.drawn = null;
    await this.onChanged();
    if (!this.host.hidden) await this.render();
  }
}

// Moving the vault with its sync state: a transfer package written from the open vault, or a
// package made into a new vault. While one runs its activity entry carries the operation id as its
// cancel token until the commit point, and Stop asks the core to cancel that operation.
function transferSection(vault) {
  const dest = field('sync-export-dest', 'Package folder');
  const history = h('input', { id: 'sync-export-history', type: 'checkbox' });
  const src = field('sync-import-src', 'Package');
  const into = field('sync-import-dest', 'New vault folder');
  const strip = h('input', { id: 'sync-import-strip', type: 'checkbox' });
  const out = outcomeLine('sync-transfer-outcome');
  const exportButton = h('button', { id: 'sync-export', type: 'submit' }, 'Export');
  const importButton = h('button', { id: 'sync-import', type: 'submit' }, 'Import');
  const stop = h('button', { id: 'sync-transfer-stop', type: 'button', hidden: true }, 'Stop');
  let operation = null;
  stop.onclick = () => { if (operation) invoke('sync_cancel_transfer', { operationId: operation }).catch((err) => out.error(err)); };
  // Looks for the running transfer's operation id while `work` runs.
  const watched = async (work) => {
    let running = true;
    const look = async () => {
      while (running) {
        const snapshot = await invoke('activity_snapshot').catch(() => null);
        // The entry's cancel token, not its detail (that names the folder being written).
        const item = (snapshot?.live || []).find((i) => typeof i.cancellable === 'string' && i.cancellable.startsWith('transfer-'));
        operation = item ? item.cancellable : null;
        stop.hidden = !operation || !running;
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    };
    look();
    try {
      return await work();
    } finally {
      running = false;
      operation = null;
      stop.hidden = true;
    }
  };
  const imported = (answer) => {
    const skipped = answer?.skipped?.length || 0;
    const where = answer?.vault?.display_path || answer?.vault?.path || '';
    return `Imported as a new vault at ${where}.${skipped ? ` ${skipped} ${skipped === 1 ? 'file was' : 'files were'} left out.` : ''}`;
  };
  return h('details', { id: 'sync-transfer', class: 'settings-group' }, h('summary', {}, 'Move this vault with its sync state'),
    form('sync-export-form', 'Export', [dest.row,
      h('label', { class: 'setting' }, history, ' Include the page history'), exportButton],
    () => runBusy(exportButton, out, () => watched(async () => {
      await invoke('sync_export_vault', { vaultId: vault().id, dest: dest.input.value, includeHistory: history.checked });
      out.done(`Exported to ${dest.input.value}.`);
    }))),
    form('sync-import-form', 'Import', [src.row, into.row,
      h('label', { class: 'setting' }, strip, ' Leave the sync state behind'), importButton],
    () => runBusy(importButton, out, () => watched(async () => {
      out.done(imported(await invoke('sync_import_vault', { src: src.input.value, dest: into.input.value, strip: strip.checked })));
    }))),
    stop, out.el);
}
