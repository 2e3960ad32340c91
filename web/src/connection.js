// The page's connection to the receiver: one WebSocket, the handshake (pairing with the link
// secret or the page code, or returning with the device key), protected packets, receipts, and
// the outbox that keeps every text until its receipt came, across reconnections and reloads.

import { Close, SecretKind, linkSecretFromFragment, packetPlaintext, readPlaintext } from './handshake.js';

export { Close, SecretKind };

export const maximumTextBytes = 64000;
const maxInFlight = 16;

const encoder = new TextEncoder();

export function utf8Length(text) {
  return encoder.encode(text).length;
}

// A random UUID in upper-case text form (crypto.randomUUID needs a secure context, the page has
// none over plain HTTP).
export function randomUuid(random = (n) => crypto.getRandomValues(new Uint8Array(n))) {
  const b = random(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('').toUpperCase();
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function bytesToBase64(bytes) {
  return btoa(String.fromCharCode(...bytes));
}

export function base64ToBytes(text) {
  const raw = atob(text);
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

// The link secret of a QR address's fragment (#pair=SECRET), or null.
export function readLinkSecret(hash) {
  try {
    return linkSecretFromFragment(hash || '');
  } catch {
    return null;
  }
}

// localStorage when the browser keeps it, else memory (a private window may refuse it).
export class Store {
  constructor(backend) {
    this.memory = new Map();
    this.backend = null;
    try {
      const probe = '__quillcast_probe__';
      backend.setItem(probe, '1');
      backend.removeItem(probe);
      this.backend = backend;
    } catch {
      this.backend = null;
    }
  }
  get persistent() {
    return this.backend !== null;
  }
  read(key) {
    try {
      const raw = this.backend ? this.backend.getItem(key) : this.memory.get(key);
      return raw == null ? null : JSON.parse(raw);
    } catch {
      return null;
    }
  }
  write(key, value) {
    const raw = JSON.stringify(value);
    this.memory.set(key, raw);
    try {
      this.backend?.setItem(key, raw);
    } catch {
      // Full or refused: the memory copy serves this visit.
    }
  }
  remove(key) {
    this.memory.delete(key);
    try {
      this.backend?.removeItem(key);
    } catch {
      // nothing to do
    }
  }
}

const pairingKey = 'quillcast.pairing';
const outboxKey = 'quillcast.outbox';

function validPairing(p) {
  return (
    p &&
    typeof p.receiver === 'string' &&
    typeof p.device === 'string' &&
    typeof p.key === 'string' &&
    /^[0-9A-F-]{36}$/i.test(p.receiver) &&
    /^[0-9A-F-]{36}$/i.test(p.device) &&
    /^[A-Za-z0-9+/]{43}=$/.test(p.key)
  );
}

// An item's text never changes under its id: the ids say what storage holds.
const outboxIds = (outbox) => outbox.map((i) => i.id).join(',');

function validOutboxItem(item) {
  return (
    item &&
    /^[0-9A-F-]{36}$/.test(item.id) &&
    (item.kind === 'transcript' || item.kind === 'key') &&
    typeof item.text === 'string'
  );
}

// Times of the page's side; the receiver bounds its own steps as well.
export const defaultTimes = {
  openMs: 10000, // from new WebSocket to the hello
  handshakeMs: 20000, // from the hello to ready
  receiptMs: 15000, // a receipt that takes longer: the connection is taken for lost
  backoffMs: [1000, 2000, 4000, 8000, 15000, 30000],
  otherPhoneMs: 10000, // first retry while another phone holds the computer
  outboxWriteMs: 500, // a text on its way is written to storage after this, unless answered
};

// Events (onEvent(name, detail)):
//   state     { phase, name?, retryIn?, reason? }  phase: connecting | code | pairing |
//             connected | waiting | locked | replaced | stopped
//   receipt   { id, text, success }
//   sent      { id, resent }              the packet went out (resent: after a lost connection)
//   paired    { deviceName }
export class PageConnection {
  constructor({
    url,
    origin,
    storage,
    handshake,
    WebSocketImpl = globalThis.WebSocket,
    times = defaultTimes,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (t) => clearTimeout(t),
    random = Math.random,
    onEvent = () => {},
  }) {
    this.url = url;
    this.origin = origin;
    this.store = storage;
    this.makeHandshake = handshake;
    this.WebSocketImpl = WebSocketImpl;
    this.times = times;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.random = random;
    this.emit = onEvent;

    this.pairing = validPairing(this.store.read(pairingKey)) ? this.store.read(pairingKey) : null;
    const saved = this.store.read(outboxKey);
    // Items restored from an earlier visit may have gone out already: they count as sent.
    this.outbox = Array.isArray(saved) ? saved.filter(validOutboxItem).map((i) => ({ ...i, sent: true })) : [];
    this.storedOutbox = outboxIds(this.outbox);
    this.saving = false;
    this.writeTimer = null;
    this.linkSecret = null;
    this.code = null; // the page code the user typed, for the next pair message
    this.socket = null;
    this.session = null;
    this.attempt = 0;
    this.retryTimer = null;
    this.stepTimer = null;
    this.receiptTimer = null;
    this.phase = 'stopped';
    this.name = this.pairing?.name || '';
    this.running = false;
  }

  get paired() {
    return this.pairing !== null;
  }
  get deviceName() {
    return this.pairing?.deviceName || '';
  }
  get pendingItems() {
    return this.outbox.map((i) => ({ ...i }));
  }

  setLinkSecret(secret) {
    this.linkSecret = secret;
  }

  start() {
    this.running = true;
    if (!this.socket) this.connect();
  }

  stop() {
    this.running = false;
    this.cancelRetry();
    this.drop(Close.normal);
    this.flush();
    this.setPhase('stopped');
  }

  // Connect now, without waiting for the back-off (the page came back to the foreground, the
  // network came back, the user asked).
  reconnectNow() {
    this.running = true;
    if (this.socket && ['connecting', 'pairing', 'connected'].includes(this.phase)) return;
    this.cancelRetry();
    this.attempt = 0;
    this.drop(Close.normal);
    this.connect();
  }

  // The user typed a page code.
  submitCode(code) {
    if (!/^[0-9]{4}$/.test(code)) return false;
    this.code = code;
    this.running = true;
    if (this.session?.step === 'code') {
      this.sendPair(SecretKind.code, encoder.encode(code));
    } else {
      this.cancelRetry();
      this.drop(Close.normal);
      this.connect();
    }
    return true;
  }

  // Forget this receiver on the page (the receiver keeps its record until forgotten there).
  unpair() {
    this.forgetPairing();
    this.drop(Close.normal);
    this.cancelRetry();
    this.connect();
  }

  // Queues a transcript or key; it goes out now when connected, else on the next connection.
  send(kind, text, id = randomUuid()) {
    const existing = this.outbox.find((i) => i.id === id);
    if (!existing) this.outbox.push({ id, kind, text, sent: false });
    this.pump();
    // A text that could not go out has no other copy than the page's: stored at once.
    this.saveOutbox(!this.session?.inFlight.includes(id));
    return id;
  }

  // Writes what the outbox holds now (the page is being hidden or left).
  flush() {
    this.cancelWrite();
    this.writeOutbox();
  }

  // ---- the socket

  connect() {
    this.cancelRetry();
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch (error) {
      this.lost(null, String(error?.message || error));
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.session = { step: 'hello', handshake: null, protector: null, inFlight: [] };
    this.setPhase('connecting');
    this.armStep(this.times.openMs);
    socket.onmessage = (event) => {
      if (socket !== this.socket) return;
      try {
        this.receive(event.data);
      } catch (error) {
        this.drop(Close.badMessage);
        this.lost(null, String(error?.message || error));
      }
    };
    socket.onclose = (event) => {
      if (socket !== this.socket) return;
      this.socket = null;
      this.closed(event.code);
    };
    socket.onerror = () => {};
  }

  drop(code = Close.normal) {
    const socket = this.socket;
    this.socket = null;
    this.clearStep();
    this.clearReceiptTimer();
    if (this.session) this.session.step = 'closed';
    this.session = null;
    if (socket) {
      socket.onmessage = socket.onclose = socket.onerror = null;
      try {
        socket.close(code >= 4000 || code === 1000 ? code : 1000);
      } catch {
        // already closed
      }
    }
  }

  receive(data) {
    const s = this.session;
    if (!(data instanceof ArrayBuffer)) {
      this.fatal(Close.badMessage);
      return;
    }
    const message = new Uint8Array(data);
    switch (s.step) {
      case 'hello':
        return this.onHello(message);
      case 'share':
        if (!s.handshake.readShare(message)) return this.fatal(s.handshake.failure || Close.badMessage);
        s.step = 'proof';
        return;
      case 'proof': {
        const proof = s.handshake.readReceiverProof(message);
        if (!proof) return this.fatal(s.handshake.failure || Close.badMessage);
        this.socket.send(proof);
        s.protector = s.handshake.protector;
        s.step = 'ready';
        return;
      }
      case 'ready':
      case 'open':
        return this.onProtected(message);
      default:
        return this.fatal(Close.badMessage);
    }
  }

  onHello(message) {
    const s = this.session;
    s.handshake = this.makeHandshake(this.origin);
    if (!s.handshake.readHello(message)) return this.fatal(Close.badMessage);
    this.name = s.handshake.name;
    s.receiver = s.handshake.receiver;
    this.armStep(this.times.handshakeMs);
    if (this.pairing && this.pairing.receiver !== s.receiver) {
      // Another receiver answers at this address: its pairing is not ours.
      this.forgetPairing();
      this.notice = 'otherComputer';
    }
    if (this.pairing) {
      s.kind = null;
      s.step = 'proof';
      const message = s.handshake.auth(this.pairing.device, base64ToBytes(this.pairing.key));
      if (!message) return this.fatal(s.handshake.failure || Close.badMessage);
      this.socket.send(message);
      this.setPhase('connecting');
      return;
    }
    if (s.handshake.pairingLocked) {
      this.clearStep();
      s.step = 'code';
      this.setPhase('locked');
      return;
    }
    if (this.linkSecret) return this.sendPair(SecretKind.link, this.linkSecret);
    if (this.code) return this.sendPair(SecretKind.code, encoder.encode(this.code));
    // Wait for the user; the receiver's own time-out may end this connection meanwhile.
    this.clearStep();
    s.step = 'code';
    this.setPhase('code', { reason: this.takeNotice() });
  }

  sendPair(kind, secret) {
    const s = this.session;
    s.kind = kind;
    s.step = 'share';
    this.armStep(this.times.handshakeMs);
    const message = s.handshake.pair(kind, secret);
    if (!message) return this.fatal(s.handshake.failure || Close.badMessage);
    this.socket.send(message);
    this.setPhase('pairing');
  }

  onProtected(frame) {
    const s = this.session;
    const plain = s.protector.open(frame);
    if (!plain) return this.fatal(Close.frameRefused);
    const read = readPlaintext(plain);
    if (read?.type === 'ready' && s.step === 'ready') return this.onReady(read.ready);
    if (read?.type === 'packet' && s.step === 'open') return this.onPacket(read.packet);
    this.fatal(Close.badMessage);
  }

  onReady(ready) {
    const s = this.session;
    if (!ready || ready.receiver !== s.receiver || typeof ready.device !== 'string') {
      return this.fatal(Close.badMessage);
    }
    if (ready.key) {
      this.pairing = {
        receiver: ready.receiver,
        device: ready.device,
        key: bytesToBase64(ready.key),
        name: typeof ready.name === 'string' ? ready.name : this.name,
        deviceName: typeof ready.deviceName === 'string' ? ready.deviceName : '',
      };
      if (!validPairing(this.pairing)) {
        this.pairing = null;
        return this.fatal(Close.badMessage);
      }
      this.store.write(pairingKey, this.pairing);
      // The secrets were used up by this pairing.
      this.linkSecret = null;
      this.code = null;
      this.emit('paired', { deviceName: this.pairing.deviceName });
    } else if (!this.pairing || ready.device !== this.pairing.device) {
      return this.fatal(Close.badMessage);
    } else {
      const name = typeof ready.name === 'string' ? ready.name : this.pairing.name;
      const deviceName = typeof ready.deviceName === 'string' ? ready.deviceName : this.pairing.deviceName;
      if (name !== this.pairing.name || deviceName !== this.pairing.deviceName) {
        this.pairing = { ...this.pairing, name, deviceName };
        this.store.write(pairingKey, this.pairing);
      }
    }
    this.name = this.pairing.name || this.name;
    this.clearStep();
    s.step = 'open';
    this.attempt = 0;
    this.setPhase('connected');
    this.pump();
  }

  onPacket(packet) {
    if (!packet || packet.kind !== 'receipt' || typeof packet.id !== 'string') return;
    const id = packet.id.toUpperCase();
    const s = this.session;
    const at = s.inFlight.indexOf(id);
    if (at < 0) return;
    s.inFlight.splice(at, 1);
    const index = this.outbox.findIndex((i) => i.id === id);
    if (index >= 0) this.outbox.splice(index, 1);
    // Answered: storage may keep it a little longer (a resend is answered from the ledger).
    this.saveOutbox(false);
    this.emit('receipt', { id, text: String(packet.text ?? ''), success: packet.success === true });
    this.armReceiptTimer();
    this.pump();
  }

  // Sends what waits, in order, a bounded number at a time.
  pump() {
    const s = this.session;
    if (!s || s.step !== 'open' || !this.socket) return;
    for (const item of this.outbox) {
      if (s.inFlight.length >= maxInFlight) break;
      if (s.inFlight.includes(item.id)) continue;
      const plain = packetPlaintext({ version: 1, kind: item.kind, id: item.id, text: item.text, success: false });
      const frame = s.protector.seal(plain);
      if (!frame) continue;
      const resent = item.sent;
      item.sent = true;
      s.inFlight.push(item.id);
      this.socket.send(frame);
      this.emit('sent', { id: item.id, resent });
    }
    this.armReceiptTimer();
  }

  // Storage is slow next to the round trip (a write costs about as much as the WebSocket's hop),
  // so it stays off the road to the receipt. now: written at the end of this task (many texts
  // tapped in one go make one write), for a text that only the page holds; else within
  // outboxWriteMs, or when the page is hidden, so that a text answered before costs no write.
  saveOutbox(now = true) {
    if (now) {
      this.cancelWrite();
      if (this.saving) return;
      this.saving = true;
      queueMicrotask(() => {
        this.saving = false;
        this.writeOutbox();
      });
    } else if (this.writeTimer === null && !this.saving) {
      this.writeTimer = this.setTimer(() => {
        this.writeTimer = null;
        this.writeOutbox();
      }, this.times.outboxWriteMs ?? defaultTimes.outboxWriteMs);
    }
  }

  writeOutbox() {
    const ids = outboxIds(this.outbox);
    if (ids === this.storedOutbox) return;
    this.store.write(
      outboxKey,
      this.outbox.map(({ id, kind, text }) => ({ id, kind, text })),
    );
    this.storedOutbox = ids;
  }

  cancelWrite() {
    if (this.writeTimer !== null) this.clearTimer(this.writeTimer);
    this.writeTimer = null;
  }

  forgetPairing() {
    this.pairing = null;
    this.store.remove(pairingKey);
  }

  takeNotice() {
    const notice = this.notice;
    this.notice = null;
    return notice;
  }

  // The page ends the connection itself (a bad message, a wrong proof).
  fatal(code) {
    const session = this.session;
    this.drop(code);
    this.closed(code, true, session);
  }

  // What each close code means for the page.
  closed(code, byPage = false, session = this.session) {
    const step = session?.step;
    const kind = session?.kind;
    this.session = null;
    this.clearStep();
    this.clearReceiptTimer();
    if (!this.running) return;
    switch (code) {
      case Close.pairingLocked:
        this.setPhase('locked');
        return;
      case Close.wrongCode:
        this.code = null;
        if (kind === SecretKind.link) {
          this.linkSecret = null;
          return this.askCode('staleLink');
        }
        return this.askCode('wrongCode');
      case Close.internalError:
        if (kind) return this.askCode('notSaved');
        return this.lost(code);
      case Close.secretRefreshed:
        this.code = null;
        this.linkSecret = null;
        return this.askCode('refreshed');
      case Close.unknownDevice:
        this.forgetPairing();
        this.notice = 'unknownDevice';
        return this.connect();
      case Close.forgotten:
        this.forgetPairing();
        this.notice = 'forgotten';
        return this.connect();
      case Close.replaced:
        this.setPhase('replaced');
        return;
      case Close.otherPhoneConnected:
        return this.retry(code, 'anotherPhone', this.times.otherPhoneMs);
      case Close.notAuthenticated:
        return this.lost(code, 'notAuthenticated');
      default:
        // The receiver gave up waiting for the code: connect again when the user has one.
        if (step === 'code' && !byPage) return this.setPhase(this.phase === 'locked' ? 'locked' : 'code', { idle: true });
        return this.lost(code);
    }
  }

  askCode(reason) {
    this.setPhase('code', { reason, idle: true });
  }

  lost(code, reason) {
    this.retry(code, reason);
  }

  retry(code, reason, firstMs) {
    const steps = this.times.backoffMs;
    let ms = steps[Math.min(this.attempt, steps.length - 1)];
    if (firstMs !== undefined) ms = Math.max(ms, firstMs);
    this.attempt += 1;
    // Spread phones that lost the same receiver.
    ms = Math.round(ms * (0.85 + 0.3 * this.random()));
    this.cancelRetry();
    this.retryTimer = this.setTimer(() => {
      this.retryTimer = null;
      if (this.running && !this.socket) this.connect();
    }, ms);
    this.setPhase('waiting', { retryIn: ms, reason, code });
  }

  cancelRetry() {
    if (this.retryTimer !== null) this.clearTimer(this.retryTimer);
    this.retryTimer = null;
  }

  armStep(ms) {
    this.clearStep();
    this.stepTimer = this.setTimer(() => {
      this.stepTimer = null;
      this.drop(Close.normal);
      this.lost(Close.timeout);
    }, ms);
  }

  clearStep() {
    if (this.stepTimer !== null) this.clearTimer(this.stepTimer);
    this.stepTimer = null;
  }

  // While receipts are owed, one must come within the bound; else the connection is lost and
  // the texts go out again on the next one (the receiver answers a repeat from its ledger).
  armReceiptTimer() {
    this.clearReceiptTimer();
    const s = this.session;
    if (!s || !s.inFlight.length) return;
    this.receiptTimer = this.setTimer(() => {
      this.receiptTimer = null;
      this.drop(Close.normal);
      this.lost(Close.timeout);
    }, this.times.receiptMs);
  }

  clearReceiptTimer() {
    if (this.receiptTimer !== null) this.clearTimer(this.receiptTimer);
    this.receiptTimer = null;
  }

  setPhase(phase, detail = {}) {
    this.phase = phase;
    this.emit('state', { phase, name: this.name, ...detail });
  }
}
