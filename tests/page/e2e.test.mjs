// The phone page end to end: Debian's Chromium, headless at phone size, against the built
// receiver on an X11 desktop (scripts/with-x11) with a real application to type into.
//   QUILLCAST_BINARY=… QC_X11_TARGET=… scripts/with-x11 node --test tests/page/e2e.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { describe, test } from 'node:test';

import { Receiver, suiteCleanup } from './receiver.mjs';
import { Phone, sleep, waitUntil } from './support.mjs';
import { TlsPhone } from './tls-phone.mjs';

const targetBinary = process.env.QC_X11_TARGET;
const ready = process.env.QUILLCAST_BINARY && targetBinary && process.env.DISPLAY;

// The application typed into (tests/x11/X11TargetApp.cpp): line commands, one answer each.
class Target {
  static async start() {
    const target = new Target();
    target.lines = [];
    target.waiters = [];
    target.child = spawn(targetBinary, [], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1', QT_QPA_PLATFORM: 'xcb' },
    });
    createInterface({ input: target.child.stdout }).on('line', (line) => {
      target.lines.push(line);
      for (const w of target.waiters.splice(0)) w();
    });
    await target.expect('ready ', 20000);
    return target;
  }

  async expect(prefix, timeoutMs = 10000) {
    return waitUntil(() => {
      const at = this.lines.findIndex((l) => l.startsWith(prefix));
      if (at < 0) return null;
      return this.lines.splice(0, at + 1).at(-1);
    }, `the target's "${prefix}"`, timeoutMs);
  }

  async command(line, answer) {
    this.child.stdin.write(`${line}\n`);
    return this.expect(answer);
  }

  focus(field) {
    return this.command(`focus ${field}`, `focused ${field}`);
  }

  async field(name) {
    return JSON.parse(await this.command('dump', '{'))[name];
  }

  async stop() {
    this.child.stdin.write('quit\n');
    await Promise.race([new Promise((r) => this.child.on('exit', r)), sleep(3000)]);
    this.child.kill('SIGKILL');
  }
}

