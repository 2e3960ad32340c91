// The phone page beside the TLS path, in the same run against the same built receiver: the round
// trip from a text to its receipt, texts per second, and the page's first load on a slow phone
// (headless Chromium with the CPU slowed 4 × on a network of 10 Mbit/s and 40 ms). Beside them
// the floors: the page's own protocol script under Node against the receiver (no browser), and a
// plain WebSocket echo (no cryptography, no receiver) from the same browser and from Node, which
// is as fast as any page on this machine can be. Measured, never asserted.
//   node bench/page/bench_page.mjs [--quick] RECEIVER-BINARY
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { Receiver } from '../../tests/page/receiver.mjs';
import { Phone } from '../../tests/page/support.mjs';
import { TlsPhone } from '../../tests/page/tls-phone.mjs';
import { NodePage } from './page-client.mjs';

const require = createRequire(new URL('../../tests/page/package.json', import.meta.url));
const WebSocket = require('ws');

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
// 200 bytes of dictation: words, as a phone's dictation gives them.
const text = 'the quick brown fox jumps over the lazy dog '.repeat(5).slice(0, 200);
// What the page sends for it: a protected frame of its packet (the echo's message).
const frameBytes = 300;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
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

// The floor in the browser: a plain WebSocket echo, timed in the page from send to message.
async function echoSerial(page, n) {
  return page.evaluate(async (count, bytes) => {
    const socket = window.echo;
    const frame = new Uint8Array(bytes);
    const times = [];
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      await new Promise((resolve) => {
        socket.onmessage = resolve;
        socket.send(frame);
      });
      times.push(performance.now() - start);
    }
    return times;
  }, n, frameBytes);
}

async function nodeEchoSerial(socket, n) {
  const frame = Buffer.alloc(frameBytes);
  const times = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    await new Promise((resolve) => {
      socket.once('message', resolve);
      socket.send(frame);
    });
    times.push(performance.now() - start);
  }
  return times;
}

