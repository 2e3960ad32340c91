// The phone page beside the TLS path, in the same run against the same built receiver: the round
// trip from a text to its receipt, texts per second, and the page's first load on a slow phone
// (headless Chromium with the CPU slowed 4 × on a network of 10 Mbit/s and 40 ms). Measured,
// never asserted.
//   node bench/page/bench_page.mjs [--quick] RECEIVER-BINARY
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Receiver } from '../../tests/page/receiver.mjs';
import { Phone } from '../../tests/page/support.mjs';
import { TlsPhone } from '../../tests/page/tls-phone.mjs';

const argv = process.argv.slice(2);
const quick = argv.includes('--quick');
const binary = argv.filter((a) => !a.startsWith('--'))[0];
if (!binary) {
  console.error('usage: bench_page.mjs [--quick] RECEIVER-BINARY');
  process.exit(2);
}

const turns = quick ? 3 : 10;
const perTurn = quick ? 30 : 60;
const burst = quick ? 100 : 300;
const loads = quick ? 3 : 7;
const text = 'x'.repeat(200);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const ms = (x) => `${x.toFixed(2)} ms`;

// Serial texts from the page's own box and Send button, each timed in the page from the tap to
// the receipt shown in the history.
async function pageSerial(page, n) {
  return page.evaluate(async (count, body) => {
    const box = document.getElementById('text');
    const send = document.getElementById('send');
    const list = document.getElementById('history');
    const answered = () => {
      const li = list.firstElementChild;
      return li && li.dataset.state !== 'queued' && li.dataset.state !== 'waiting';
    };
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      box.value = `${body} ${i}`;
      send.click();
      await new Promise((resolve) => {
        if (answered()) return resolve();
        const watch = new MutationObserver(() => {
          if (answered()) {
            watch.disconnect();
            resolve();
          }
        });
        watch.observe(list, { childList: true, subtree: true, attributes: true });
      });
      times.push(performance.now() - start);
    }
    return times;
  }, n, text);
}

// Many texts tapped in at once; the time until every one has its receipt.
async function pageBurst(page, n) {
  return page.evaluate(async (count, body) => {
    const box = document.getElementById('text');
    const send = document.getElementById('send');
    const list = document.getElementById('history');
    const pending = () => list.querySelectorAll('li[data-state=queued], li[data-state=waiting]').length;
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      box.value = `${body} ${i}`;
      send.click();
    }
    await new Promise((resolve) => {
      const watch = new MutationObserver(() => {
        if (!pending()) {
          watch.disconnect();
          resolve();
        }
      });
      watch.observe(list, { childList: true, subtree: true, attributes: true });
    });
    return performance.now() - start;
  }, n, text);
}

async function tlsSerial(phone, n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    await phone.send('transcript', `${text} ${i}`);
    times.push(performance.now() - start);
  }
  return times;
}

// As many in flight as the page keeps (16).
async function tlsBurst(phone, n, window = 16) {
  const start = performance.now();
  let sent = 0;
  let done = 0;
  await new Promise((resolve, reject) => {
    const more = () => {
      while (sent < n && sent - done < window) {
        sent += 1;
        phone.send('transcript', `${text} ${sent}`).then(() => {
          done += 1;
          if (done === n) resolve();
          else more();
        }, reject);
      }
    };
    more();
  });
  return performance.now() - start;
}

async function firstLoad(url) {
  const phone = await Phone.open();
  try {
    const page = phone.page;
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 40,
      downloadThroughput: (10 * 1000 * 1000) / 8,
      uploadThroughput: (10 * 1000 * 1000) / 8,
    });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    let bytes = 0;
    cdp.on('Network.loadingFinished', (e) => {
      bytes += e.encodedDataLength;
    });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => performance.getEntriesByName('quillcast-usable').length > 0, { timeout: 30000 });
    const usable = await page.evaluate(() => performance.getEntriesByName('quillcast-usable')[0].startTime);
    const load = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
    return { usable, load, bytes };
  } finally {
    await phone.close();
  }
}

