// The page's language rule and the translation of the receiver's receipts.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { ReceiptTranslator, pageLanguage, pageTexts } from '../../../web/src/l10n.js';
import { readTable } from '../../../web/tools/strings.mjs';

const root = fileURLToPath(new URL('../../../', import.meta.url));
const tables = {
  en: readTable(readFileSync(`${root}resources/l10n/quillcast_en.ts`, 'utf8')),
  'zh-Hans': readTable(readFileSync(`${root}resources/l10n/quillcast_zh_Hans.ts`, 'utf8')),
};

test('the phone languages choose the page language as the computer does', () => {
  const cases = [
    [['zh'], 'zh-Hans'],
    [['zh-CN'], 'zh-Hans'],
    [['zh_SG'], 'zh-Hans'],
    [['zh-Hans-HK'], 'zh-Hans'],
    [['en'], 'en'],
    [['en-GB', 'zh-CN'], 'en'],
    [['zh-TW', 'en-US'], 'en'], // Traditional Chinese takes neither table
    [['zh-Hant-TW'], 'zh-Hans'], // nothing matches: the fallback
    [['de-DE', 'fr'], 'zh-Hans'],
    [['fr', 'en-AU'], 'en'],
    [[], 'zh-Hans'],
    [undefined, 'zh-Hans'],
  ];
  for (const [languages, expected] of cases) assert.equal(pageLanguage(languages), expected, String(languages));
});

test('both languages have every page text, with the same placeholders', () => {
  const keys = Object.keys(pageTexts.en);
  assert.deepEqual(Object.keys(pageTexts['zh-Hans']).sort(), [...keys].sort());
  for (const key of keys) {
    const holes = (text) => (text.match(/%\d/g) || []).sort().join();
    assert.equal(holes(pageTexts['zh-Hans'][key]), holes(pageTexts.en[key]), key);
  }
});

test('the tables are read from the string files, unfinished entries left out', () => {
  const xml = `<TS><context><message><source>甲 &amp; 乙</source><translation>A &amp; B &lt;1&gt;</translation></message>
    <message><source>丙</source><translation type="unfinished">C</translation></message></context></TS>`;
  assert.deepEqual(readTable(xml), [['甲 & 乙', 'A & B <1>']]);
  assert.ok(tables.en.length > 100 && tables['zh-Hans'].length > 100);
});

test('receipts are shown in the page language whichever language the computer answered in', () => {
  const en = new ReceiptTranslator(tables, 'en');
  const zh = new ReceiptTranslator(tables, 'zh-Hans');
  const cases = [
    // texts sent as written (source texts)
    ['此操作已接收，未重复执行', 'This action was already received and was not performed again', '此操作已接收，未重复执行'],
    ['Mac 已收到文字，请在 Mac 点击复制', 'The computer received the text; click Copy on the computer', '电脑已收到文字，请在电脑上点击复制'],
    // a delivery message in the computer's English, and in its Chinese
    ['Paste sent to gedit; please check that the text appeared at the cursor', 'Paste sent to gedit; please check that the text appeared at the cursor', '已向 gedit 发出粘贴；请确认文字已出现在光标处'],
    ['已向 gedit 发出粘贴；请确认文字已出现在光标处', 'Paste sent to gedit; please check that the text appeared at the cursor', '已向 gedit 发出粘贴；请确认文字已出现在光标处'],
    // a key's name inside the message follows the language too
    ['已向 gedit 发出回车键', 'Sent to gedit: the Return key', '已向 gedit 发出回车键'],
    ['Sent to gedit: the Return key', 'Sent to gedit: the Return key', '已向 gedit 发出回车键'],
    // the key the phone calls Delete is Backspace on the computer, in both languages
    ['已向 gedit 发出退格键', 'Sent to gedit: the Backspace key', '已向 gedit 发出退格键'],
    ['Sent to gedit: the Backspace key', 'Sent to gedit: the Backspace key', '已向 gedit 发出退格键'],
    // an argument over several lines, and a text that is no table entry at all
    ['已向 a\nb 发出粘贴；请确认文字已出现在光标处', 'Paste sent to a\nb; please check that the text appeared at the cursor', '已向 a\nb 发出粘贴；请确认文字已出现在光标处'],
    ['<b>something new</b>', '<b>something new</b>', '<b>something new</b>'],
    ['', '', ''],
  ];
  for (const [text, inEnglish, inChinese] of cases) {
    assert.equal(en.translate(text), inEnglish, text);
    assert.equal(zh.translate(text), inChinese, text);
  }
  assert.equal(en.recognise('Sent to gedit: the Return key').source, '已向 %@ 发出%@键');
});
