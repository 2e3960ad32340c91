// What the page's browser tests share: a phone (headless Chromium at phone size, with touch,
// its languages and colour scheme), processes driven by JSON lines, and bounded waits.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import puppeteer from 'puppeteer-core';

export const chromium = process.env.QC_CHROMIUM || '/usr/bin/chromium';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until check() gives something truthy; fails with what was awaited after timeoutMs.
export async function waitUntil(check, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(50);
  }
}

// A child process that prints one JSON object per line and takes commands on stdin.
export class JsonProcess {
  constructor(program, args, options = {}) {
    this.events = [];
    this.next = 0;
    this.log = [];
    this.child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.running = true;
    this.child.on('exit', () => {
      this.running = false;
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      try {
        this.events.push(JSON.parse(line));
      } catch {
        this.log.push(line);
      }
    });
    createInterface({ input: this.child.stderr }).on('line', (line) => this.log.push(line));
  }

  command(line) {
    this.child.stdin.write(`${typeof line === 'string' ? line : JSON.stringify(line)}\n`);
  }

  // The next event after those taken that matches; fails after timeoutMs.
  async waitFor(match, what, timeoutMs = 10000) {
    const test = typeof match === 'string' ? (e) => e.event === match : match;
    return waitUntil(
      () => {
        while (this.next < this.events.length) {
          const event = this.events[this.next++];
          if (test(event)) return event;
        }
        if (!this.running) throw new Error(`process ended; log: ${this.log.slice(-10).join(' | ')}`);
        return null;
      },
      what || String(match),
      timeoutMs,
    );
  }

  // Events from now on only.
  skip() {
    this.next = this.events.length;
  }

  async stop(signal = 'SIGTERM', timeoutMs = 10000) {
    if (!this.running) return this.exited;
    this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// One phone: its own browser profile, a page at 390 × 844 with touch, the phone's languages
// and colour scheme.
export class Phone {
  // args: more of Chromium's switches (a certificate to accept, say).
  static async open({ languages = ['en-US'], scheme = 'light', width = 390, height = 844, args: extra = [] } = {}) {
    const phone = new Phone();
    phone.profile = mkdtempSync(join(tmpdir(), 'qc-phone-'));
    const args = [
      '--headless=new',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-extensions',
      '--password-store=basic',
      '--use-mock-keychain',
      `--user-data-dir=${phone.profile}`,
      `--lang=${languages[0]}`,
      `--accept-lang=${languages.join(',')}`,
      ...extra,
    ];
    // The sandbox needs user namespaces, which root is not given here.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    phone.browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      args,
      protocolTimeout: 30000,
      // A home of its own too: Chromium keeps its crash reports under the configuration folder
      // (~/.config/chromium/Crash Reports) whatever --user-data-dir says.
      env: {
        ...process.env,
        HOME: phone.profile,
        XDG_CONFIG_HOME: join(phone.profile, '.config'),
        XDG_CACHE_HOME: join(phone.profile, '.cache'),
        LANGUAGE: languages[0].replace('-', '_'),
      },
    });
    phone.languages = languages;
    phone.scheme = scheme;
    phone.viewport = { width, height, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
    phone.page = await phone.newTab();
    return phone;
  }

  async newTab() {
    const page = await this.browser.newPage();
    page.setDefaultTimeout(15000);
    this.errors = this.errors || [];
    page.on('pageerror', (error) => this.errors.push(error.message));
    page.on('console', (message) => {
      // The browser's own notices about headers over plain HTTP are not the page's errors.
      if (message.type() === 'error' && !/favicon|Cross-Origin-Opener-Policy|untrustworthy/.test(message.text())) {
        this.errors.push(message.text());
      }
    });
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: this.scheme }]);
    await page.setViewport(this.viewport);
    const languages = this.languages;
    await page.evaluateOnNewDocument((list) => {
      Object.defineProperty(navigator, 'languages', { get: () => list });
      Object.defineProperty(navigator, 'language', { get: () => list[0] });
    }, languages);
    return page;
  }

  async close() {
    if (this.browser) {
      const closed = this.browser.close().catch(() => {});
      if ((await Promise.race([closed.then(() => true), sleep(10000)])) !== true) this.browser.process()?.kill('SIGKILL');
    }
    rmSync(this.profile, { recursive: true, force: true });
  }

  // ---- the page, as a user reads it

  visible(selector) {
    return this.page.$eval(selector, (el) => !el.closest('[hidden]')).catch(() => false);
  }

  async view() {
    for (const id of ['pair', 'dictate', 'replaced']) if (await this.visible(`#${id}`)) return id;
    return null;
  }

  text(selector) {
    return this.page.$eval(selector, (el) => el.textContent).catch(() => null);
  }

  entries() {
    return this.page.$$eval('#history li', (items) =>
      items.map((li) => ({
        id: li.dataset.id,
        state: li.dataset.state,
        text: li.querySelector('.entry-text')?.textContent,
        receipt: li.querySelector('.entry-receipt')?.textContent,
        note: li.querySelector('.entry-note')?.textContent ?? null,
        again: !!li.querySelector('button.again'),
      })),
    );
  }

  async waitForView(id, timeoutMs = 15000) {
    return waitUntil(async () => (await this.view()) === id, `the ${id} view`, timeoutMs);
  }

  // The newest history entry once it has its answer.
  async waitForAnswer(match = () => true, timeoutMs = 15000) {
    return waitUntil(
      async () => (await this.entries()).find((e) => match(e) && e.state !== 'queued' && e.state !== 'waiting'),
      'an answered entry',
      timeoutMs,
    );
  }

  // Opens the QR code's address (the link secret in its fragment) and waits until the page has
  // paired and says that it is connected.
  async openLink(link, timeoutMs = 10000) {
    await this.page.goto(link);
    await this.waitForView('dictate');
    await waitUntil(async () => /^Connected to /.test(await this.text('#status')), 'the connected status after opening the QR address', timeoutMs);
  }

  async enterCode(code) {
    await this.page.waitForSelector('#code:not([disabled])');
    await this.page.$eval('#code', (el) => {
      el.value = '';
    });
    await this.page.type('#code', code);
    await this.page.tap('#pair-button');
  }

  async dictate(text) {
    await this.page.waitForSelector('#dictate:not([hidden]) #text');
    await this.page.type('#text', text);
    await this.page.tap('#send');
  }
}
