// The built page in a real browser against a stand-in receiver (mock-receiver.mjs), for what a
// real receiver does only rarely: receipts that carry markup, refusals, a key store that cannot
// save, closes of every kind. The real receiver's tests are in e2e.test.mjs.
//   QC_PAGE_DIR=build/src/web/page node --test tests/page/mock.test.mjs
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { JsonProcess, Phone, sleep, waitUntil } from './support.mjs';

const pageDir = process.env.QC_PAGE_DIR;
const mockPath = fileURLToPath(new URL('./mock-receiver.mjs', import.meta.url));

async function startMock(extra = []) {
  const mock = new JsonProcess(process.execPath, [mockPath, '--page', pageDir, '--name', '书房 <desk>', ...extra]);
  const listening = await mock.waitFor('listening');
  mock.url = listening.url;
  mock.link = listening.link;
  mock.code = listening.code;
  mock.port = listening.port;
  return mock;
}

async function command(mock, cmd) {
  mock.command(cmd);
  await mock.waitFor((e) => e.event === 'done' && e.do === cmd.do, `mock ${cmd.do}`);
}

// A phone paired by code with a fresh mock.
async function pairedPhone(options) {
  const mock = await startMock();
  const phone = await Phone.open(options);
  await phone.page.goto(mock.url);
  await phone.enterCode(mock.code);
  await phone.waitForView('dictate');
  await mock.waitFor('connected');
  return { mock, phone };
}

