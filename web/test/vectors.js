// The page's cryptography against the shared vector files (web/vectors/): the CPace draft's
// published vectors for ristretto255 and the protocol's own. Plain ES module with no Node
// imports, so that the same checks run under `node --test` and in a browser:
//   for (const [name, run] of vectorChecks(draft, own)) run();   // each throws on a failure
import {
  Cpace,
  FrameProtector,
  cpaceGenerator,
  derive,
  generatorString,
  lvCat,
  openAt,
  prependLen,
  scalarMult,
  sealAt,
  sha512,
  ascii,
} from '../src/crypto.js';
import { Close, PageHandshake, linkSecretFromFragment, readPlaintext, uuidBytes, uuidText } from '../src/handshake.js';

const fromHex = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (b) => parseInt(b, 16));
const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

function same(actual, expected, what) {
  const a = actual instanceof Uint8Array ? toHex(actual) : String(actual);
  const e = expected instanceof Uint8Array ? toHex(expected) : String(expected);
  if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
}

function ok(condition, what) {
  if (!condition) throw new Error(what);
}

const utf8 = (text) => new TextEncoder().encode(text);

// Plays the page through a session of the vectors and checks every byte it sends and reads.
function playPage(s, { pairing }) {
  const m = s.messages.map((message) => fromHex(message.bytes));
  const page = new PageHandshake(s.origin);
  ok(page.readHello(m[0]), 'hello read');
  same(page.receiver, s.receiver, 'receiver identity');
  same(page.name, s.name, 'computer name');
  if (pairing) {
    same(page.pair(s.kind, fromHex(s.pageSecret), fromHex(s.nonceP), fromHex(s.ya)), m[1], 'pair message');
    ok(page.readShare(m[2]), 'share read');
    return { page, m, proof: page.readReceiverProof(m[3]), pageProof: m[4] };
  }
  same(page.auth(s.device, fromHex(s.pageKey), fromHex(s.nonceP)), m[1], 'auth message');
  return { page, m, proof: page.readReceiverProof(m[2]), pageProof: m[3] };
}

// The frames of the vectors, sealed by the page and opened from the receiver, in order.
function playFrames(s, page) {
  const receiver = new FrameProtector(fromHex(s.receiverToPage), fromHex(s.pageToReceiver));
  same(page.protector.sendKey, fromHex(s.pageToReceiver), 'page to receiver key');
  same(page.protector.receiveKey, fromHex(s.receiverToPage), 'receiver to page key');
  for (const f of s.frames) {
    const [sender, reader] = f.from === 'page' ? [page.protector, receiver] : [receiver, page.protector];
    const frame = sender.seal(fromHex(f.plaintext));
    same(frame, fromHex(f.frame), `frame ${f.from} ${f.counter}`);
    same(reader.open(frame), fromHex(f.plaintext), `opened frame ${f.from} ${f.counter}`);
  }
}