// A plain WebSocket echo on loopback, with Nagle off as on the receiver, and a blank page to
// open it from.
async function startEcho() {
  const http = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>echo</title>');
  });
  const server = new WebSocket.WebSocketServer({ server: http, perMessageDeflate: false });
  server.on('connection', (socket, request) => {
    request.socket.setNoDelay(true);
    socket.on('message', (data, binary) => socket.send(data, { binary }));
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${http.address().port}/`,
    close: () => {
      for (const client of server.clients) client.terminate();
      server.close();
      http.close();
    },
  };
}

// CPU time (ns, user and system, every thread, ended ones included) of each of the browser's
// processes with its kind, of the receiver and of this process: on a busy machine a wall-clock
// time also counts the waits for a CPU, CPU time only the work. The kernel counts it in ticks.
const tickNs = 1e9 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
function cpuTimes(browserPid, receiverPid) {
  const threadsNs = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return (Number(fields[11]) + Number(fields[12])) * tickNs;
    } catch {
      return 0; // gone meanwhile
    }
  };
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const times = new Map([
    [receiverPid, { kind: 'receiver', ns: threadsNs(receiverPid) }],
    [process.pid, { kind: 'bench', ns: threadsNs(process.pid) }],
  ]);
  const inBrowser = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p)) if (p === browserPid) return true;
    return false;
  };
  for (const pid of parents.keys()) {
    if (!inBrowser(pid)) continue;
    let command = '';
    try {
      command = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    const kind = command.includes('--type=renderer') ? 'renderer'
      : command.includes('NetworkService') ? 'network' : 'browser';
    times.set(pid, { kind, ns: threadsNs(pid) });
  }
  return times;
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

// The machine's CPU time so far, for the share that its host took away (steal) during the run.
const cpuStat = () => readFileSync('/proc/stat', 'utf8').split('\n')[0].split(/\s+/).slice(1).map(Number);
const statAtStart = cpuStat();
const loadAtStart = loadavg()[0];

const home = mkdtempSync(join(tmpdir(), 'qc-bench-page-'));
const receiver = await Receiver.start({ binary, home });
const echo = await startEcho();
const tls = new TlsPhone();
let phone;
let nodeEcho;
let nodePage;
try {
  const { port: welcomePort, code } = await receiver.tlsPairing();
  const welcome = await tls.pair(welcomePort, code);
  if (welcome.kind !== 'authenticated') throw new Error(`TLS pairing refused: ${welcome.text}`);

  const address = await receiver.pageAddress();
  // Loads first, before the page's own pairing uses up the address's secret.
  const loadResults = [];
  for (let i = 0; i < loads; i++) loadResults.push(await firstLoad(address.url));

  // One phone at a time is connected: whoever measures has the place, the others have left (the
  // page's tab is closed, the TLS phone and the page's script under Node disconnect) and come back
  // with their keys for their own turn. The Node page pairs first, with the code printed at start.
  tls.close();
  nodePage = new NodePage(address.url);
  receiver.skip();
  await nodePage.open({ code: address.code });
  nodePage.close();
  const pageAddress = await receiver.nextPageAddress();
  phone = await Phone.open();
  await phone.page.goto(pageAddress.url);
  await phone.enterCode(pageAddress.code);
  await phone.waitForView('dictate');
  const pageUrl = pageAddress.url;
  const connected = () =>
    phone.page.waitForFunction(() => document.getElementById('status').classList.contains('ok'), { timeout: 20000 });
  await connected();
  let away = false;
  // The receiver may not have seen the last phone leave yet.
  const retry = async (what, attempt, undo) => {
    for (let tries = 0; ; tries++) {
      const error = await attempt().then(() => null, (e) => e);
      if (!error) return;
      undo();
      if (tries > 100) throw new Error(`${what} cannot come back: ${error}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  const leavePage = async () => {
    if (!away) await phone.page.close();
    away = true;
  };
  // Each turn's measured part; the serial turns below count the CPU time of just that part.
  let timed = (road, run) => run();
  const pageTurn = async (n, run = pageSerial) => {
    if (away) {
      phone.page = await phone.newTab();
      await phone.page.goto(pageUrl);
      await connected();
      away = false;
    }
    // A tab behind another is hidden, and the browser runs it slower.
    await phone.page.bringToFront();
    return timed('page', () => run(phone.page, n));
  };
  const tlsTurn = async (n, run = tlsSerial) => {
    await leavePage();
    await retry('the TLS phone', async () => {
      const answer = await tls.resume(welcomePort);
      if (answer.kind !== 'authenticated') throw new Error(answer.kind);
    }, () => tls.close());
    try {
      return await timed('tls', () => run(tls, n));
    } finally {
      tls.close();
    }
  };
  const nodePageTurn = async (n, run = tlsSerial) => {
    await leavePage();
    await retry('the Node page', () => nodePage.open(), () => nodePage.close());
    try {
      return await timed('nodePage', () => run(nodePage, n));
    } finally {
      nodePage.close();
    }
  };
  // The echo's tab, beside the page's in the same browser.
  const echoTab = await phone.newTab();
  await echoTab.goto(echo.url);
  await echoTab.evaluate(() => new Promise((resolve, reject) => {
    window.echo = new WebSocket(`ws://${location.host}/`);
    window.echo.binaryType = 'arraybuffer';
    window.echo.onopen = resolve;
    window.echo.onerror = reject;
  }));
  nodeEcho = new WebSocket(echo.url.replace('http:', 'ws:'), { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    nodeEcho.once('open', resolve);
    nodeEcho.once('error', reject);
  });
  nodeEcho._socket.setNoDelay(true);
  const echoTurn = async (n) => {
    await echoTab.bringToFront();
    return timed('echo', () => echoSerial(echoTab, n));
  };

  // Warm every road, then take turns so that a change in load falls on all alike.
  await pageTurn(50);
  await tlsTurn(50);
  await nodePageTurn(50);
  await echoTurn(50);
  await nodeEchoSerial(nodeEcho, 50);
  const times = { page: [], tls: [], nodePage: [], echo: [], nodeEcho: [] };
  const cpu = {};
  const browserPid = phone.browser.process().pid;
  timed = async (road, run) => {
    const before = cpuTimes(browserPid, receiver.child.pid);
    const taken = await run();
    const after = cpuTimes(browserPid, receiver.child.pid);
    // A process that ended meanwhile (a tab closed before) takes its last moments with it.
    cpu[road] ??= {};
    for (const [pid, { kind, ns }] of after) cpu[road][kind] = (cpu[road][kind] ?? 0) + ns - (before.get(pid)?.ns ?? 0);
    times[road].push(...taken);
    return taken;
  };
  for (let turn = 0; turn < turns; turn++) {
    await tlsTurn(perTurn);
    await nodePageTurn(perTurn);
    await echoTurn(perTurn);
    await timed('nodeEcho', () => nodeEchoSerial(nodeEcho, perTurn));
    await pageTurn(perTurn);
  }
  timed = (road, run) => run();
  const tlsBurstMs = await tlsTurn(burst, tlsBurst);
  const nodePageBurstMs = await nodePageTurn(burst, tlsBurst);
  await pageTurn(1);
  const pageBurstMs = await pageTurn(burst, pageBurst);
  const received = receiver.events.filter((e) => e.event === 'received').length;

  const columns = [
    ['page', 'the page in Chromium'],
    ['nodePage', "the page's script under Node"],
    ['echo', 'plain echo, Chromium'],
    ['nodeEcho', 'plain echo, Node'],
    ['tls', 'TLS path'],
  ];
  const row = (what, f, format) => `| ${what} | ${columns.map(([k]) => format(f(times[k]))).join(' | ')} |`;
  const stat = cpuStat().map((x, i) => x - statAtStart[i]);
  const all = stat.slice(0, 8).reduce((a, b) => a + b, 0);
  console.log(`== the machine: load average ${loadAtStart.toFixed(1)} at the start, ${loadavg()[0].toFixed(1)} at the end; ` +
    `of its CPUs' time during the run ${((100 * stat[3]) / all).toFixed(0)} % idle, ${((100 * stat[7]) / all).toFixed(0)} % taken by the host (steal)`);
  console.log(`== the page beside the TLS path and the floors (${times.page.length} serial texts each, ` +
    `${text.length}-byte texts; ${received} received)`);
  console.log(`| measure | ${columns.map(([, name]) => name).join(' | ')} |`);
  console.log(`|---|${columns.map(() => '---|').join('')}`);
  console.log(row('serial round trip, median', median, ms));
  console.log(row('serial round trip, mean', mean, ms));
  console.log(row('serial round trip, p90', (xs) => quantile(xs, 0.9), ms));
  console.log(row('median ÷ the TLS path\'s', (xs) => median(xs) / median(times.tls), (x) => x.toFixed(2)));
  console.log(row('texts/s, 1 in flight (from the median)', (xs) => 1000 / median(xs), (x) => x.toFixed(0)));
  console.log(`| texts/s, ${burst} at once (16 in flight) | ${((burst * 1000) / pageBurstMs).toFixed(0)} | ` +
    `${((burst * 1000) / nodePageBurstMs).toFixed(0)} | | | ${((burst * 1000) / tlsBurstMs).toFixed(0)} |`);
  console.log("(Chromium's clock counts in steps of 0.1 ms for a page like these: its medians are rounded so.)");
  console.log();
  console.log('== CPU time per serial text, µs (user and system, every thread of each process)');
  const kinds = [['renderer', "the browser's renderers"], ['network', "the browser's network service"],
    ['browser', "the browser's own process"], ['receiver', 'the receiver'], ['bench', 'this process (the phones, the echo)']];
  console.log(`| process | ${columns.map(([, name]) => name).join(' | ')} |`);
  console.log(`|---|${columns.map(() => '---|').join('')}`);
  for (const [kind, name] of kinds) {
    console.log(`| ${name} | ${columns.map(([k]) => ((cpu[k][kind] ?? 0) / 1000 / times[k].length).toFixed(0)).join(' | ')} |`);
  }
  console.log();
  console.log('== first load: CPU 4 × slower, 10 Mbit/s, 40 ms (fresh profile, no cache)');
  console.log(`usable (code entry shown, script run) median ${ms(median(loadResults.map((r) => r.usable)))}, ` +
    `worst ${ms(Math.max(...loadResults.map((r) => r.usable)))}; load event median ${ms(median(loadResults.map((r) => r.load)))}; ` +
    `transferred ${(median(loadResults.map((r) => r.bytes)) / 1024).toFixed(1)} KiB`);
} finally {
  tls.close();
  nodePage?.close();
  nodeEcho?.terminate();
  await phone?.close();
  await receiver.stop();
  echo.close();
  rmSync(home, { recursive: true, force: true });
}
