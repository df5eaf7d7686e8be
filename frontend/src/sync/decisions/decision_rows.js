// The decisions, notices and notes needing attention of a vault's sync status, as the panel lists
// them. Pure: no page here, so it is tested alone.

const NOTICES = {
  'kept-after-peer-delete': 'was deleted on another device; this device kept its changes.',
  'restored-after-peer-edit': 'was deleted here but changed on another device, so it was restored.',
  'asset-kept-after-peer-delete': 'was deleted on another device; this device kept the attachment.',
  'asset-restored-after-peer-edit': 'was deleted here but changed on another device, so the attachment was restored.',
};

const CAUSES = {
  reopened: 'could not be synced and will be tried again.',
  unattributed: 'could not be synced for a reason sync could not tell.',
  republishing: 'is being sent to the relay again.',
};

export function noticeText(notice) {
  return `${notice.path} ${NOTICES[notice.kind] || `(${notice.kind}).`}`;
}

export function attentionText(item) {
  return `${item.path} ${CAUSES[item.cause] || `(${item.cause}).`}`;
}

// {lineage, identity, notices, attention, readOnly}: the paths waiting per kind, in the status's order.
export function decisionGroups(status) {
  const decisions = Array.isArray(status?.decisions) ? status.decisions : [];
  return {
    lineage: decisions.filter((d) => d.kind === 'lineage').map((d) => d.path),
    identity: decisions.filter((d) => d.kind === 'identity').map((d) => d.path),
    notices: Array.isArray(status?.notices) ? status.notices : [],
    attention: Array.isArray(status?.needs_attention) ? status.needs_attention : [],
    readOnly: Boolean(status?.decisions_read_only),
  };
}

// The notes the file tree marks: those waiting for a decision of either kind.
export function markedPaths(status) {
  const { lineage, identity } = decisionGroups(status);
  return [...new Set([...lineage, ...identity])];
}

// Each ruling of an identity question: its button, the single command and the word for all.
export const IDENTITY_RULINGS = [
  { id: 'same', label: 'Same note', command: 'sync_identity_same_document' },
  { id: 'new', label: 'New note', command: 'sync_identity_new_document' },
  { id: 'delete', label: 'Move to trash', command: 'sync_identity_delete_file' },
];

// Each answer to a lineage decision, with its command for one note and for all of them.
export const LINEAGE_ANSWERS = [
  { id: 'adopt', label: 'Merge into the synced note', command: 'sync_adopt_page', all: 'sync_adopt_all_pages', allLabel: 'Merge all into the synced notes' },
  { id: 'supersede', label: 'Use this device\'s version', command: 'sync_supersede_page', all: 'sync_supersede_all_pages', allLabel: 'Use this device\'s version for all' },
];

// A safe id part for a path (element ids are looked up by tests and by the palette).
export function pathKey(path) {
  let out = '';
  for (const ch of String(path)) out += /[A-Za-z0-9_-]/.test(ch) ? ch : `_${ch.codePointAt(0).toString(16)}_`;
  return out;
}
