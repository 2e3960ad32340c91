#!/usr/bin/env node
// Writes the receiver's string tables (resources/l10n/*.ts) as a JavaScript module for the page,
// which shows the receipts in the phone's language whichever language the computer answered in.
//   node web/tools/strings.mjs EN.ts ZH_HANS.ts OUT.js
import { readFileSync, writeFileSync } from 'node:fs';

const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
const unescape = (text) =>
  text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return entities[name] ?? whole;
  });

export function readTable(xml) {
  const entries = [];
  for (const [, body] of xml.matchAll(/<message[^>]*>([\s\S]*?)<\/message>/g)) {
    const source = /<source>([\s\S]*?)<\/source>/.exec(body);
    const translation = /<translation([^>]*)>([\s\S]*?)<\/translation>/.exec(body);
    // An unfinished entry shows the source text, as on the computer.
    if (!source || !translation || /type="(unfinished|obsolete|vanished)"/.test(translation[1])) continue;
    entries.push([unescape(source[1]), unescape(translation[2])]);
  }
  return entries;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [en, zh, out] = process.argv.slice(2);
  if (!out) {
    console.error('usage: strings.mjs EN.ts ZH_HANS.ts OUT.js');
    process.exit(2);
  }
  const tables = { en: readTable(readFileSync(en, 'utf8')), 'zh-Hans': readTable(readFileSync(zh, 'utf8')) };
  if (!tables.en.length || !tables['zh-Hans'].length) {
    console.error('strings.mjs: a string table is empty');
    process.exit(1);
  }
  writeFileSync(out, `export default ${JSON.stringify(tables)};\n`);
}
