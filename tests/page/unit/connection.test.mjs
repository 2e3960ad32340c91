// The page's connection as a state machine: what each close does, the outbox across lost
// connections and reloads, the back-off. The handshake's cryptography is stood in for here (it
// has tests of its own); the socket and the clock are fakes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Close, PageConnection, SecretKind, Store } from '../../../web/src/connection.js';

const receiver = '5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10';
const device = '9F1C2B7A-4E3D-4B21-8C6F-0A1B2C3D4E5F';
const key = 'q3Vt0Zb8bX1eW5m2yKc9rR4nT7pL0sD6fG8hJ2kA1uE=';
const enc = (type, value) => Uint8Array.from([type, ...new TextEncoder().encode(JSON.stringify(value))]);
const dec = (bytes) => JSON.parse(new TextDecoder().decode(bytes.subarray(1)));

class FakeHandshake {
  constructor(origin) {
    this.origin = origin;
    this.failure = Close.badMessage;
  }
  readHello(m) {
    const hello = dec(m);
    Object.assign(this, { receiver: hello.receiver, name: hello.name, pairingLocked: !!hello.locked });
    return true;
  }
  pair(kind, secret) {
    return Uint8Array.from([2, kind, ...secret]);
  }
  auth(id, deviceKey) {
    return deviceKey.length === 32 ? enc(4, { id }) : null;
  }
  readShare() {
    return true;
  }
  readReceiverProof(m) {
    if (m[1] !== 0) {
      this.failure = Close.wrongCode;
      return null;
    }
    this.protector = { seal: (p) => p, open: (f) => f };
    return Uint8Array.of(6);
  }
}

class Memory {
  constructor() {
    this.map = new Map();
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

// One page with its fakes. `server` is the socket of the moment.
function makePage({ memory = new Memory(), times } = {}) {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.closedWith = null;
      sockets.push(this);
    }
    send(m) {
      this.sent.push(m);
    }
    close(code) {
      this.closedWith = code;
    }
    deliver(bytes) {
      this.onmessage?.({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length) });
    }
    end(code) {
      this.onclose?.({ code });
    }
  }
  const timers = [];
  let now = 0;
  const events = [];
  const page = new PageConnection({
    url: 'ws://desk.local:47615/ws',
    origin: 'http://desk.local:47615',
    storage: new Store(memory),
    handshake: (origin) => new FakeHandshake(origin),
    WebSocketImpl: FakeSocket,
    times: times ?? { openMs: 10000, handshakeMs: 20000, receiptMs: 15000, backoffMs: [1000, 2000, 4000], otherPhoneMs: 10000 },
    setTimer: (fn, ms) => {
      const timer = { fn, at: now + ms, ms };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => {
      const i = timers.indexOf(timer);
      if (i >= 0) timers.splice(i, 1);
    },
    random: () => 0.5,
    onEvent: (name, detail) => events.push([name, detail]),
  });
  const t = {
    page,
    memory,
    events,
    sockets,
    timers,
    get server() {
      return sockets[sockets.length - 1];
    },
    advance(ms) {
      const until = now + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        const next = timers[0];
        if (!next || next.at > until) break;
        timers.shift();
        now = next.at;
        next.fn();
      }
      now = until;
    },
    phase: () => page.phase,
    hello(extra = {}) {
      t.server.deliver(enc(1, { receiver, name: 'desk', ...extra }));
    },
    // The rest of a pairing or a return after the page's first message, up to ready.
    finish(ready = {}) {
      const s = t.server;
      if (s.sent[0][0] === 2) s.deliver(Uint8Array.of(3));
      s.deliver(Uint8Array.of(5, 0));
      s.deliver(enc(2, { receiver, name: 'desk', version: '0.1.0', device, deviceName: 'Chrome · Android', ...ready }));
    },
    pair() {
      page.start();
      t.hello();
      page.submitCode('0427');
      t.finish({ key });
    },
    packets: (socket = t.server) => socket.sent.filter((m) => m[0] === 1).map(dec),
    receipt(id, text = 'ok', success = true) {
      t.server.deliver(enc(1, { version: 1, kind: 'receipt', id, text, success }));
    },
  };
  return t;
}

test('pairing with the code stores the device key; the next start returns with it', () => {
  const t = makePage();
  t.page.start();
  t.hello();
  assert.equal(t.phase(), 'code');
  assert.equal(t.page.submitCode('042'), false);
  assert.equal(t.page.submitCode('0427'), true);
  assert.deepEqual([...t.server.sent[0]], [2, SecretKind.code, ...new TextEncoder().encode('0427')]);
  t.finish({ key });
  assert.equal(t.phase(), 'connected');
  assert.equal(JSON.parse(t.memory.getItem('quillcast.pairing')).device, device);

  const again = makePage({ memory: t.memory });
  again.page.start();
  again.hello();
  assert.equal(dec(again.server.sent[0]).id, device);
  again.finish();
  assert.equal(again.phase(), 'connected');
});

