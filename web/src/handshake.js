// The page's side of the phone page's handshake, message by message, and the plaintexts of the
// protected frames (docs/protocol.md, "The phone page").
import {
  Cpace,
  FrameProtector,
  Transcript,
  ascii,
  concatBytes,
  derive,
  equal,
  lvCat,
  randomBytes,
} from './crypto.js';

export const version = 0x01;

export const Message = Object.freeze({
  hello: 0x01,
  pair: 0x02,
  share: 0x03,
  auth: 0x04,
  receiverProof: 0x05,
  pageProof: 0x06,
});

export const SecretKind = Object.freeze({ link: 0x01, code: 0x02 });

export const Plaintext = Object.freeze({ packet: 0x01, ready: 0x02 });

// WebSocket close codes.
export const Close = Object.freeze({
  normal: 1000,
  goingAway: 1001,
  tooBig: 1009,
  internalError: 1011,
  badMessage: 4000,
  pairingLocked: 4001,
  wrongCode: 4002,
  unknownDevice: 4003,
  notAuthenticated: 4004,
  frameRefused: 4005,
  otherPhoneConnected: 4006,
  forgotten: 4007,
  timeout: 4008,
  replaced: 4009,
  secretRefreshed: 4010,
});

const Labels = Object.freeze({
  pairReceiverProof: 'quillcast-page/1 pair receiver proof',
  pairPageProof: 'quillcast-page/1 pair page proof',
  authReceiverProof: 'quillcast-page/1 auth receiver proof',
  authPageProof: 'quillcast-page/1 auth page proof',
  pageToReceiver: 'quillcast-page/1 page to receiver',
  receiverToPage: 'quillcast-page/1 receiver to page',
});

const nonceLength = 16;
const helloMinimumLength = 35;
const maximumNameLength = 255;

const decoder = new TextDecoder('utf-8', { fatal: false });
const encoder = new TextEncoder();

