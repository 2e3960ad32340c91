// A stand-in for the receiver's side of the phone page, for trying the page's behaviour on
// closes and failures that a real receiver gives only rarely (a key store that cannot save,
// another phone, a refreshed secret). It serves the built page and speaks the page's protocol,
// composed from the page's own protocol modules. Not a receiver: it types nothing.
//   node mock-receiver.mjs --page DIR [--port N] [--code 0427] [--name desk]
// Prints one JSON line per event; reads commands as JSON lines on stdin.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join } from 'node:path';
import { createInterface } from 'node:readline';

import { WebSocketServer } from 'ws';

import { Cpace, FrameProtector, Transcript, concatBytes, derive, equal } from '../../web/src/crypto.js';
import { Close, Message, channelIdentifier, packetPlaintext, readPlaintext, uuidBytes, uuidText } from '../../web/src/handshake.js';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
const pageDir = args.page;
const state = {
  receiver: uuidText(randomBytes(16)),
  name: args.name ?? 'desk',
  code: args.code ?? '0427',
  link: randomBytes(16),
  attempts: 0,
  devices: new Map(), // device id -> { key, name }
  connected: null, // { device, socket }
  receipt: null, // { text, success } for the next packets, else a typed receipt
  silent: false, // no receipts at all (a receiver that hangs)
  saveFails: false,
  down: false, // the receiver is away: connections are refused
};