describe('the page against a stand-in receiver', { skip: !pageDir && 'QC_PAGE_DIR names no built page' }, () => {
  const open = [];
  const track = (...things) => open.push(...things);
  after(async () => {
    for (const thing of open) await (thing.close?.() ?? thing.stop());
  });

  test('a wrong code is said so and costs nothing on the page; the right one opens the dictation view', async () => {
    const mock = await startMock();
    const phone = await Phone.open();
    track(mock, phone);
    await phone.page.goto(mock.url);
    // The computer's name, as text, before any proof.
    await waitUntil(async () => (await phone.text('#pair-heading')) === 'Pair with 书房 <desk>', 'the name');
    assert.equal(await phone.page.$eval('#code', (el) => el.inputMode), 'numeric');
    await phone.enterCode('12');
    assert.equal(await phone.text('#pair-message'), 'The code is four digits.');
    await phone.enterCode('9999');
    await waitUntil(async () => /not right/.test(await phone.text('#pair-message')), 'the wrong-code message');
    assert.equal(await phone.view(), 'pair');
    await phone.enterCode(mock.code);
    await phone.waitForView('dictate');
    await waitUntil(async () => (await phone.page.evaluate(() => document.activeElement.id)) === 'text', 'the focus in the box');
    assert.match(await phone.text('#status'), /Connected to 书房 <desk>/);
    // Every control says what it is to a screen reader.
    const unnamed = [];
    const walk = (node) => {
      if (['button', 'textbox', 'checkbox', 'combobox'].includes(node.role) && !node.name) unnamed.push(node.role);
      for (const child of node.children || []) walk(child);
    };
    walk(await phone.page.accessibility.snapshot());
    assert.deepEqual(unnamed, []);
    assert.deepEqual(phone.errors, []);
  });

  test('texts and receipts go into the page as text, never as markup', async () => {
    const { mock, phone } = await pairedPhone();
    track(mock, phone);
    const markup = '<img src=x onerror="window.__owned=1">';
    await command(mock, { do: 'set', state: { receipt: { text: markup, success: true } } });
    await phone.dictate(markup);
    const entry = await phone.waitForAnswer();
    assert.equal(entry.text, markup);
    assert.equal(entry.receipt, markup);
    assert.equal(await phone.page.$$eval('#history img', (imgs) => imgs.length), 0);
    assert.equal(await phone.page.evaluate(() => window.__owned), undefined);
  });

  test('a refused text is sent again with one tap, under the same id', async () => {
    const { mock, phone } = await pairedPhone({ languages: ['zh-CN'] });
    track(mock, phone);
    await command(mock, { do: 'set', state: { receipt: { text: '不操作密码框，请选择普通输入框', success: false } } });
    await phone.dictate('再试一次');
    const first = await mock.waitFor('packet');
    const refused = await phone.waitForAnswer();
    assert.equal(refused.state, 'failed');
    assert.equal(refused.receipt, '不操作密码框，请选择普通输入框');
    assert.equal(refused.again, true);
    // The box emptied, the text stays in the list.
    assert.equal(await phone.page.$eval('#text', (el) => el.value), '');
    await command(mock, { do: 'set', state: { receipt: { text: 'Paste sent to gedit; please check that the text appeared at the cursor', success: true } } });
    await phone.page.tap('#history button.again');
    const second = await mock.waitFor('packet');
    assert.equal(second.id, first.id);
    assert.equal(second.text, '再试一次');
    // The computer answered in English; the phone reads Chinese.
    const done = await waitUntil(async () => (await phone.entries()).find((e) => e.state === 'ok'), 'the second receipt');
    assert.equal(done.receipt, '已向 gedit 发出粘贴；请确认文字已出现在光标处');
    assert.equal((await phone.entries()).length, 1);
  });

  test('the keys keep the focus in the box; an automatic send follows a pause when it is on', async () => {
    const { mock, phone } = await pairedPhone();
    track(mock, phone);
    await phone.page.focus('#text');
    for (const key of ['delete', 'up', 'down', 'left', 'right', 'enter']) {
      await phone.page.tap(`[data-key=${key}]`);
      const packet = await mock.waitFor('packet');
      assert.deepEqual([packet.kind, packet.text], ['key', key]);
    }
    assert.equal(await phone.page.evaluate(() => document.activeElement.id), 'text');

    // Off by default: nothing goes out by itself.
    await phone.page.type('#text', 'not yet');
    await sleep(2500);
    assert.equal(mock.events.slice(mock.next).filter((e) => e.event === 'packet').length, 0);
    await phone.page.$eval('#text', (el) => {
      el.value = '';
    });
    await phone.page.tap('#settings summary');
    // The pause is offered only while sending by itself is on.
    const delayOff = () => phone.page.$eval('#auto-send-delay', (el) => el.disabled);
    assert.equal(await delayOff(), true, 'the pause can be chosen while sending by itself is off');
    await phone.page.tap('#auto-send');
    assert.equal(await delayOff(), false, 'the pause cannot be chosen once sending by itself is on');
    await phone.page.select('#auto-send-delay', '1');
    await phone.page.type('#text', 'by itself');
    const packet = await mock.waitFor('packet', 'the automatic send', 5000);
    assert.equal(packet.text, 'by itself');
    await waitUntil(async () => (await phone.page.$eval('#text', (el) => el.value)) === '', 'the box to empty');
    // The setting stays for the next visit.
    await phone.page.reload();
    await phone.waitForView('dictate');
    assert.equal(await phone.page.$eval('#auto-send', (el) => el.checked), true);
    assert.equal(await delayOff(), false, 'the pause cannot be chosen after a reload with sending by itself on');
  });

  test('the QR address pairs without the code and leaves no secret in the address bar', async () => {
    const mock = await startMock();
    const phone = await Phone.open();
    track(mock, phone);
    await phone.page.goto(mock.link);
    await phone.waitForView('dictate');
    assert.equal((await mock.waitFor('pair')).kind, 1);
    assert.equal(await phone.page.evaluate(() => location.href), mock.url);
  });

  test('a text typed while the receiver is away waits on the phone and arrives once', async () => {
    const { mock, phone } = await pairedPhone();
    track(mock, phone);
    await command(mock, { do: 'down' });
    await waitUntil(async () => /Not connected/.test(await phone.text('#status')), 'the offline status');
    await phone.dictate('while away');
    const [queued] = await phone.entries();
    assert.equal(queued.state, 'queued');
    assert.equal(queued.receipt, 'Kept on the phone; sent when connected');
    await command(mock, { do: 'up' });
    const packet = await mock.waitFor('packet', 'the queued text', 40000);
    assert.equal(packet.text, 'while away');
    const answered = await phone.waitForAnswer();
    assert.equal(answered.note, null, 'a text that never went out is no resend');
    await sleep(500);
    assert.equal(mock.events.filter((e) => e.event === 'packet').length, 1);
  });

  test('a text on its way when the page is reloaded goes out again under its id', async () => {
    const { mock, phone } = await pairedPhone();
    track(mock, phone);
    await command(mock, { do: 'set', state: { silent: true } });
    await phone.dictate('on its way');
    const first = await mock.waitFor('packet', 'the text');
    // Answered from now on; the page's text stays without its receipt until the reload.
    await command(mock, { do: 'set', state: { silent: false } });
    // At once: the page stores a text on its way only when its receipt is late, or when it is left.
    await phone.page.reload();
    const again = await mock.waitFor('packet', 'the text after the reload', 20000);
    assert.deepEqual([again.id, again.text], [first.id, 'on its way']);
    const answered = await phone.waitForAnswer();
    assert.equal(answered.text, 'on its way');
    assert.equal(answered.note !== null, true, 'a text sent again after a reload says so');
  });

  test('each close of the receiver is shown as the protocol says', async () => {
    const { mock, phone } = await pairedPhone();
    track(mock, phone);

    await command(mock, { do: 'close', code: 4006 });
    await waitUntil(async () => /Another phone is connected/.test(await phone.text('#status')), 'another phone');
    assert.equal(await phone.view(), 'dictate');
    await mock.waitFor('connected', 'the retry', 30000);

    await command(mock, { do: 'close', code: 4009 });
    await phone.waitForView('replaced');
    await sleep(1500);
    assert.equal(await phone.view(), 'replaced', 'a replaced page stays quiet');
    await phone.page.tap('#replaced-retry');
    await phone.waitForView('dictate');
    await mock.waitFor('connected');

    const device = (await mock.events.findLast((e) => e.event === 'paired')).device;
    await command(mock, { do: 'forget', device });
    await phone.waitForView('pair');
    await waitUntil(async () => /forgotten on the computer/.test(await phone.text('#pair-message')), 'the forgotten message');
    assert.equal(await phone.page.evaluate(() => localStorage.getItem('quillcast.pairing')), null);

    // Pairing again while the key store cannot save: the code is asked for again.
    await command(mock, { do: 'set', state: { saveFails: true } });
    await phone.enterCode(mock.code);
    await waitUntil(async () => /could not save/.test(await phone.text('#pair-message')), 'the not-saved message');
    assert.equal(await phone.view(), 'pair');

    // Five failed attempts: the page says the code must be refreshed, not "wrong code".
    await command(mock, { do: 'set', state: { attempts: 5, saveFails: false } });
    await phone.page.reload();
    await waitUntil(() => phone.visible('#locked'), 'the locked notice');
    assert.equal(await phone.visible('#pair-form'), false);
    await command(mock, { do: 'refresh' });
    await phone.page.tap('#locked-retry');
    await waitUntil(() => phone.visible('#pair-form'), 'the code entry again');
  });

  // The phone's browser keeps all its files in its own profile: none in the home of whoever
  // runs the tests (Chromium put its crash reports in ~/.config/chromium).
  test('the browser leaves nothing in the home it was started from', async () => {
    const home = mkdtempSync(join(tmpdir(), 'qc-home-'));
    const names = ['HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME'];
    const saved = names.map((name) => process.env[name]);
    Object.assign(process.env, { HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') });
    let phone;
    try {
      phone = await Phone.open();
      await phone.page.goto('about:blank');
    } finally {
      names.forEach((name, i) => {
        if (saved[i] === undefined) delete process.env[name];
        else process.env[name] = saved[i];
      });
      await phone?.close();
    }
    const left = readdirSync(home, { recursive: true });
    rmSync(home, { recursive: true, force: true });
    assert.deepEqual(left, [], `the browser wrote into the home: ${left.join(', ')}`);
  });
});