const home = mkdtempSync(join(tmpdir(), 'qc-bench-page-'));
const receiver = await Receiver.start({ binary, home });
const tls = new TlsPhone();
let phone;
try {
  const { port: welcomePort, code } = await receiver.tlsPairing();
  const welcome = await tls.pair(welcomePort, code);
  if (welcome.kind !== 'authenticated') throw new Error(`TLS pairing refused: ${welcome.text}`);

  const address = await receiver.pageAddress();
  // Loads first, before the page's own pairing uses up the address's secret.
  const loadResults = [];
  for (let i = 0; i < loads; i++) loadResults.push(await firstLoad(address.url));

  // One phone at a time is connected: the page leaves (its tab is closed) while the TLS phone
  // measures, and comes back (a new tab, returning with its key) for its own turn.
  tls.close();
  phone = await Phone.open();
  await phone.page.goto(address.url);
  await phone.enterCode(address.code);
  await phone.waitForView('dictate');
  const pageUrl = address.url;
  const connected = () =>
    phone.page.waitForFunction(() => document.getElementById('status').classList.contains('ok'), { timeout: 20000 });
  await connected();
  let away = false;
  const pageTurn = async (n) => {
    if (away) {
      phone.page = await phone.newTab();
      await phone.page.goto(pageUrl);
      await connected();
      away = false;
    }
    return pageSerial(phone.page, n);
  };
  const tlsTurn = async (n, run = tlsSerial) => {
    if (!away) await phone.page.close();
    away = true;
    for (let tries = 0; ; tries++) {
      // The receiver may not have seen the page leave yet.
      const answer = await tls.resume(welcomePort).catch((error) => ({ kind: String(error) }));
      if (answer.kind === 'authenticated') break;
      tls.close();
      if (tries > 100) throw new Error(`the TLS phone cannot come back: ${answer.kind}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    try {
      return await run(tls, n);
    } finally {
      tls.close();
    }
  };

  // Warm both roads, then take turns so that a change in load falls on both alike.
  await pageTurn(50);
  await tlsTurn(50);
  const tlsTimes = [];
  const pageTimes = [];
  for (let turn = 0; turn < turns; turn++) {
    tlsTimes.push(...(await tlsTurn(perTurn)));
    pageTimes.push(...(await pageTurn(perTurn)));
  }
  const tlsBurstMs = await tlsTurn(burst, tlsBurst);
  await pageTurn(1);
  const pageBurstMs = await pageBurst(phone.page, burst);
  const received = receiver.events.filter((e) => e.event === 'received').length;

  const rows = [
    ['serial round trip, 200-byte text, median', ms(median(pageTimes)), ms(median(tlsTimes)), median(pageTimes) / median(tlsTimes)],
    ['serial round trip, 200-byte text, p90', ms(quantile(pageTimes, 0.9)), ms(quantile(tlsTimes, 0.9)), quantile(pageTimes, 0.9) / quantile(tlsTimes, 0.9)],
    ['texts/s, 1 in flight', (1000 / median(pageTimes)).toFixed(0), (1000 / median(tlsTimes)).toFixed(0), median(tlsTimes) / median(pageTimes)],
    [`texts/s, ${burst} tapped at once (16 in flight)`, ((burst * 1000) / pageBurstMs).toFixed(0), ((burst * 1000) / tlsBurstMs).toFixed(0), tlsBurstMs / pageBurstMs],
  ];
  console.log(`== the page beside the TLS path (${pageTimes.length} serial texts each, ${received} received)`);
  console.log('| measure | page | TLS | ratio |');
  console.log('|---|---|---|---|');
  for (const [what, page, other, ratio] of rows) console.log(`| ${what} | ${page} | ${other} | ${ratio.toFixed(2)} |`);
  console.log();
  console.log('== first load: CPU 4 × slower, 10 Mbit/s, 40 ms (fresh profile, no cache)');
  console.log(`usable (code entry shown, script run) median ${ms(median(loadResults.map((r) => r.usable)))}, ` +
    `worst ${ms(Math.max(...loadResults.map((r) => r.usable)))}; load event median ${ms(median(loadResults.map((r) => r.load)))}; ` +
    `transferred ${(median(loadResults.map((r) => r.bytes)) / 1024).toFixed(1)} KiB`);
} finally {
  tls.close();
  await phone?.close();
  await receiver.stop();
  rmSync(home, { recursive: true, force: true });
}