const emit = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
const csp =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const http = createServer((req, res) => {
  const path = req.url.split('?')[0] === '/' ? '/index.html' : req.url.split('?')[0];
  if (!/^\/[a-z0-9.-]+$/i.test(path)) {
    res.writeHead(404).end();
    return;
  }
  try {
    const body = readFileSync(join(pageDir, path));
    res.writeHead(200, { 'Content-Type': types[extname(path)] || 'application/octet-stream', 'Content-Security-Policy': csp, 'Cache-Control': 'no-cache' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});

const wss = new WebSocketServer({
  server: http,
  path: '/ws',
  maxPayload: 96017,
  verifyClient: (info, done) => (state.down ? done(false, 503) : done(true)),
});

wss.on('connection', (socket, request) => {
  const origin = request.headers.origin ?? '';
  const nonceR = randomBytes(16);
  const flags = state.attempts >= 5 ? 1 : 0;
  const hello = concatBytes(Uint8Array.of(Message.hello, 1, flags), nonceR, uuidBytes(state.receiver), new TextEncoder().encode(state.name));
  const transcript = new Transcript(channelIdentifier(state.receiver, origin));
  transcript.add(hello);
  const session = { step: 'first', socket, secret: null, protector: null, device: null, kind: null };
  const close = (code) => {
    emit({ event: 'close', code });
    socket.close(code);
  };
  socket.send(hello);
  socket.on('message', (data, isBinary) => {
    if (!isBinary) return close(Close.badMessage);
    const m = new Uint8Array(data);
    if (session.step === 'first' && m[0] === Message.pair && m.length === 51) {
      if (state.attempts >= 5) return close(Close.pairingLocked);
      const kind = m[2];
      const prs = kind === 1 ? concatBytes(Uint8Array.of(1), state.link) : concatBytes(Uint8Array.of(2), new TextEncoder().encode(state.code));
      const sid = concatBytes(nonceR, m.subarray(3, 19));
      const cpace = new Cpace(prs, channelIdentifier(state.receiver, origin), sid);
      const isk = cpace.finish(false, m.subarray(19), Uint8Array.of(1), m.subarray(1, 3));
      if (!isk) return close(Close.badMessage);
      state.attempts += 1;
      transcript.add(m);
      const share = concatBytes(Uint8Array.of(Message.share), cpace.share);
      transcript.add(share);
      const proof = concatBytes(Uint8Array.of(Message.receiverProof), derive(isk, 'quillcast-page/1 pair receiver proof', transcript.hash()));
      transcript.add(proof);
      socket.send(share);
      socket.send(proof);
      session.secret = isk;
      session.kind = 'pair';
      session.step = 'proof';
      emit({ event: 'pair', kind, attempts: state.attempts });
      return;
    }
    if (session.step === 'first' && m[0] === Message.auth && m.length === 34) {
      const device = uuidText(m.subarray(2, 18));
      const known = state.devices.get(device);
      if (!known) return close(Close.unknownDevice);
      transcript.add(m);
      const proof = concatBytes(Uint8Array.of(Message.receiverProof), derive(known.key, 'quillcast-page/1 auth receiver proof', transcript.hash()));
      transcript.add(proof);
      socket.send(proof);
      session.secret = known.key;
      session.device = device;
      session.kind = 'auth';
      session.step = 'proof';
      return;
    }
    if (session.step === 'proof' && m[0] === Message.pageProof && m.length === 33) {
      const label = session.kind === 'pair' ? 'quillcast-page/1 pair page proof' : 'quillcast-page/1 auth page proof';
      if (!equal(derive(session.secret, label, transcript.hash()), m.subarray(1))) return close(session.kind === 'pair' ? Close.wrongCode : Close.notAuthenticated);
      transcript.add(m);
      const hash = transcript.hash();
      session.protector = new FrameProtector(derive(session.secret, 'quillcast-page/1 receiver to page', hash), derive(session.secret, 'quillcast-page/1 page to receiver', hash));
      const ready = { receiver: state.receiver, name: state.name, version: '0.1.0 (mock)' };
      if (session.kind === 'pair') {
        if (state.saveFails) return close(Close.internalError);
        state.attempts -= 1;
        const key = randomBytes(32);
        session.device = uuidText(randomBytes(16));
        state.devices.set(session.device, { key, name: 'Chromium · Linux' });
        state.link = randomBytes(16);
        Object.assign(ready, { device: session.device, deviceName: 'Chromium · Linux', key: Buffer.from(key).toString('base64') });
        emit({ event: 'paired', device: session.device, link: b64url(state.link) });
      } else {
        Object.assign(ready, { device: session.device, deviceName: state.devices.get(session.device).name });
      }
      session.step = 'open';
      socket.send(session.protector.seal(concatBytes(Uint8Array.of(2), new TextEncoder().encode(JSON.stringify(ready)))));
      if (state.connected && state.connected.device !== session.device) {
        return close(Close.otherPhoneConnected);
      }
      if (state.connected) {
        state.connected.socket.close(Close.replaced);
        emit({ event: 'close', code: Close.replaced });
      }
      state.connected = session;
      emit({ event: 'connected', device: session.device });
      return;
    }
    if (session.step === 'open') {
      const plain = session.protector.open(m);
      if (!plain) return close(Close.frameRefused);
      const read = readPlaintext(plain);
      if (read?.type !== 'packet') return close(Close.badMessage);
      const { packet } = read;
      emit({ event: 'packet', kind: packet.kind, id: packet.id, text: packet.text });
      if (state.silent) return;
      const answer = state.receipt ?? { text: packet.kind === 'key' ? `已向 Mock 发出${packet.text}键` : '已向 Mock 发出粘贴；请确认文字已出现在光标处', success: true };
      socket.send(session.protector.seal(packetPlaintext({ version: 1, kind: 'receipt', id: packet.id, text: answer.text, success: answer.success })));
      return;
    }
    close(Close.badMessage);
  });
  socket.on('close', () => {
    if (state.connected === session) state.connected = null;
  });
});

createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    return emit({ event: 'error', text: 'not JSON' });
  }
  switch (command.do) {
    case 'set':
      Object.assign(state, command.state);
      break;
    case 'close':
      state.connected?.socket.close(command.code);
      break;
    case 'forget':
      state.devices.delete(command.device);
      if (state.connected?.device === command.device) state.connected.socket.close(Close.forgotten);
      break;
    case 'down':
      state.down = true;
      for (const client of wss.clients) client.close(Close.goingAway);
      break;
    case 'up':
      state.down = false;
      break;
    case 'refresh':
      state.attempts = 0;
      state.link = randomBytes(16);
      break;
    default:
      return emit({ event: 'error', text: `unknown command ${command.do}` });
  }
  emit({ event: 'done', do: command.do });
});

http.listen(Number(args.port ?? 0), '127.0.0.1', () => {
  const { port } = http.address();
  emit({ event: 'listening', port, url: `http://127.0.0.1:${port}/`, link: `http://127.0.0.1:${port}/#pair=${b64url(state.link)}`, code: state.code });
});