test('the link secret of the QR address pairs without the code; an old one asks for the code', () => {
  const t = makePage();
  t.page.setLinkSecret(new Uint8Array(16).fill(7));
  t.page.start();
  t.hello();
  assert.equal(t.server.sent[0][1], SecretKind.link);
  t.server.end(Close.wrongCode);
  assert.equal(t.phase(), 'code');
  assert.equal(t.events.at(-1)[1].reason, 'staleLink');
  t.page.submitCode('1234');
  t.hello();
  assert.equal(t.server.sent[0][1], SecretKind.code);

  // The page finds the proof wrong itself: the same words, and the page closes with the code.
  const u = makePage();
  u.page.setLinkSecret(new Uint8Array(16).fill(7));
  u.page.start();
  u.hello();
  u.server.deliver(Uint8Array.of(3));
  u.server.deliver(Uint8Array.of(5, 1));
  assert.equal(u.sockets[0].closedWith, Close.wrongCode);
  assert.equal(u.phase(), 'code');
  assert.equal(u.events.at(-1)[1].reason, 'staleLink');
  assert.equal(u.timers.length, 0);
});

test('each close is handled as the protocol says', () => {
  const cases = [
    // after a close of a paired page: its phase, whether it keeps its key, when it tries again
    // (null: not by itself), what it says, whether it connects at once to pair anew
    { code: Close.goingAway, phase: 'waiting', kept: true, retry: 1000 },
    { code: 1006, phase: 'waiting', kept: true, retry: 1000 },
    { code: Close.frameRefused, phase: 'waiting', kept: true, retry: 1000 },
    { code: Close.timeout, phase: 'waiting', kept: true, retry: 1000 },
    { code: Close.notAuthenticated, phase: 'waiting', kept: true, retry: 1000, reason: 'notAuthenticated' },
    { code: Close.otherPhoneConnected, phase: 'waiting', kept: true, retry: 10000, reason: 'anotherPhone' },
    { code: Close.replaced, phase: 'replaced', kept: true, retry: null },
    { code: Close.forgotten, phase: 'connecting', kept: false, reconnected: true },
    { code: Close.unknownDevice, phase: 'connecting', kept: false, reconnected: true },
  ];
  for (const c of cases) {
    const t = makePage();
    t.pair();
    const before = t.sockets.length;
    t.server.end(c.code);
    const label = `close ${c.code}`;
    assert.equal(t.phase(), c.phase, label);
    assert.equal(t.page.paired, c.kept, label);
    const last = t.events.filter(([n]) => n === 'state').at(-1)[1];
    if (c.retry === null) assert.equal(t.timers.length, 0, label);
    else if (c.retry !== undefined) assert.equal(last.retryIn, c.retry, label);
    if (c.reason) assert.equal(last.reason, c.reason, label);
    if (c.reconnected) {
      assert.equal(t.sockets.length, before + 1, label);
      t.hello();
      assert.equal(t.phase(), 'code', label);
      assert.equal(t.events.at(-1)[1].reason, c.code === Close.forgotten ? 'forgotten' : 'unknownDevice', label);
    }
  }
});

test('closes during a pairing ask for the code again, or say that pairing is locked', () => {
  const cases = [
    [Close.wrongCode, 'code', 'wrongCode'],
    [Close.secretRefreshed, 'code', 'refreshed'],
    [Close.internalError, 'code', 'notSaved'],
    [Close.pairingLocked, 'locked', undefined],
  ];
  for (const [code, phase, reason] of cases) {
    const t = makePage();
    t.page.start();
    t.hello();
    t.page.submitCode('0427');
    t.server.end(code);
    assert.equal(t.phase(), phase, `close ${code}`);
    assert.equal(t.events.at(-1)[1].reason, reason, `close ${code}`);
    assert.equal(t.timers.length, 0, `close ${code}: no reconnection by itself`);
    assert.equal(t.page.paired, false);
  }
  // A hello that says pairing is locked shows it before any code is asked for.
  const t = makePage();
  t.page.start();
  t.hello({ locked: true });
  assert.equal(t.phase(), 'locked');
  t.server.end(Close.timeout);
  assert.equal(t.phase(), 'locked');
});

test('texts wait for the connection, go out in order, and leave the outbox with their receipt', () => {
  const t = makePage();
  t.pair();
  t.server.end(Close.goingAway);
  const a = t.page.send('transcript', 'first');
  const b = t.page.send('key', 'enter');
  assert.equal(t.page.pendingItems.length, 2);
  t.advance(1000);
  t.hello();
  t.finish();
  assert.deepEqual(t.packets().map((p) => [p.id, p.kind, p.text]), [[a, 'transcript', 'first'], [b, 'key', 'enter']]);
  // Never sent before: no resend flag.
  assert.deepEqual(t.events.filter(([n]) => n === 'sent').map(([, d]) => d.resent), [false, false]);
  t.receipt(a);
  t.receipt(b.toLowerCase(), 'failed', false);
  assert.equal(t.page.pendingItems.length, 0);
  assert.deepEqual(t.events.filter(([n]) => n === 'receipt').map(([, d]) => [d.id, d.success]), [[a, true], [b, false]]);
});

