// Writes the emoji picker's table: [name, character] pairs from the gemoji package, nothing else of
// its data, so the window carries only what completion needs. Usage: emoji_table.mjs MODULES OUT
import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const [modules, out] = process.argv.slice(2);
const { gemoji } = await import(pathToFileURL(`${modules}/gemoji/index.js`).href);
const pairs = [];
for (const entry of gemoji) for (const name of entry.names) pairs.push([name, entry.emoji]);
writeFileSync(out, JSON.stringify(pairs));
