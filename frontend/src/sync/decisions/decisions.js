// The decisions sync leaves to the user, where they appear: notes whose synced version and this
// device's differ (merge, or keep this device's), files whose identity sync could not tell (same
// note, new note, or to the trash; one ruling for all selected), and notices to dismiss.
import { invoke } from '../../bridge.js';
import { clear, h } from '../../ui/dom.js';
import { outcomeLine, runBusy } from '../form.js';
import {
  attentionText, decisionGroups, IDENTITY_RULINGS, LINEAGE_ANSWERS, noticeText, pathKey,
} from './decision_rows.js';

export class DecisionsPanel {
  constructor({ vault, onChanged }) {
    this.vault = vault;
    this.onChanged = onChanged;
    this.el = h('section', { id: 'sync-decisions', class: 'settings-group', hidden: true });
    this.out = outcomeLine('sync-decisions-outcome');
    this.selected = new Set(); // identity questions ticked for one ruling
  }

  draw(status) {
    const groups = decisionGroups(status);
    const busy = this.el.querySelector('[aria-busy="true"]');
    if (busy) return; // a ruling is on its way; the next reading draws its outcome
    clear(this.el);
    const any = groups.lineage.length || groups.identity.length || groups.notices.length || groups.attention.length;
    this.el.hidden = !any;
    if (!any) {
      this.selected.clear();
      return;
    }
    this.selected = new Set([...this.selected].filter((p) => groups.identity.includes(p)));
    this.el.append(h('h3', {}, 'Decisions'));
    if (groups.readOnly) this.el.append(h('p', { class: 'hint' }, 'These can be decided once the vault\'s sync data can be read again.'));
    const vaultId = this.vault()?.id;
    const run = (button, command, args, said) => runBusy(button, this.out, async () => {
      await invoke(command, { vaultId, ...args });
      this.out.done(said);
      await this.onChanged();
    });
    const disabled = groups.readOnly;
    if (groups.lineage.length) {
      this.el.append(h('h4', {}, 'This device and the synced copy differ'),
        h('ul', { class: 'sync-decision-list' }, ...groups.lineage.map((path) => h('li', { class: 'sync-decision', 'data-path': path },
          h('span', { class: 'sync-decision-path' }, path), ' ',
          ...LINEAGE_ANSWERS.map((a) => h('button', {
            id: `decide-${a.id}-${pathKey(path)}`, type: 'button', disabled,
            onclick: (e) => run(e.currentTarget, a.command, { path }, `${path}: ${a.label.toLowerCase()}.`),
          }, a.label))))));
      if (groups.lineage.length > 1) {
        this.el.append(h('p', { class: 'sync-decision-all' }, ...LINEAGE_ANSWERS.map((a) => h('button', {
          id: `decide-${a.id}-all`, type: 'button', disabled,
          onclick: (e) => run(e.currentTarget, a.all, {}, `${a.allLabel}.`),
        }, a.allLabel))));
      }
    }
    if (groups.identity.length) {
      this.el.append(h('h4', {}, 'Is this the same note?'),
        h('ul', { class: 'sync-decision-list' }, ...groups.identity.map((path) => h('li', { class: 'sync-decision', 'data-path': path },
          h('input', {
            type: 'checkbox', id: `pick-${pathKey(path)}`, 'aria-label': `Select ${path}`, checked: this.selected.has(path), disabled,
            onchange: (e) => { if (e.target.checked) this.selected.add(path); else this.selected.delete(path); },
          }),
          h('span', { class: 'sync-decision-path' }, path), ' ',
          ...IDENTITY_RULINGS.map((r) => h('button', {
            id: `identity-${r.id}-${pathKey(path)}`, type: 'button', disabled,
            onclick: (e) => run(e.currentTarget, r.command, { path }, `${path}: ${r.label.toLowerCase()}.`),
          }, r.label))))));
      const ruling = h('select', { id: 'identity-rule-all-ruling', 'aria-label': 'Ruling for the selected notes', disabled },
        ...IDENTITY_RULINGS.map((r) => h('option', { value: r.id }, r.label)));
      const all = h('button', { id: 'identity-rule-all', type: 'button', disabled }, 'Rule for all selected');
      all.onclick = () => {
        const paths = [...this.selected];
        if (!paths.length) { this.out.say('Select the notes to rule on first.', 'alert'); return; }
        run(all, 'sync_identity_rule_all', { paths, ruling: ruling.value }, `${paths.length} ${paths.length === 1 ? 'note' : 'notes'} ruled.`)
          .then(() => this.selected.clear());
      };
      this.el.append(h('p', { class: 'sync-decision-all' }, ruling, ' ', all));
    }
    if (groups.attention.length) {
      this.el.append(h('h4', {}, 'Needs attention'),
        h('ul', { class: 'sync-attention-list' }, ...groups.attention.map((item) => h('li', {}, attentionText(item)))));
    }
    if (groups.notices.length) {
      this.el.append(h('h4', {}, 'Notices'),
        h('ul', { class: 'sync-notice-list' }, ...groups.notices.map((n) => h('li', { class: 'sync-notice', 'data-path': n.path },
          noticeText(n), ' ',
          h('button', { id: `dismiss-${pathKey(n.path)}`, type: 'button', onclick: (e) => run(e.currentTarget, 'sync_dismiss_notice', { path: n.path }, 'Dismissed.') }, 'Dismiss')))));
    }
    this.el.append(this.out.el);
  }
}