export function vectorChecks(draft, own) {
  const v = draft.cpace;
  return [
    ['draft: prepend_len and lv_cat', () => {
      for (const c of draft.prependLen) same(prependLen(fromHex(c.data)), fromHex(c.out), 'prepend_len');
      same(lvCat(...draft.lvCat.parts.map(fromHex)), fromHex(draft.lvCat.out), 'lv_cat');
    }],
    ['draft: generator', () => {
      const gs = generatorString(ascii('CPaceRistretto255'), fromHex(v.PRS), fromHex(v.CI), fromHex(v.sid), 128);
      same(gs, fromHex(v.generatorString), 'generator string');
      same(sha512(gs), fromHex(v.generatorHash), 'generator hash');
      same(cpaceGenerator(fromHex(v.PRS), fromHex(v.CI), fromHex(v.sid)).toBytes(), fromHex(v.g), 'generator');
    }],
    ['draft: shares, K and ISK', () => {
      const a = new Cpace(fromHex(v.PRS), fromHex(v.CI), fromHex(v.sid), fromHex(v.ya));
      const b = new Cpace(fromHex(v.PRS), fromHex(v.CI), fromHex(v.sid), fromHex(v.yb));
      same(a.share, fromHex(v.Ya), 'Ya');
      same(b.share, fromHex(v.Yb), 'Yb');
      same(scalarMult(fromHex(v.ya), b.share), fromHex(v.K), 'K at A');
      same(scalarMult(fromHex(v.yb), a.share), fromHex(v.K), 'K at B');
      same(a.finish(true, b.share, fromHex(v.ADa), fromHex(v.ADb)), fromHex(v.ISK_IR), 'ISK at A');
      same(b.finish(false, a.share, fromHex(v.ADb), fromHex(v.ADa)), fromHex(v.ISK_IR), 'ISK at B');
    }],
    ['draft: scalar_mult and invalid points', () => {
      const { s, X, out } = draft.scalarMult;
      same(scalarMult(fromHex(s), fromHex(X)), fromHex(out), 'scalar_mult');
      const a = new Cpace(fromHex(v.PRS), fromHex(v.CI), fromHex(v.sid), fromHex(v.ya));
      for (const point of draft.invalidPoints) {
        ok(scalarMult(fromHex(s), fromHex(point)) === null, `invalid point ${point} refused`);
        ok(a.finish(true, fromHex(point), utf8('ADa'), utf8('ADb')) === null, 'CPace aborts');
      }
      ok(a.finish(true, fromHex(v.Yb).subarray(0, 31), utf8('ADa'), utf8('ADb')) === null, 'short share');
    }],
    ['own: key derivation', () => {
      for (const d of own.derive)
        same(derive(fromHex(d.ikm), d.label, fromHex(d.transcriptHash)), fromHex(d.out), `derive ${d.label}`);
    }],
    ['own: frames', () => {
      for (const f of own.frames) {
        const key = fromHex(f.key);
        same(sealAt(key, BigInt(f.counter), fromHex(f.plaintext)), fromHex(f.frame), `seal at ${f.counter}`);
        same(openAt(key, BigInt(f.counter), fromHex(f.frame)), fromHex(f.plaintext), `open at ${f.counter}`);
        ok(openAt(key, BigInt(f.counter) + 1n, fromHex(f.frame)) === null, 'other counter refused');
      }
    }],
    ...['pairingCode', 'pairingLink'].map((name) => [`own: ${name}`, () => {
      const s = own[name];
      const { page, proof, pageProof } = playPage(s, { pairing: true });
      same(proof, pageProof, 'page proof');
      playFrames(s, page);
      const ready = readPlaintext(fromHex(s.frames[0].plaintext));
      ok(ready && ready.type === 'ready', 'ready read');
      same(ready.ready.receiver, s.receiver, 'ready receiver');
      same(ready.ready.key.length, 32, 'device key length');
      same(ready.ready.deviceName, 'Safari · iPhone', 'device name');
      const receipt = readPlaintext(fromHex(s.frames[2].plaintext));
      same(receipt.packet.kind, 'receipt', 'receipt read');
    }]),
    ['frames: a refused frame ends the connection', () => {
      const s = own.returning;
      const page = new FrameProtector(fromHex(s.pageToReceiver), fromHex(s.receiverToPage));
      const receiver = new FrameProtector(fromHex(s.receiverToPage), fromHex(s.pageToReceiver));
      const first = page.seal(utf8('\x01{}'));
      const second = page.seal(utf8('\x01[]'));
      ok(receiver.open(first), 'first frame opens');
      ok(receiver.open(first) === null, 'replay refused');
      ok(receiver.refused, 'refused');
      ok(receiver.open(second) === null, 'nothing opens after a refusal');
      const fresh = new FrameProtector(fromHex(s.receiverToPage), fromHex(s.pageToReceiver));
      const mine = fresh.seal(utf8('\x01{}'));
      ok(fresh.open(mine) === null, 'own frame sent back refused');
      ok(page.seal(new Uint8Array(96002)) === null, 'plaintext over the limit not sealed');
      ok(page.seal(new Uint8Array(96001)).length === 96017, 'largest plaintext sealed');
    }],
    ['the QR fragment and UUIDs', () => {
      const secret = fromHex(own.pairingLink.secret);
      const url = btoa(String.fromCharCode(...secret)).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
      same(url.length, 22, 'fragment length');
      same(linkSecretFromFragment(`#pair=${url}`), secret, 'link secret');
      for (const bad of ['', `#pair=${url}=`, `#pair=${url.slice(1)}`, `#pair=${url.slice(1)}+`, `#other=${url}`])
        ok(linkSecretFromFragment(bad) === null, `fragment ${bad} refused`);
      const id = own.returning.device;
      same(uuidText(uuidBytes(id.toLowerCase())), id, 'UUID round trip');
      ok(uuidBytes(`{${id}}`) === null && uuidBytes(id.replaceAll('-', '')) === null, 'other UUID forms refused');
    }],
    ['own: wrong code fails the receiver proof', () => {
      const s = own.pairingWrongCode;
      const { page, proof, pageProof } = playPage(s, { pairing: true });
      ok(proof === null, 'receiver proof refused');
      same(page.failure, Close.wrongCode, 'close code');
      same(page.pageProof, pageProof, 'the proof a dishonest page would send');
      ok(page.protector === null, 'no keys');
    }],
    ['own: returning', () => {
      const s = own.returning;
      const { page, proof, pageProof } = playPage(s, { pairing: false });
      ok(page.pairingLocked, 'locked flag read');
      same(proof, pageProof, 'page proof');
      playFrames(s, page);
      ok(!('key' in readPlaintext(fromHex(s.frames[0].plaintext)).ready), 'no key when returning');
    }],
    ['own: returning with a wrong key', () => {
      const { page, proof } = playPage(own.returningWrongKey, { pairing: false });
      ok(proof === null, 'receiver proof refused');
      same(page.failure, Close.notAuthenticated, 'close code');
    }],
  ];
}
