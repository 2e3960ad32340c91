// Renders the phone page's pictures for the README: the code entry and the dictation view, in
// English and Simplified Chinese, at 390 × 844 with touch, against the built receiver typing
// into the test application on an X11 desktop (run by scripts/page-screenshots).
//   node tests/page/screenshots.mjs OUT-FOLDER
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Receiver } from './receiver.mjs';
import { Phone, sleep, waitUntil } from './support.mjs';

const out = process.argv[2];
if (!out || !process.env.DISPLAY || !process.env.QUILLCAST_BINARY || !process.env.QC_X11_TARGET) {
  console.error('usage: QUILLCAST_BINARY=… QC_X11_TARGET=… screenshots.mjs OUT-FOLDER (on an X display)');
  process.exit(2);
}

const target = spawn(process.env.QC_X11_TARGET, [], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { ...process.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1', QT_QPA_PLATFORM: 'xcb' },
});
const targetLines = [];
createInterface({ input: target.stdout }).on('line', (line) => targetLines.push(line));
const targetSays = (prefix) => waitUntil(() => targetLines.find((l) => l.startsWith(prefix)), prefix, 20000);

const home = mkdtempSync(join(tmpdir(), 'qc-page-shots-'));
const shots = {
  en: { languages: ['en-US'], texts: ['Meeting moved to Thursday, 3 pm — room 2.14 ✅', 'Please bring the printed agenda.'] },
  'zh-Hans': { languages: ['zh-CN'], texts: ['会议改到周四下午三点，地点 2.14 会议室 ✅', '请带上打印好的议程。'] },
};

try {
  await targetSays('ready ');
  for (const [language, { languages, texts }] of Object.entries(shots)) {
    const receiver = await Receiver.start({ home: join(home, language), display: true });
    receiver.command('request-access');
    const address = await receiver.pageAddress();
    const phone = await Phone.open({ languages });
    // Focused once the receiver watches, so that it sees the field get the focus.
    targetLines.length = 0;
    target.stdin.write('focus line\n');
    await targetSays('focused');
    phone.viewport.deviceScaleFactor = 1;
    await phone.page.setViewport(phone.viewport);
    try {
      await phone.page.goto(address.url);
      await phone.waitForView('pair');
      await waitUntil(async () => (await phone.text('#pair-heading')) !== '', 'the heading');
      await phone.page.type('#code', address.code.slice(0, 2));
      await sleep(300);
      await phone.page.screenshot({ path: join(out, `page-code-${language}.png`) });
      await phone.page.type('#code', address.code.slice(2));
      await phone.page.tap('#pair-button');
      await phone.waitForView('dictate');
      for (const text of texts) {
        await phone.dictate(text);
        await waitUntil(async () => {
          const [entry] = await phone.entries();
          if (entry.state === 'ok') return true;
          if (entry.state === 'failed') await phone.page.tap('#history li:first-child button.again');
          return false;
        }, 'a typed text', 30000).catch(async (e) => { console.error(JSON.stringify(await phone.entries()), receiver.events.slice(-5)); throw e; });
      }
      await phone.page.tap('[data-key=enter]');
      await phone.waitForAnswer((e) => e.state !== 'failed');
      // A dictation under way in the box.
      await phone.page.type('#text', language === 'en' ? 'And the minutes go to' : '会议纪要发给');
      await phone.page.evaluate(() => window.scrollTo(0, 0));
      await sleep(300);
      await phone.page.screenshot({ path: join(out, `page-dictate-${language}.png`) });
      if (language === 'en') {
        await phone.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
        await sleep(200);
        await phone.page.screenshot({ path: join(out, 'page-dictate-en-dark.png') });
      }
    } finally {
      await phone.close();
      await receiver.stop();
    }
  }
} finally {
  target.stdin.write('quit\n');
  await sleep(300);
  target.kill();
  rmSync(home, { recursive: true, force: true });
}