// UUIDs: 16 bytes on the wire, 36 upper-case characters in texts.
export function uuidText(bytes) {
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function uuidBytes(text) {
  if (!/^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(text)) return null;
  const hex = text.replaceAll('-', '');
  return Uint8Array.from({ length: 16 }, (_, i) => parseInt(hex.slice(2 * i, 2 * i + 2), 16));
}

export const channelIdentifier = (receiverText, origin) => lvCat(ascii(receiverText), ascii(origin));

// The password-related string of a page secret: its kind, then its bytes (the link secret's
// 16 bytes, or the code's four ASCII digits).
export const passwordString = (kind, secret) => concatBytes(Uint8Array.of(kind), secret);

// The link secret of the QR address's fragment ("#pair=" and 22 base64url characters), or null.
export function linkSecretFromFragment(hash) {
  const match = /^#pair=([A-Za-z0-9_-]{22})$/.exec(hash);
  if (!match) return null;
  const binary = atob(match[1].replaceAll('-', '+').replaceAll('_', '/') + '==');
  return binary.length === 16 ? Uint8Array.from(binary, (c) => c.charCodeAt(0)) : null;
}

// Pairing:    readHello -> pair(kind, secret) -> readShare -> readReceiverProof [send its result]
// Returning:  readHello -> auth(device, key) -> readReceiverProof [send its result]
// Each step answers false or null when it fails; `failure` then holds the close code.
export class PageHandshake {
  constructor(origin) {
    this.origin = origin;
    this.state = 'start';
    this.failure = Close.badMessage;
    this.pageProof = null;
    this.protector = null;
  }

  fail(code) {
    this.state = 'failed';
    this.failure = code;
    this.secret = null;
    this.cpace = null;
    return false;
  }

  readHello(bytes) {
    if (this.state !== 'start' || bytes.length < helloMinimumLength ||
        bytes.length > helloMinimumLength + maximumNameLength ||
        bytes[0] !== Message.hello || bytes[1] !== version)
      return this.fail(Close.badMessage);
    this.hello = bytes.slice();
    this.pairingLocked = (bytes[2] & 0x01) !== 0;
    this.receiver = uuidText(bytes.subarray(19, 35));
    this.name = decoder.decode(bytes.subarray(helloMinimumLength));
    this.transcript = new Transcript(channelIdentifier(this.receiver, this.origin));
    this.transcript.add(this.hello);
    this.state = 'hello';
    return true;
  }

  // The pair message. nonce and scalar: omitted for fresh ones (vectors pass theirs).
  pair(kind, secret, nonce = randomBytes(nonceLength), scalar = undefined) {
    if (this.state !== 'hello') return this.fail(Close.badMessage) || null;
    const sid = concatBytes(this.hello.subarray(3, 19), nonce);
    const ci = channelIdentifier(this.receiver, this.origin);
    this.cpace = scalar ? new Cpace(passwordString(kind, secret), ci, sid, scalar)
                        : new Cpace(passwordString(kind, secret), ci, sid);
    if (!this.cpace.share) return this.fail(Close.internalError) || null;
    this.first = concatBytes(Uint8Array.of(Message.pair, version, kind), nonce, this.cpace.share);
    this.transcript.add(this.first);
    this.state = 'paired';
    return this.first;
  }

  auth(device, deviceKey, nonce = randomBytes(nonceLength)) {
    const id = uuidBytes(device);
    if (this.state !== 'hello' || !id || deviceKey.length !== 32) return this.fail(Close.badMessage) || null;
    this.secret = deviceKey;
    this.first = concatBytes(Uint8Array.of(Message.auth, version), id, nonce);
    this.transcript.add(this.first);
    this.state = 'authed';
    return this.first;
  }

  readShare(bytes) {
    if (this.state !== 'paired' || bytes.length !== 33 || bytes[0] !== Message.share)
      return this.fail(Close.badMessage);
    const isk = this.cpace.finish(true, bytes.subarray(1), this.first.subarray(1, 3), Uint8Array.of(version));
    this.cpace = null;
    if (!isk) return this.fail(Close.badMessage);
    this.secret = isk;
    this.transcript.add(bytes);
    this.state = 'shared';
    return true;
  }

  // The receiver proof: when right, the page proof to send (and `protector` is ready); when
  // wrong, null, and `failure` is wrongCode or notAuthenticated. `pageProof` holds the proof
  // for the transcript either way (a test sends it regardless, as a dishonest page would).
  readReceiverProof(bytes) {
    const pairing = this.state === 'shared';
    if ((this.state !== 'shared' && this.state !== 'authed') || bytes.length !== 33 ||
        bytes[0] !== Message.receiverProof)
      return this.fail(Close.badMessage) || null;
    const expected = derive(this.secret, pairing ? Labels.pairReceiverProof : Labels.authReceiverProof,
                            this.transcript.hash());
    this.transcript.add(bytes);
    this.pageProof = concatBytes(Uint8Array.of(Message.pageProof),
      derive(this.secret, pairing ? Labels.pairPageProof : Labels.authPageProof, this.transcript.hash()));
    if (!equal(expected, bytes.subarray(1)))
      return this.fail(pairing ? Close.wrongCode : Close.notAuthenticated) || null;
    this.transcript.add(this.pageProof);
    const hash = this.transcript.hash();
    this.protector = new FrameProtector(derive(this.secret, Labels.pageToReceiver, hash),
                                        derive(this.secret, Labels.receiverToPage, hash));
    this.secret = null;
    this.state = 'done';
    return this.pageProof;
  }
}

// The plaintext that carries one packet (an object with the five keys).
export const packetPlaintext = (packet) =>
  concatBytes(Uint8Array.of(Plaintext.packet), encoder.encode(JSON.stringify(packet)));

// A protected plaintext read: {type: 'packet', packet} or {type: 'ready', ready}, or null
// when it is neither (close badMessage). A ready's key is a Uint8Array of 32 bytes, if present.
export function readPlaintext(bytes) {
  if (bytes.length < 1 || (bytes[0] !== Plaintext.packet && bytes[0] !== Plaintext.ready)) return null;
  let value;
  try {
    value = JSON.parse(decoder.decode(bytes.subarray(1)));
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  if (bytes[0] === Plaintext.packet) return { type: 'packet', packet: value };
  for (const field of ['receiver', 'name', 'version', 'device', 'deviceName'])
    if (typeof value[field] !== 'string') return null;
  if (!uuidBytes(value.receiver) || !uuidBytes(value.device)) return null;
  const ready = { ...value, receiver: value.receiver.toUpperCase(), device: value.device.toUpperCase() };
  if ('key' in value) {
    if (typeof value.key !== 'string' || !/^[A-Za-z0-9+/]{43}=$/.test(value.key)) return null;
    ready.key = Uint8Array.from(atob(value.key), (c) => c.charCodeAt(0));
  }
  return { type: 'ready', ready };
}
