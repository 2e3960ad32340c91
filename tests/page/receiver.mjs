// The built receiver as its own process (`quillcast --headless --events jsonl`), with a home
// and a key store of its own, for the page's end-to-end tests and its bench.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';

import { JsonProcess } from './support.mjs';

export class Receiver extends JsonProcess {
  // display: run on the desktop that DISPLAY names (else with none); args: more options.
  static async start({ binary = process.env.QUILLCAST_BINARY, home, display = false, args = [], language = 'zh_CN', webPort } = {}) {
    mkdirSync(home, { recursive: true });
    const env = { ...process.env, XDG_CONFIG_HOME: join(home, 'config'), XDG_STATE_HOME: join(home, 'state'), LANGUAGE: language };
    // Without one, Qt falls back on a runtime folder shared by every run: one of its own, gone
    // with the home.
    if (!env.XDG_RUNTIME_DIR) {
      env.XDG_RUNTIME_DIR = join(home, 'runtime');
      mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    }
    if (!display) delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.XDG_SESSION_TYPE;
    const options = ['--headless', '--events', 'jsonl', '--keystore', `file:${join(home, 'store')}`, '--no-advertise'];
    if (webPort) options.push('--web-port', String(webPort));
    const receiver = new Receiver(binary, [...options, ...args], { env });
    receiver.home = home;
    await receiver.waitFor('listening', 'the receiver to listen', 20000);
    receiver.next = 0;
    return receiver;
  }

  // The TLS path's port and pairing code (the latest ones).
  async tlsPairing() {
    const code = this.events.findLast((e) => e.event === 'pairingCode') ?? (await this.waitFor('pairingCode'));
    const listening = this.events.findLast((e) => e.event === 'listening');
    return { port: listening.port, code: code.code };
  }

  // The page's address, its QR address (with the link secret), its code and, over https, its
  // certificate's fingerprint, as the receiver printed them last.
  async pageAddress(timeoutMs = 10000) {
    const start = this.events.findLast((e) => e.event === 'page');
    const event = start ?? (await this.waitFor('page', 'the page address', timeoutMs));
    return { url: event.address, link: event.pairingAddress, code: event.code, fingerprint: event.fingerprint };
  }

  // The next page address printed from now on (after a refresh or a pairing).
  async nextPageAddress(timeoutMs = 10000) {
    const event = await this.waitFor('page', 'a new page address', timeoutMs);
    return { url: event.address, link: event.pairingAddress, code: event.code };
  }
}

// For a suite of tests against the receiver (call it inside describe): track(thing) has it closed
// or stopped after the suite, the last first; home() makes a temporary folder for a receiver's
// settings and store, removed likewise. In a sanitizer build, a report of a tracked receiver's
// fails the run, as for the other tests.
export function suiteCleanup(prefix) {
  const cleanup = [];
  const track = (thing) => {
    cleanup.push(thing);
    return thing;
  };
  const home = () => track({ dir: mkdtempSync(join(tmpdir(), prefix)), close() { rmSync(this.dir, { recursive: true, force: true }); } }).dir;
  after(async () => {
    for (const thing of cleanup.reverse()) await (thing.close?.() ?? thing.stop?.());
    const reports = cleanup
      .filter((thing) => thing instanceof Receiver)
      .flatMap((receiver) => receiver.log.filter((line) => /Sanitizer|runtime error:/.test(line)));
    assert.deepEqual(reports, [], 'sanitizer reports of the receiver');
  });
  return { track, home };
}
