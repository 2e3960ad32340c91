#!/usr/bin/env python3
"""Writes page-protocol.json: the phone page protocol's own vectors.

A third implementation of the protocol's composition (transcript, key schedule, frames), kept
apart from the receiver's C++ and the page's JavaScript, which both must reproduce every byte.
The group operations come from libsodium through ctypes; HKDF and ChaCha20-Poly1305 from
python3-cryptography. Run it only to change the vectors: the tests never do.
"""
import ctypes
import hashlib
import json
import struct
import sys
import uuid
from pathlib import Path

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sodium = ctypes.CDLL("libsodium.so.23")
assert sodium.sodium_init() >= 0


def from_hash(h64):
    out = ctypes.create_string_buffer(32)
    sodium.crypto_core_ristretto255_from_hash(out, h64)
    return out.raw


def scalar_mult(scalar, point):
    out = ctypes.create_string_buffer(32)
    if sodium.crypto_scalarmult_ristretto255(out, scalar, point) != 0:
        return None
    return out.raw


def prepend_len(data):
    n, enc = len(data), b""
    while True:
        if n < 128:
            enc += bytes([n])
        else:
            enc += bytes([(n & 0x7F) | 0x80])
        n >>= 7
        if n == 0:
            return enc + data


def lv_cat(*parts):
    return b"".join(prepend_len(p) for p in parts)


def generator(prs, ci, sid):
    dsi = b"CPaceRistretto255"
    zpad = max(0, 128 - 1 - len(prepend_len(prs)) - len(prepend_len(dsi)))
    return from_hash(hashlib.sha512(lv_cat(dsi, prs, bytes(zpad), ci, sid)).digest())


def derive(ikm, label, th):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label + th).derive(ikm)


def nonce(counter):
    return bytes(4) + struct.pack(">Q", counter)


def seal(key, counter, plaintext):
    return ChaCha20Poly1305(key).encrypt(nonce(counter), plaintext, None)


LABELS = {
    "pairReceiver": b"quillcast-page/1 pair receiver proof",
    "pairPage": b"quillcast-page/1 pair page proof",
    "authReceiver": b"quillcast-page/1 auth receiver proof",
    "authPage": b"quillcast-page/1 auth page proof",
    "p2r": b"quillcast-page/1 page to receiver",
    "r2p": b"quillcast-page/1 receiver to page",
}


class Transcript:
    def __init__(self, ci):
        self.data = prepend_len(ci)

    def add(self, m):
        self.data += prepend_len(m)

    def hash(self):
        return hashlib.sha256(self.data).digest()


def hello(receiver, locked, nonce_r, name):
    return bytes([1, 1, 1 if locked else 0]) + nonce_r + uuid.UUID(receiver).bytes + name.encode()


def ci_of(receiver, origin):
    return lv_cat(str(uuid.UUID(receiver)).upper().encode(), origin.encode())


def ready(receiver, name, version, device, device_name, key=None):
    obj = {"receiver": receiver, "name": name, "version": version, "device": device,
           "deviceName": device_name}
    if key is not None:
        import base64
        obj["key"] = base64.b64encode(key).decode()
    return b"\x02" + json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()


def packet(kind, pid, text, success=False):
    obj = {"version": 1, "kind": kind, "id": pid, "text": text, "success": success}
    return b"\x01" + json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()


def traffic(session, p2r, r2p, plaintexts):
    counters = {"page": 0, "receiver": 0}
    frames = []
    for sender, plaintext in plaintexts:
        key = p2r if sender == "page" else r2p
        frames.append({"from": sender, "counter": counters[sender], "plaintext": plaintext.hex(),
                       "frame": seal(key, counters[sender], plaintext).hex()})
        counters[sender] += 1
    session["pageToReceiver"] = p2r.hex()
    session["receiverToPage"] = r2p.hex()
    session["frames"] = frames


def pairing(receiver, origin, name, nonce_r, nonce_p, kind, secret, page_secret, ya, yb, device,
            device_key):
    ci = ci_of(receiver, origin)
    sid = nonce_r + nonce_p
    t = Transcript(ci)
    m0 = hello(receiver, False, nonce_r, name)
    t.add(m0)
    ya_pub = scalar_mult(ya, generator(bytes([kind]) + page_secret, ci, sid))
    m1 = bytes([2, 1, kind]) + nonce_p + ya_pub
    t.add(m1)
    yb_pub = scalar_mult(yb, generator(bytes([kind]) + secret, ci, sid))
    k_r = scalar_mult(yb, ya_pub)
    ada, adb = bytes([1, kind]), bytes([1])
    isk_r = hashlib.sha512(lv_cat(b"CPaceRistretto255_ISK", sid, k_r) + lv_cat(ya_pub, ada) +
                           lv_cat(yb_pub, adb)).digest()
    k_p = scalar_mult(ya, yb_pub)
    isk_p = hashlib.sha512(lv_cat(b"CPaceRistretto255_ISK", sid, k_p) + lv_cat(ya_pub, ada) +
                           lv_cat(yb_pub, adb)).digest()
    m2 = b"\x03" + yb_pub
    t.add(m2)
    m3 = b"\x05" + derive(isk_r, LABELS["pairReceiver"], t.hash())
    t.add(m3)
    # The page's proof from the page's own key: what a page sends, right code or not.
    m4 = b"\x06" + derive(isk_p, LABELS["pairPage"], t.hash())
    t.add(m4)
    session = {
        "receiver": receiver, "origin": origin, "name": name, "nonceR": nonce_r.hex(),
        "nonceP": nonce_p.hex(), "kind": kind, "secret": secret.hex(),
        "pageSecret": page_secret.hex(), "ya": ya.hex(), "yb": yb.hex(), "ci": ci.hex(),
        "iskReceiver": isk_r.hex(), "iskPage": isk_p.hex(),
        "messages": [{"from": f, "bytes": m.hex()} for f, m in
                     [("receiver", m0), ("page", m1), ("receiver", m2), ("receiver", m3),
                      ("page", m4)]],
    }
    if isk_r == isk_p:
        th = t.hash()
        traffic(session, derive(isk_r, LABELS["p2r"], th), derive(isk_r, LABELS["r2p"], th), [
            ("receiver", ready(receiver, name, "0.1.0 (412)", device, "Safari · iPhone",
                               device_key)),
            ("page", packet("transcript", "1E2D3C4B-5A69-4788-9766-554433221100",
                            "  你好, world 🎤\nline 2 ")),
            ("receiver", packet("receipt", "1E2D3C4B-5A69-4788-9766-554433221100",
                                "已输入", True)),
            ("page", packet("key", "3D5A8C21-6B7E-4F90-A1B2-C3D4E5F60718", "enter")),
        ])
    return session


