"""A pairing controller built only on the `cryptography` package: one message step per run,
its secrets given on the command line so that the receiver's tests can walk a whole exchange.

  setup-m5 K_HEX CONTROLLER_SEED_HEX CONTROLLER_ID        -> M5 body
  setup-m6 K_HEX M6_HEX                                    -> receiver id, receiver public key
  verify-m1 EPHEMERAL_SECRET_HEX                           -> M1 body
  verify-m3 EPHEMERAL_SECRET_HEX CONTROLLER_SEED_HEX CONTROLLER_ID RECEIVER_LTPK_HEX M2_HEX
                                                           -> M3 body, shared secret
  legacy-m1 EPHEMERAL_SECRET_HEX SIGN_SEED_HEX             -> first 68-byte request
  legacy-m2 EPHEMERAL_SECRET_HEX SIGN_SEED_HEX RECEIVER_LEGACY_PK_HEX ANSWER_HEX [skip]
                                                           -> second 68-byte request
Every output is one hex value a line. A check that fails exits non-zero. With "skip" the
legacy signature uses keystream bytes 0-63 instead of 64-127 (a broken sender).
"""
import hashlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw


def tlv(*items):
    out = b""
    for t, v in items:
        if not v:
            out += bytes([t, 0])
        for i in range(0, len(v), 255):
            chunk = v[i:i + 255]
            out += bytes([t, len(chunk)]) + chunk
    return out


def untlv(data):
    items = {}
    pos = 0
    last = None
    while pos < len(data):
        t, n = data[pos], data[pos + 1]
        v = data[pos + 2:pos + 2 + n]
        if len(v) != n:
            sys.exit("truncated TLV")
        if t == last and len(items[t]) % 255 == 0 and items[t]:
            items[t] += v
        elif t not in items:
            items[t] = v
        last = t
        pos += 2 + n
    return items


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=salt, info=info).derive(secret)


def nonce(label):
    return b"\0\0\0\0" + label


def pub(key):
    return key.public_key().public_bytes(RAW, RAW_PUB)


def setup_m5(k, seed, ident):
    ctrl = Ed25519PrivateKey.from_private_bytes(seed)
    material = hkdf(k, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
    sig = ctrl.sign(material + ident + pub(ctrl))
    sub = tlv((1, ident), (10, sig), (3, pub(ctrl)))
    key = hkdf(k, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
    sealed = ChaCha20Poly1305(key).encrypt(nonce(b"PS-Msg05"), sub, None)
    return tlv((6, b"\x05"), (5, sealed))


def setup_m6(k, m6):
    items = untlv(m6)
    if items.get(6) != b"\x06":
        sys.exit("not M6")
    key = hkdf(k, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
    sub = untlv(ChaCha20Poly1305(key).decrypt(nonce(b"PS-Msg06"), items[5], None))
    ident, sig, ltpk = sub[1], sub[10], sub[3]
    material = hkdf(k, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info")
    Ed25519PublicKey.from_public_bytes(ltpk).verify(sig, material + ident + ltpk)
    return ident, ltpk


def verify_m1(eph):
    return tlv((6, b"\x01"), (3, pub(X25519PrivateKey.from_private_bytes(eph))))


def verify_m3(eph_secret, seed, ident, receiver_ltpk, m2):
    eph = X25519PrivateKey.from_private_bytes(eph_secret)
    items = untlv(m2)
    if items.get(6) != b"\x02":
        sys.exit("not M2")
    receiver_eph = items[3]
    shared = eph.exchange(X25519PublicKey.from_public_bytes(receiver_eph))
    key = hkdf(shared, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
    sub = untlv(ChaCha20Poly1305(key).decrypt(nonce(b"PV-Msg02"), items[5], None))
    Ed25519PublicKey.from_public_bytes(receiver_ltpk).verify(sub[10], receiver_eph + sub[1] + pub(eph))
    ctrl = Ed25519PrivateKey.from_private_bytes(seed)
    sig = ctrl.sign(pub(eph) + ident + receiver_eph)
    sealed = ChaCha20Poly1305(key).encrypt(nonce(b"PV-Msg03"), tlv((1, ident), (10, sig)), None)
    return tlv((6, b"\x03"), (5, sealed)), shared


def legacy_cipher(shared):
    key = hashlib.sha512(b"Pair-Verify-AES-Key" + shared).digest()[:16]
    iv = hashlib.sha512(b"Pair-Verify-AES-IV" + shared).digest()[:16]
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()


def legacy_m1(eph_secret, seed):
    eph = X25519PrivateKey.from_private_bytes(eph_secret)
    sign = Ed25519PrivateKey.from_private_bytes(seed)
    return b"\x01\0\0\0" + pub(eph) + pub(sign)


def legacy_m2(eph_secret, seed, receiver_pk, answer, skip_wrong):
    eph = X25519PrivateKey.from_private_bytes(eph_secret)
    sign = Ed25519PrivateKey.from_private_bytes(seed)
    if len(answer) != 96:
        sys.exit("answer is not 96 bytes")
    receiver_eph = answer[:32]
    shared = eph.exchange(X25519PublicKey.from_public_bytes(receiver_eph))
    cipher = legacy_cipher(shared)
    receiver_sig = cipher.update(answer[32:])
    Ed25519PublicKey.from_public_bytes(receiver_pk).verify(receiver_sig, receiver_eph + pub(eph))
    sig = sign.sign(pub(eph) + receiver_eph)
    if skip_wrong:
        sig_enc = legacy_cipher(shared).update(sig)
    else:
        sig_enc = cipher.update(sig)
    return b"\0\0\0\0" + sig_enc


def main():
    a = sys.argv
    h = bytes.fromhex
    step = a[1]
    if step == "setup-m5":
        out = [setup_m5(h(a[2]), h(a[3]), a[4].encode())]
    elif step == "setup-m6":
        out = setup_m6(h(a[2]), h(a[3]))
    elif step == "verify-m1":
        out = [verify_m1(h(a[2]))]
    elif step == "verify-m3":
        out = verify_m3(h(a[2]), h(a[3]), a[4].encode(), h(a[5]), h(a[6]))
    elif step == "legacy-m1":
        out = [legacy_m1(h(a[2]), h(a[3]))]
    elif step == "legacy-m2":
        out = [legacy_m2(h(a[2]), h(a[3]), h(a[4]), h(a[5]), len(a) > 6 and a[6] == "skip")]
    else:
        sys.exit("unknown step")
    for value in out:
        print(value.hex())


if __name__ == "__main__":
    main()
