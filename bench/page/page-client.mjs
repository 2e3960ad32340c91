// The page's own protocol script (web/src/handshake.js) under Node, without a browser: a raw
// WebSocket client that pairs with the page code or comes back with its key, then sends packets
// and waits for their receipts. For the bench, to set the browser's share apart.
import { createRequire } from 'node:module';
import { randomUUID } from 'node:crypto';

import { PageHandshake, SecretKind, packetPlaintext, readPlaintext } from '../../web/src/handshake.js';

const require = createRequire(new URL('../../tests/page/package.json', import.meta.url));
const WebSocket = require('ws');

export class NodePage {
  constructor(url) {
    this.url = new URL(url);
    this.origin = this.url.origin;
    this.device = null;
    this.key = null;
  }

  // Pairs with the page code (once), or returns with the key; resolves when ready.
  async open({ code, timeoutMs = 20000 } = {}) {
    const socket = new WebSocket(`ws://${this.url.host}/ws`, { origin: this.origin, perMessageDeflate: false });
    socket.binaryType = 'nodebuffer';
    this.socket = socket;
    this.waiters = new Map();
    const handshake = new PageHandshake(this.origin);
    let step = 'hello';
    let protector = null;
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('page handshake timed out')), timeoutMs);
      const fail = (why) => {
        clearTimeout(timer);
        socket.terminate();
        reject(new Error(why));
      };
      socket.on('open', () => socket._socket.setNoDelay(true));
      socket.on('error', (e) => fail(String(e)));
      socket.on('close', (closeCode) => {
        if (step !== 'open') fail(`closed ${closeCode} in ${step}`);
      });
      socket.on('message', (data) => {
        const bytes = new Uint8Array(data.buffer, data.byteOffset, data.length);
        if (step === 'hello') {
          if (!handshake.readHello(bytes)) return fail('bad hello');
          if (this.key) {
            step = 'proof';
            socket.send(handshake.auth(this.device, this.key));
          } else {
            step = 'share';
            socket.send(handshake.pair(SecretKind.code, new TextEncoder().encode(code)));
          }
        } else if (step === 'share') {
          if (!handshake.readShare(bytes)) return fail('bad share');
          step = 'proof';
        } else if (step === 'proof') {
          const proof = handshake.readReceiverProof(bytes);
          if (!proof) return fail(`proof refused (${handshake.failure})`);
          socket.send(proof);
          protector = handshake.protector;
          step = 'ready';
        } else if (step === 'ready') {
          const read = readPlaintext(protector.open(bytes) ?? new Uint8Array());
          if (read?.type !== 'ready') return fail('no ready');
          if (read.ready.key) {
            this.key = read.ready.key;
            this.device = read.ready.device;
          }
          step = 'open';
          this.protector = protector;
          clearTimeout(timer);
          resolve();
        } else {
          const read = readPlaintext(protector.open(bytes) ?? new Uint8Array());
          const id = read?.packet?.id?.toUpperCase();
          const waiter = this.waiters.get(id);
          if (waiter) {
            this.waiters.delete(id);
            waiter(read.packet);
          }
        }
      });
    });
  }

  // One packet; resolves with its receipt.
  send(kind, text, id = randomUUID().toUpperCase()) {
    return new Promise((resolve) => {
      this.waiters.set(id, resolve);
      this.socket.send(this.protector.seal(packetPlaintext({ version: 1, kind, id, text, success: false })));
    });
  }

  close() {
    this.socket?.terminate();
    this.socket = null;
  }
}
