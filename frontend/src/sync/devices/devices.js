// The account's devices: the cached list at once, then the relay's on open and on "Refresh"; this
// device first and marked, every other one with a "Retire" behind a question naming it.
import { invoke } from '../../bridge.js';
import { h } from '../../ui/dom.js';
import { askingButton, outcomeLine, runBusy } from '../form.js';
import { deviceRows, othersNote, withoutDevice } from './device_rows.js';

export class DevicesSection {
  constructor() {
    this.out = outcomeLine('devices-outcome');
    this.list = h('ul', { id: 'sync-devices', class: 'sync-devices', 'aria-label': 'Devices' });
    this.note = h('p', { id: 'devices-note', class: 'hint', hidden: true });
    this.refreshButton = h('button', { id: 'devices-refresh', type: 'button', onclick: () => this.refresh() }, 'Refresh');
    this.el = h('section', { id: 'sync-devices-section', class: 'settings-group', 'aria-label': 'Devices' },
      h('h3', {}, 'Devices'), this.note, this.list, h('div', { class: 'sync-actions' }, this.refreshButton), this.out.el);
  }

  // The cached list first, then the relay's.
  async open() {
    try {
      this.draw(await invoke('sync_list_devices'));
    } catch (err) {
      this.out.error(err);
    }
    await this.refresh();
  }

  async refresh() {
    await runBusy(this.refreshButton, this.out, async () => this.draw(await invoke('sync_refresh_devices')));
  }

  draw(view) {
    this.view = view;
    const note = othersNote(view);
    this.note.hidden = !note;
    this.note.textContent = note || '';
    this.list.replaceChildren(...deviceRows(view, Date.now()).map((row) => h('li', {
      class: `sync-device${row.thisDevice ? ' this-device' : ''}`, dataset: { actor: row.actor },
    }, h('span', { class: 'sync-device-name' }, row.label),
    h('span', { class: 'hint sync-device-notes' }, row.notes.join(' · ')),
    row.retirable ? askingButton(`retire-${row.actor}`, 'Retire', `Retire ${row.label}? It will no longer sync with this account.`,
      (button) => this.retire(button, row.actor)) : null)));
  }

  async retire(button, actor) {
    await runBusy(button, this.out, async () => {
      await invoke('sync_retire_device', { actor });
      // The core's cached roster (answered to a refresh within five seconds of the last) still
      // holds the device the relay has just retired, so it leaves the list here.
      this.draw(withoutDevice(this.view, actor));
      this.out.done('The device was retired.');
    });
  }
}
