// What the key-binding page lists: the groups of the core's listing cut down to the commands this
// window runs and, when words are typed in the filter box, to the commands every word fits (in the
// title, the id, a keyword or a key's label). No DOM here, so it is tested alone.

const words = (text) => String(text ?? '').toLowerCase().split(/[^\p{L}\p{N}+]+/u).filter(Boolean);

function haystack(command) {
  const chords = (command.shownChords || command.chords || []).map((c) => c.label || c.chord);
  return [command.title, command.command, ...(command.keywords || []), ...chords].map((t) => String(t ?? '').toLowerCase());
}

// [{title, commands}] of the listing's groups, each group only with its kept commands and left out
// when none is kept. `runnable` is a Set of ids, or null when every command counts as runnable.
export function keyRows(listing, runnable, filter = '') {
  const typed = words(filter);
  const out = [];
  for (const group of listing?.groups || []) {
    const commands = (group.commands || []).filter((command) => {
      if (runnable && !runnable.has(command.command)) return false;
      if (typed.length === 0) return true;
      const text = haystack(command);
      return typed.every((word) => text.some((t) => t.includes(word)));
    });
    if (commands.length) out.push({ title: group.title, commands });
  }
  return out;
}

// The problems of the key map in one sentence each: keys claimed by two commands (the first claimant
// wins), and entries of config.toml the core could not use.
export function keyProblems(listing) {
  const out = [];
  for (const conflict of listing?.conflicts || []) {
    const names = conflict.claimants.map((c) => c.title || c.command);
    const winner = conflict.claimants.find((c) => c.winner);
    out.push(`${conflict.chord} is claimed by ${names.join(' and ')}${winner ? `; it runs ${winner.title || winner.command}` : ''}.`);
  }
  return out;
}

// The words an unusable config.toml entry is shown with, by the core's issue kind.
const ISSUE_TEXT = {
  unknown_command: 'names no command',
  not_bindable: 'names a command that takes no keys',
  id_separator_reserved: 'uses a name the key map keeps for itself',
  unparseable_chord: 'holds a key that is not a chord',
  ineligible_chord: 'holds a key that needs a modifier other than Shift, or an F-key',
  reserved_chord: "holds one of the editor's own keys",
  scan_code_reserved: 'holds a key code the key map keeps for itself',
  duplicate_element: 'lists a key twice',
  wrong_value_shape: 'is neither a key nor a list of keys',
  wrong_element_shape: 'lists something that is not a key',
  sequence_not_dispatched: 'holds a sequence of keys, which the window does not run',
  inline_table_reserved: 'is a table, which the key map keeps for later',
  platform_table_reserved: 'is a table of platforms, which the key map keeps for later',
};
export function issueText(issue) {
  const what = ISSUE_TEXT[issue.kind] || `cannot be used (${issue.kind})`;
  const token = issue.chordError?.token ? ` ("${issue.chordError.token}")` : '';
  return `The entry "${issue.key}" ${what}${token}.`;
}