def returning(receiver, origin, name, nonce_r, nonce_p, device, key, page_key):
    ci = ci_of(receiver, origin)
    t = Transcript(ci)
    m0 = hello(receiver, True, nonce_r, name)
    t.add(m0)
    m1 = bytes([4, 1]) + uuid.UUID(device).bytes + nonce_p
    t.add(m1)
    m2 = b"\x05" + derive(key, LABELS["authReceiver"], t.hash())
    t.add(m2)
    m3 = b"\x06" + derive(page_key, LABELS["authPage"], t.hash())
    t.add(m3)
    session = {
        "receiver": receiver, "origin": origin, "name": name, "nonceR": nonce_r.hex(),
        "nonceP": nonce_p.hex(), "device": device, "key": key.hex(), "pageKey": page_key.hex(),
        "ci": ci.hex(),
        "messages": [{"from": f, "bytes": m.hex()} for f, m in
                     [("receiver", m0), ("page", m1), ("receiver", m2), ("page", m3)]],
    }
    if key == page_key:
        th = t.hash()
        traffic(session, derive(key, LABELS["p2r"], th), derive(key, LABELS["r2p"], th), [
            ("receiver", ready(receiver, name, "0.1.0 (412)", device, "Chrome · Android")),
            ("page", packet("key", "0B7F6E2D-1C4A-4E8B-9D3F-5A6B7C8D9E01", "left")),
            ("receiver", packet("receipt", "0B7F6E2D-1C4A-4E8B-9D3F-5A6B7C8D9E01",
                                "电脑尚未开启辅助功能", False)),
        ])
    return session


def seq(start, n):
    return bytes((start + i) & 0xFF for i in range(n))


def main():
    receiver = "5B0E3C9A-2F4D-4C1E-9A51-3D2B7E8F6A10"
    device = "9F1C2B7A-4E3D-4B21-8C6F-0A1B2C3D4E5F"
    origin = "http://desk.local:47615"
    # Scalars below the group order, as a random one would be.
    ya = bytes.fromhex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08")
    yb = bytes.fromhex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d")
    device_key = seq(0xA0, 32)
    link = bytes.fromhex("8f3a5c7e9b1d2f4a6c8e0b2d4f6a8c0e")
    out = {
        "about": "Vectors of the phone page's protocol (docs/protocol.md, section 10), "
                 "written by web/vectors/generate.py.",
        "derive": [
            {"ikm": seq(0, 32).hex(), "label": "quillcast-page/1 page to receiver",
             "transcriptHash": seq(0x40, 32).hex()},
            {"ikm": seq(0x80, 64).hex(), "label": "quillcast-page/1 pair receiver proof",
             "transcriptHash": hashlib.sha256(b"").digest().hex()},
            {"ikm": bytes(1).hex(), "label": "", "transcriptHash": ""},
        ],
        "frames": [
            {"key": seq(0x10, 32).hex(), "counter": 0, "plaintext": ""},
            {"key": seq(0x10, 32).hex(), "counter": 1,
             "plaintext": packet("key", "3D5A8C21-6B7E-4F90-A1B2-C3D4E5F60718", "enter").hex()},
            {"key": seq(0x10, 32).hex(), "counter": 0x0102030405060708,
             "plaintext": seq(0, 300).hex()},
        ],
        "pairingCode": pairing(receiver, origin, "desk", seq(0x11, 16), seq(0x21, 16), 2, b"0427",
                               b"0427", ya, yb, device, device_key),
        "pairingLink": pairing(receiver, "http://192.168.1.20:47615", "书房的电脑", seq(0x31, 16),
                               seq(0x41, 16), 1, link, link, ya, yb, device, device_key),
        "pairingWrongCode": pairing(receiver, origin, "desk", seq(0x11, 16), seq(0x21, 16), 2,
                                    b"0427", b"0428", ya, yb, device, device_key),
        "returning": returning(receiver, origin, "desk", seq(0x51, 16), seq(0x61, 16), device,
                               device_key, device_key),
        "returningWrongKey": returning(receiver, origin, "desk", seq(0x51, 16), seq(0x61, 16),
                                       device, device_key, seq(0xA1, 32)),
    }
    for d in out["derive"]:
        d["out"] = derive(bytes.fromhex(d["ikm"]), d["label"].encode(),
                          bytes.fromhex(d["transcriptHash"])).hex()
    for f in out["frames"]:
        f["frame"] = seal(bytes.fromhex(f["key"]), f["counter"], bytes.fromhex(f["plaintext"])).hex()
        # In decimal text: JSON readers keep no more than 53 bits of a number.
        f["counter"] = str(f["counter"])
    path = Path(__file__).with_name("page-protocol.json")
    path.write_text(json.dumps(out, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    sys.exit(main())