test('a text whose receipt was lost goes out again with its id, marked as sent again', () => {
  const t = makePage();
  t.pair();
  const id = t.page.send('transcript', 'lost receipt');
  assert.equal(t.packets().length, 1);
  t.server.end(1006);
  t.advance(1000);
  t.hello();
  t.finish();
  const resent = t.packets();
  assert.deepEqual(resent.map((p) => p.id), [id]);
  assert.equal(t.events.filter(([n]) => n === 'sent').at(-1)[1].resent, true);
});

test('texts still owed a receipt survive a reload of the page', async () => {
  const t = makePage();
  t.pair();
  const id = t.page.send('transcript', 'kept');
  // On its way to the computer: stored once its receipt is late, or when the page is left.
  t.page.stop();
  const reloaded = makePage({ memory: t.memory });
  assert.deepEqual(reloaded.page.pendingItems.map((i) => i.id), [id]);
  reloaded.page.start();
  reloaded.hello();
  reloaded.finish();
  assert.deepEqual(reloaded.packets().map((p) => p.text), ['kept']);
});

test('the outbox is stored at once while only the page holds a text, else when its receipt is late', async () => {
  const stored = (t) => (JSON.parse(t.memory.getItem('quillcast.outbox')) ?? []).map((i) => i.text);
  const writes = (t) => t.memory.writes.filter((k) => k === 'quillcast.outbox').length;
  const cases = [
    // name, what happens, texts stored afterwards, outbox writes
    ['answered at once: never written', async (t) => {
      const id = t.page.send('transcript', 'quick');
      await Promise.resolve();
      t.receipt(id);
      t.advance(10000);
    }, [], 0],
    ['on its way, no receipt yet: written after a moment', async (t) => {
      t.page.send('transcript', 'slow');
      await Promise.resolve();
      t.advance(499);
      assert.equal(writes(t), 0);
      t.advance(1);
    }, ['slow'], 1],
    ['on its way, the page left: written at once', async (t) => {
      t.page.send('transcript', 'left');
      t.page.flush();
    }, ['left'], 1],
    ['answered late: written, then taken out a moment after its receipt', async (t) => {
      const id = t.page.send('transcript', 'late');
      t.advance(500);
      t.receipt(id);
      assert.deepEqual(stored(t), ['late']);
      t.advance(500);
    }, [], 2],
    ['sent while offline: written at the end of the task', async (t) => {
      t.server.end(Close.goingAway);
      t.page.send('transcript', 'offline a');
      t.page.send('transcript', 'offline b');
      await Promise.resolve();
    }, ['offline a', 'offline b'], 1],
    ['beyond the texts in flight: written at the end of the task', async (t) => {
      for (let i = 0; i < 17; i++) t.page.send('transcript', `burst ${i}`);
      await Promise.resolve();
    }, Array.from({ length: 17 }, (_, i) => `burst ${i}`), 1],
  ];
  for (const [name, act, texts, count] of cases) {
    const memory = new Memory();
    memory.writes = [];
    const setItem = memory.setItem.bind(memory);
    memory.setItem = (k, v) => {
      memory.writes.push(k);
      setItem(k, v);
    };
    const t = makePage({ memory });
    t.pair();
    memory.writes.length = 0;
    await act(t);
    assert.deepEqual(stored(t), texts, name);
    assert.equal(writes(t), count, name);
  }
});

test('a receipt that does not come in time ends the connection; the text goes out again', () => {
  const t = makePage();
  t.pair();
  const first = t.server;
  t.page.send('transcript', 'slow');
  t.advance(14999);
  assert.equal(first.closedWith, null);
  t.advance(1);
  assert.equal(first.closedWith, 1000);
  assert.equal(t.phase(), 'waiting');
  t.advance(1000);
  t.hello();
  t.finish();
  assert.equal(t.packets().length, 1);
});

test('reconnection backs off, and starts again from the first step once connected', () => {
  const t = makePage();
  t.pair();
  const waits = [];
  for (let i = 0; i < 4; i++) {
    t.server.end(1006);
    waits.push(t.events.at(-1)[1].retryIn);
    t.advance(waits.at(-1));
  }
  assert.deepEqual(waits, [1000, 2000, 4000, 4000]);
  t.hello();
  t.finish();
  t.server.end(1006);
  assert.equal(t.events.at(-1)[1].retryIn, 1000);
});

test('another receiver at the same address is paired anew; a ready for another receiver is refused', () => {
  const t = makePage();
  t.pair();
  t.server.end(1006);
  t.advance(1000);
  t.hello({ receiver: '11111111-2222-4333-8444-555555555555' });
  assert.equal(t.page.paired, false);
  assert.equal(t.phase(), 'code');
  assert.equal(t.events.at(-1)[1].reason, 'otherComputer');

  const u = makePage();
  u.page.start();
  u.hello();
  u.page.submitCode('0427');
  u.finish({ key, receiver: '11111111-2222-4333-8444-555555555555' });
  assert.equal(u.page.paired, false);
  assert.equal(u.sockets[0].closedWith, Close.badMessage);
});
