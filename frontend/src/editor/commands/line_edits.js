// What the editor's block commands do to a line of Markdown: the "Turn into" commands, headings,
// and the dividers and tables the insert commands add. Plain functions from text to text.

const PREFIX = /^(\s*)(?:(?:[-*+]|\d+[.)])\s+(?:\[.\]\s+)?|#{1,6}\s+|>\s?(?:\[![^\]]*\]\s*)?)?/;

// A line split into its indentation, its block marker (list, task, heading or quote) and its text.
export function splitLine(text) {
  const m = PREFIX.exec(text);
  return { indent: m[1], marker: m[0].slice(m[1].length), body: text.slice(m[0].length) };
}

const MARKERS = {
  'turn.task': '- [ ] ',
  'turn.bullet': '- ',
  'turn.ordered': '1. ',
  'turn.quote': '> ',
  'turn.callout': '> [!note] ',
  'turn.paragraph': '',
  'heading.1': '# ',
  'heading.2': '## ',
  'heading.3': '### ',
};

// The lines a "Turn into" or heading command makes of the selected lines, or null for a command
// that is no line turn. Headings and paragraphs leave the indentation of a list behind them.
export function turnLines(command, lines) {
  if (command === 'turn.code' || command === 'turn.maths') {
    const fence = command === 'turn.code' ? '```' : '$$';
    const bodies = lines.map((line) => splitLine(line).body);
    return [fence, ...bodies, fence];
  }
  const marker = MARKERS[command];
  if (marker === undefined) return null;
  return lines.map((line) => {
    const { indent, body } = splitLine(line);
    const keepIndent = command.startsWith('turn.') && command !== 'turn.paragraph';
    return (keepIndent ? indent : '') + marker + body;
  });
}

// The turn commands (the slash menu lists them beside the insert commands).
export const TURN_COMMANDS = Object.keys(MARKERS).concat(['turn.code', 'turn.maths']);

// A task line with its box set to `char`, or the line turned into a task when it is none.
export function withTaskBox(line, char) {
  const m = /^(\s*(?:[-*+]|\d+[.)])\s+)\[.\]/.exec(line);
  if (m) return m[1] + `[${char}]` + line.slice(m[0].length);
  const { indent, body } = splitLine(line);
  return `${indent}- [${char}] ${body}`;
}

// The text a new list or task item starts with, continuing the line's indentation.
export function newItem(line, task) {
  const { indent } = splitLine(line);
  return indent + (task ? '- [ ] ' : '- ');
}
