// A phone on the TLS path (docs/protocol.md, sections 2 to 7), for the tests and the bench that
// set the page beside it: TLS 1.2 with a pre-shared key, frames of a length and a JSON packet.
import { createHash, randomUUID } from 'node:crypto';
import { connect } from 'node:tls';

export const pskKey = (secret) => createHash('sha256').update(`quillwire-psk-v1/key${secret}`).digest();

export class TlsPhone {
  constructor() {
    this.identity = randomUUID().toUpperCase();
    this.token = null;
  }

  // Opens a connection with the code ("pair") or with the token; resolves once TLS is up,
  // rejects with the TLS error (a wrong code fails the handshake itself).
  open(port, { code, host = '127.0.0.1', timeoutMs = 10000 } = {}) {
    const identity = code !== undefined ? 'pair' : this.identity;
    const psk = pskKey(code !== undefined ? code : this.token);
    return new Promise((resolve, reject) => {
      const socket = connect({
        host,
        port,
        pskCallback: () => ({ psk, identity }),
        ciphers: 'PSK-AES128-GCM-SHA256',
        minVersion: 'TLSv1.2',
        maxVersion: 'TLSv1.2',
        checkServerIdentity: () => undefined,
      });
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new Error('TLS handshake timed out'));
      }, timeoutMs);
      socket.setNoDelay(true);
      socket.once('secureConnect', () => {
        clearTimeout(timer);
        this.socket = socket;
        this.buffer = Buffer.alloc(0);
        this.waiters = [];
        this.packets = [];
        socket.on('data', (data) => this.read(data));
        socket.on('close', () => {
          for (const w of this.waiters.splice(0)) w.reject(new Error('connection closed'));
        });
        resolve(this);
      });
      socket.once('error', (error) => {
        clearTimeout(timer);
        reject(error);
      });
    });
  }

  read(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    while (this.buffer.length >= 4) {
      const length = this.buffer.readUInt32BE(0);
      if (this.buffer.length < 4 + length) break;
      const packet = JSON.parse(this.buffer.subarray(4, 4 + length).toString('utf8'));
      this.buffer = this.buffer.subarray(4 + length);
      const waiter = this.waiters.shift();
      if (waiter) waiter.resolve(packet);
      else this.packets.push(packet);
    }
  }

  write(packet) {
    const body = Buffer.from(JSON.stringify(packet), 'utf8');
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    this.socket.write(Buffer.concat([head, body]));
  }

  next(timeoutMs = 10000) {
    if (this.packets.length) return Promise.resolve(this.packets.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no packet in time')), timeoutMs);
      this.waiters.push({
        resolve: (p) => {
          clearTimeout(timer);
          resolve(p);
        },
        reject: (e) => {
          clearTimeout(timer);
          reject(e);
        },
      });
    });
  }

  async authenticate(hello) {
    this.write({ version: 1, kind: 'authenticate', id: randomUUID().toUpperCase(), text: JSON.stringify(hello), success: false });
    const answer = await this.next();
    if (answer.kind === 'authenticated') this.token = JSON.parse(answer.text).token;
    return answer;
  }

  async pair(port, code) {
    await this.open(port, { code });
    return this.authenticate({ identity: this.identity, code });
  }

  async resume(port) {
    await this.open(port);
    return this.authenticate({ identity: this.identity, token: this.token });
  }

  async send(kind, text, id = randomUUID().toUpperCase()) {
    this.write({ version: 1, kind, id, text, success: false });
    return this.next();
  }

  close() {
    this.socket?.destroy();
  }
}