describe('the phone page against the receiver', { skip: !ready && 'needs QUILLCAST_BINARY, QC_X11_TARGET and an X display (scripts/with-x11)' }, () => {
  const { track, home } = suiteCleanup('qc-page-e2e-');

  // Sends the box's text again until the receiver has seen the focus land (a refused text is not
  // remembered, so the same id simply goes in anew).
  async function untilTyped(phone) {
    return waitUntil(async () => {
      const [entry] = await phone.entries();
      if (entry.state === 'ok') return entry;
      if (entry.state === 'failed') await phone.page.tap('#history li:first-child button.again');
      return null;
    }, 'a typed receipt', 30000);
  }

  test('the QR address pairs; a text with accents and an emoji is typed exactly; the six keys act on the field', async () => {
    const target = track(await Target.start());
    const receiver = track(await Receiver.start({ home: home(), display: true }));
    receiver.command('request-access');
    const address = await receiver.pageAddress();
    const phone = track(await Phone.open({ languages: ['en-GB', 'en'] }));

    await target.focus('line');
    await phone.openLink(address.link);
    assert.equal(await phone.page.evaluate(() => location.hash), '');

    const text = 'Grüße aus Köln, 你好, ça va? 👋🏽 done';
    await phone.dictate(text);
    const typed = await untilTyped(phone);
    // The receiver speaks Chinese here; the phone reads English.
    assert.match(typed.receipt, /^Paste sent to .+; please check that the text appeared at the cursor$/);
    await waitUntil(async () => (await target.field('line')) === text, 'the text in the field');
    assert.equal(await phone.page.$eval('#text', (el) => el.value), '', 'the box empties once sent');
    assert.equal(await phone.page.evaluate(() => document.activeElement.id), 'text', 'the box keeps the focus');

    // The keys, in a multi-line field: each one changes where the next one acts.
    await target.focus('multi');
    await phone.dictate('ab');
    await untilTyped(phone);
    const press = async (key) => {
      await phone.page.tap(`[data-key=${key}]`);
      return waitUntil(async () => {
        const [entry] = await phone.entries();
        return entry.state !== 'queued' && entry.state !== 'waiting' && entry;
      }, `the receipt of ${key}`);
    };
    const left = await press('left');
    assert.equal(left.state, 'ok', left.receipt);
    assert.match(left.receipt, /the Left key/);
    await press('enter');
    await waitUntil(async () => (await target.field('multi')) === 'a\nb', 'Return between a and b');
    for (const key of ['up', 'right', 'delete']) await press(key);
    await waitUntil(async () => (await target.field('multi')) === '\nb', 'Up, Right and Backspace');
    for (const key of ['down', 'right', 'delete']) await press(key);
    await waitUntil(async () => (await target.field('multi')) === '\n', 'Down, Right and Backspace');
    assert.deepEqual(phone.errors, []);
  });

  test('the code shown pairs by hand; manual mode keeps the text in the list', async () => {
    const receiver = track(await Receiver.start({ home: home() }));
    const address = await receiver.pageAddress();
    const phone = track(await Phone.open({ languages: ['zh-CN'] }));
    await phone.page.goto(address.url);
    await phone.waitForView('pair');
    assert.match(await phone.text('#pair-heading'), /^与 .+ 配对$/);
    await phone.enterCode(address.code);
    await phone.waitForView('dictate');

    receiver.command('auto off');
    await receiver.waitFor((e) => e.event === 'automaticInput' && e.on === false, 'manual mode');
    await phone.dictate('留在列表里');
    const kept = await phone.waitForAnswer();
    assert.equal(kept.state, 'kept');
    assert.equal(kept.receipt, '电脑已收到文字，请在电脑上点击复制');
    await receiver.waitFor((e) => e.event === 'received' && e.text === '留在列表里', 'the text in the list');
  });

  test('five wrong codes lock both the page and the TLS path, until the code is refreshed', async () => {
    const receiver = track(await Receiver.start({ home: home() }));
    const address = await receiver.pageAddress();
    const wrong = String((Number(address.code) + 1) % 10000).padStart(4, '0');
    const phone = track(await Phone.open());
    await phone.page.goto(address.url);
    for (let i = 0; i < 5; i++) {
      await phone.enterCode(wrong);
      await waitUntil(async () => /not right/.test(await phone.text('#pair-message')), `wrong code ${i + 1}`);
    }
    // The sixth try, even with the right code, is told that pairing is locked.
    await phone.enterCode(address.code);
    await waitUntil(() => phone.visible('#locked'), 'the locked notice');
    assert.equal(await phone.view(), 'pair');

    const { port, code } = await receiver.tlsPairing();
    const tls = new TlsPhone();
    const refused = await tls.pair(port, code).then((answer) => answer.kind, (error) => error.code ?? error.message);
    assert.notEqual(refused, 'authenticated', 'the TLS path is locked too');
    tls.close();

    receiver.skip();
    receiver.command('refresh-code');
    const fresh = await receiver.nextPageAddress();
    await phone.page.tap('#locked-retry');
    await waitUntil(() => phone.visible('#pair-form'), 'the code entry again');
    await phone.enterCode(fresh.code);
    await phone.waitForView('dictate');
  });

  test('after a restart the page pairs back without the code; a text typed meanwhile arrives once', async () => {
    const dir = home();
    let receiver = track(await Receiver.start({ home: dir }));
    const address = await receiver.pageAddress();
    const phone = track(await Phone.open());
    await phone.openLink(address.link);

    receiver.command('quit');
    await receiver.exited;
    await waitUntil(async () => /^Not connected/.test(await phone.text('#status')), 'the offline status');
    await phone.dictate('sent while the computer was down');
    const [queued] = await phone.entries();
    assert.equal(queued.state, 'queued');

    receiver = track(await Receiver.start({ home: dir }));
    assert.equal((await receiver.pageAddress()).url, address.url, 'the page keeps its address across starts');
    const received = await receiver.waitFor('received', 'the queued text', 40000);
    assert.equal(received.text, 'sent while the computer was down');
    const answered = await phone.waitForAnswer();
    assert.notEqual(answered.state, 'failed', answered.receipt);
    assert.equal(await phone.view(), 'dictate', 'no code asked for');
    await sleep(1000);
    assert.equal(receiver.events.filter((e) => e.event === 'received').length, 1, 'arrives once');
  });

  test('forget on the computer asks for the code again; another phone is told that one is connected', async () => {
    const receiver = track(await Receiver.start({ home: home() }));
    const first = await receiver.pageAddress();
    const phone = track(await Phone.open());
    await phone.page.goto(first.link);
    await phone.waitForView('dictate');
    const remembered = await receiver.waitFor((e) => e.event === 'remembered' && e.devices.length === 1, 'the page remembered');

    const second = await receiver.nextPageAddress();
    const other = track(await Phone.open());
    await other.page.goto(second.url);
    await other.enterCode(second.code);
    await waitUntil(async () => /Another phone is connected/.test(await other.text('#status')), 'another phone');

    receiver.command(`forget ${remembered.devices[0].id}`);
    await phone.waitForView('pair');
    await waitUntil(async () => /forgotten on the computer/.test(await phone.text('#pair-message')), 'the forgotten message');
  });
});
