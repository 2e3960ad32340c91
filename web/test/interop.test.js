// The page's script against the receiver's C++ side (tests/webcrypto/page_crypto_peer), each in
// its own process: node --test web/test/interop.test.js, with QC_PAGE_PEER naming the binary.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { ristretto255 } from '@noble/curves/ed25519.js';

import { Close, PageHandshake, SecretKind, packetPlaintext, readPlaintext } from '../src/handshake.js';

const peer = process.env.QC_PAGE_PEER;
const origin = 'http://desk.local:47615';
const receiver = '5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10';
const link = '8f3a5c7e9b1d2f4a6c8e0b2d4f6a8c0e';
const fromHex = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (b) => parseInt(b, 16));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const ascii = (text) => new TextEncoder().encode(text);

// One receiver process: lines out ("send HEX", "close 4002", ...), messages in.
class Receiver {
  constructor(...args) {
    Receiver.running.add(this);
    this.child = spawn(peer, ['--origin', origin, '--receiver', receiver, '--name', '书房', '--code', '0427',
                              '--link', link, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
    this.events = [];
  }

  // The next line, within five seconds.
  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer from the receiver')), 5000);
      this.waiters.push((line) => { clearTimeout(timer); resolve(line); });
    });
  }

  // The next message sent to the page; other lines are kept in `events`.
  async message() {
    for (;;) {
      const line = await this.next();
      if (line.startsWith('send ')) return fromHex(line.slice(5));
      this.events.push(line);
      if (line.startsWith('close ')) return null;
    }
  }

  // Lines up to and including the close.
  async closed() {
    for (;;) {
      const line = await this.next();
      this.events.push(line);
      if (line.startsWith('close ')) return Number(line.slice(6));
    }
  }

  recv(bytes) {
    this.child.stdin.write(`recv ${toHex(bytes)}\n`);
  }

  command(line) {
    this.child.stdin.write(`${line}\n`);
  }

  end() {
    Receiver.running.delete(this);
    this.child.stdin.end();
    this.child.kill();
  }

  static running = new Set();
}

// A whole pairing; the page, the receiver process and the opened ready.
async function pair(kind, secret) {
  const r = new Receiver();
  const page = new PageHandshake(origin);
  assert.ok(page.readHello(await r.message()));
  assert.equal(page.name, '书房');
  r.recv(page.pair(kind, secret));
  assert.ok(page.readShare(await r.message()));
  const proof = page.readReceiverProof(await r.message());
  assert.ok(proof, `receiver proof refused (${page.failure})`);
  r.recv(proof);
  const ready = readPlaintext(page.protector.open(await r.message()));
  assert.equal(ready.type, 'ready');
  return { r, page, ready: ready.ready };
}

// A return of `device` with `key`, to a receiver that holds `held` (the same by default).
async function returning(device, key, held = { device, key }) {
  const r = new Receiver('--device', held.device, '--key', toHex(held.key));
  const page = new PageHandshake(origin);
  assert.ok(page.readHello(await r.message()));
  r.recv(page.auth(device, key));
  const answer = await r.message();
  return { r, page, proof: answer && page.readReceiverProof(answer) };
}

const packet = (kind, text) => ({ version: 1, kind, id: crypto.randomUUID().toUpperCase(), text, success: false });

