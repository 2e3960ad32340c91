// The primitives of the phone page's protocol (docs/protocol.md, "The phone page"), composed from
// the @noble libraries: CPace on ristretto255 with SHA-512, HKDF-SHA-256, ChaCha20-Poly1305.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { equalBytes } from '@noble/ciphers/utils.js';
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { bytesToNumberLE } from '@noble/curves/utils.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { concatBytes, randomBytes } from '@noble/hashes/utils.js';

export { concatBytes, randomBytes, sha256, sha512 };

const Point = ristretto255.Point;
const encoder = new TextEncoder();

export const ascii = (text) => encoder.encode(text);

// The length-value encodings: LEB128 length, then the bytes.
export function prependLen(data) {
  const length = [];
  let n = data.length;
  do {
    const low = n & 0x7f;
    n = Math.floor(n / 128);
    length.push(n ? low | 0x80 : low);
  } while (n);
  return concatBytes(Uint8Array.from(length), data);
}

export const lvCat = (...parts) => concatBytes(...parts.map(prependLen));

export function generatorString(dsi, prs, ci, sid, blockSize) {
  const used = 1 + prependLen(prs).length + prependLen(dsi).length;
  return lvCat(dsi, prs, new Uint8Array(Math.max(0, blockSize - used)), ci, sid);
}

const dsi = ascii('CPaceRistretto255');

// The generator for a password-related string, channel identifier and session id.
export function cpaceGenerator(prs, ci, sid) {
  return ristretto255_hasher.deriveToCurve(sha512(generatorString(dsi, prs, ci, sid, 128)));
}

function scalarOf(bytes) {
  const n = Point.Fn.create(bytesToNumberLE(bytes));
  if (n === 0n) throw new Error('zero scalar');
  return n;
}

// A scalar uniform in 1 .. group order - 1, 32 bytes little-endian.
export function randomScalar() {
  for (;;) {
    const n = Point.Fn.create(bytesToNumberLE(randomBytes(64)));
    if (n !== 0n) return Point.Fn.toBytes(n);
  }
}

// scalar · point, encoded; null when point is no canonical encoding or the product is the
// identity element.
export function scalarMult(scalar, point) {
  let decoded;
  try {
    decoded = point instanceof Point ? point : Point.fromBytes(point);
  } catch {
    return null;
  }
  const product = decoded.multiply(scalarOf(scalar));
  return product.is0() ? null : product.toBytes();
}

// The intermediate session key of the initiator-responder setting (64 bytes).
export function cpaceIsk(sid, k, ya, ada, yb, adb) {
  return sha512(concatBytes(lvCat(ascii('CPaceRistretto255_ISK'), sid, k), lvCat(ya, ada), lvCat(yb, adb)));
}

// HKDF-SHA-256 with an empty salt and info = label || transcriptHash; 32 bytes.
export function derive(ikm, label, transcriptHash) {
  return hkdf(sha256, ikm, undefined, concatBytes(ascii(label), transcriptHash), 32);
}

// Constant-time comparison; false for different lengths.
export const equal = (a, b) => a.length === b.length && equalBytes(a, b);

// One party of a CPace run.
export class Cpace {
  // scalar: omitted for a fresh random one (tests pass the vectors' scalars).
  constructor(prs, ci, sid, scalar = randomScalar()) {
    this.sid = sid;
    this.scalar = scalar;
    this.share = scalarMult(scalar, cpaceGenerator(prs, ci, sid));
  }

  // The ISK from the peer's share, or null when that share is invalid or gives the identity.
  finish(initiator, peerShare, ownAd, peerAd) {
    const k = this.share && scalarMult(this.scalar, peerShare);
    if (!k) return null;
    return initiator
      ? cpaceIsk(this.sid, k, this.share, ownAd, peerShare, peerAd)
      : cpaceIsk(this.sid, k, peerShare, peerAd, this.share, ownAd);
  }
}

// The transcript of one handshake: the channel identifier, then every message, each with its
// length in front.
export class Transcript {
  constructor(ci) {
    this.parts = [prependLen(ci)];
  }
  add(message) {
    this.parts.push(prependLen(message));
  }
  hash() {
    return sha256(concatBytes(...this.parts));
  }
}

export const tagLength = 16;
export const maximumPlaintextLength = 96001;
export const maximumFrameLength = maximumPlaintextLength + tagLength;

function nonce(counter) {
  const out = new Uint8Array(12);
  new DataView(out.buffer).setBigUint64(4, BigInt(counter), false);
  return out;
}

// One frame under a key and counter, and its opening (null when it does not open).
export function sealAt(key, counter, plaintext) {
  if (plaintext.length > maximumPlaintextLength) return null;
  return chacha20poly1305(key, nonce(counter)).encrypt(plaintext);
}

export function openAt(key, counter, frame) {
  if (frame.length < tagLength || frame.length > maximumFrameLength) return null;
  try {
    return chacha20poly1305(key, nonce(counter)).decrypt(frame);
  } catch {
    return null;
  }
}

// Authenticated encryption of one connection's frames, one key and one counter per direction.
// A frame that does not open under the next counter is refused, and nothing opens after that.
export class FrameProtector {
  constructor(sendKey, receiveKey) {
    this.sendKey = sendKey;
    this.receiveKey = receiveKey;
    this.sent = 0n;
    this.received = 0n;
    this.refused = false;
  }

  seal(plaintext) {
    const frame = sealAt(this.sendKey, this.sent, plaintext);
    if (frame) this.sent += 1n;
    return frame;
  }

  open(frame) {
    const plaintext = this.refused ? null : openAt(this.receiveKey, this.received, frame);
    if (!plaintext) {
      this.refused = true;
      return null;
    }
    this.received += 1n;
    return plaintext;
  }
}