test('interop', { skip: !peer && 'QC_PAGE_PEER is not set' }, async (t) => {
  t.after(() => { for (const r of Receiver.running) r.end(); });
  let paired;

  await t.test('pairing with the code: keys agree, packets and receipts flow', async () => {
    const { r, page, ready } = await pair(SecretKind.code, ascii('0427'));
    assert.deepEqual(r.events.slice(0, 3).map((e) => e.split(' ').slice(0, 2).join(' ')),
                     ['attempt +1', 'attempt -1', `paired ${ready.device}`]);
    assert.equal(r.events[2].split(' ')[2], toHex(ready.key));
    assert.equal(ready.receiver, receiver);
    const text = packet('transcript', '  你好, world 🎤\n');
    r.recv(page.protector.seal(packetPlaintext(text)));
    const receipt = readPlaintext(page.protector.open(await r.message()));
    assert.equal(receipt.packet.kind, 'receipt');
    assert.equal(receipt.packet.id, text.id);
    assert.equal(r.events.at(-1), `plain ${toHex(packetPlaintext(text))}`);
    paired = ready;
    r.end();
  });

  await t.test('pairing with the link secret', async () => {
    const { r, ready } = await pair(SecretKind.link, fromHex(link));
    assert.equal(ready.key.length, 32);
    r.end();
  });

  await t.test('a wrong code fails the proofs on both sides, and the attempt stays spent', async () => {
    const r = new Receiver();
    const page = new PageHandshake(origin);
    page.readHello(await r.message());
    r.recv(page.pair(SecretKind.code, ascii('0428')));
    assert.ok(page.readShare(await r.message()));
    assert.equal(page.readReceiverProof(await r.message()), null);
    assert.equal(page.failure, Close.wrongCode);
    r.recv(page.pageProof);
    assert.equal(await r.closed(), Close.wrongCode);
    assert.deepEqual(r.events, ['attempt +1', 'close 4002']);
    r.end();
  });

  await t.test('returning with the key', async () => {
    const { r, page, proof } = await returning(paired.device, paired.key);
    assert.ok(proof);
    r.recv(proof);
    const ready = readPlaintext(page.protector.open(await r.message()));
    assert.equal(ready.ready.key, undefined);
    const key = packet('key', 'enter');
    r.recv(page.protector.seal(packetPlaintext(key)));
    assert.equal(readPlaintext(page.protector.open(await r.message())).packet.id, key.id);
    assert.deepEqual(r.events.slice(0, 1), [`authenticated ${paired.device}`]);
    r.end();
  });

  await t.test('returning with a wrong key fails both ways', async () => {
    const wrong = paired.key.slice();
    wrong[0] ^= 1;
    const { r, page, proof } = await returning(paired.device, wrong, paired);
    assert.equal(proof, null);
    assert.equal(page.failure, Close.notAuthenticated);
    r.recv(page.pageProof);
    assert.equal(await r.closed(), Close.notAuthenticated);
    r.end();
  });

  await t.test('an unknown device is refused before any proof', async () => {
    const { r, proof } = await returning('00000000-0000-4000-8000-000000000000', paired.key, paired);
    assert.equal(proof, null);
    assert.deepEqual(r.events, ['close 4003']);
    r.end();
  });

  for (const [name, attack] of [
    ['replayed', (page, r, first) => { r.recv(first); r.recv(first); }],
    ['reordered', (page, r) => { page.protector.seal(packetPlaintext(packet('key', 'up'))); r.recv(page.protector.seal(packetPlaintext(packet('key', 'down')))); }],
    ['modified', (page, r, first) => { first[5] ^= 0x40; r.recv(first); }],
    ['sent back to the receiver', (page, r, first, readyFrame) => r.recv(readyFrame)],
  ]) {
    await t.test(`a frame ${name} closes the connection`, async () => {
      const r = new Receiver('--device', paired.device, '--key', toHex(paired.key));
      const page = new PageHandshake(origin);
      page.readHello(await r.message());
      r.recv(page.auth(paired.device, paired.key));
      r.recv(page.readReceiverProof(await r.message()));
      const readyFrame = await r.message();
      assert.ok(page.protector.open(readyFrame));
      const first = page.protector.seal(packetPlaintext(packet('key', 'left')));
      attack(page, r, first, readyFrame);
      assert.equal(await r.closed(), Close.frameRefused);
      r.end();
    });
  }

  await t.test('a frame of the page sent back to it is refused', async () => {
    const { r, page } = await returning(paired.device, paired.key).then(async (x) => {
      x.r.recv(x.proof);
      assert.ok(x.page.protector.open(await x.r.message()));
      return x;
    });
    const mine = page.protector.seal(packetPlaintext(packet('key', 'right')));
    r.recv(mine);
    assert.ok(readPlaintext(page.protector.open(await r.message())));
    r.command('reflect');
    const reflected = await r.message();
    assert.deepEqual(reflected, mine);
    assert.equal(page.protector.open(reflected), null);
    r.end();
  });

  await t.test('locked pairing: the hello says so, and a pair costs nothing', async () => {
    const r = new Receiver('--locked');
    const page = new PageHandshake(origin);
    page.readHello(await r.message());
    assert.ok(page.pairingLocked);
    r.recv(page.pair(SecretKind.code, ascii('0427')));
    assert.equal(await r.closed(), Close.pairingLocked);
    assert.deepEqual(r.events, ['close 4001']);
    r.end();
  });

  await t.test('an identity share is refused before the attempt counts', async () => {
    const r = new Receiver();
    const page = new PageHandshake(origin);
    page.readHello(await r.message());
    const message = page.pair(SecretKind.code, ascii('0427'));
    message.set(ristretto255.Point.ZERO.toBytes(), 19);
    r.recv(message);
    assert.equal(await r.closed(), Close.badMessage);
    assert.deepEqual(r.events, ['close 4000']);
    r.end();
  });
});
