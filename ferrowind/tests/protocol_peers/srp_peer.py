"""SRP-6a over the 3072-bit group with SHA-512, written from plain integers and hashlib only,
as an independent check of the receiver's pair-setup arithmetic.

  srp_peer.py server USER PASSWORD SALT_HEX CLIENT_SECRET_HEX SERVER_SECRET_HEX [padded]
      both sides from their secrets; prints name=hex lines for k x v A B u S K M1 M2
  srp_peer.py client PASSWORD SALT_HEX B_HEX CLIENT_SECRET_HEX [padded]
      the controller's side of pair-setup ("Pair-Setup" as user) against a received salt and B;
      prints name=hex lines for A M1 M2 K
Integers are printed in minimal big-endian form (zero as 00). Two conventions exist for the
byte forms of A, B and S in M1, M2 and K = H(S): RFC 5054 and most senders hash the minimal
forms; HomeKit controllers hash the forms padded to the 384 bytes of the group, and send A in
that form. With "padded" the peer follows the second, and prints A, B and S padded.
"""
import hashlib
import sys

N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF",
    16,
)
G = 5
PAD = 384


def minimal(n):
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


def pad(n):
    b = minimal(n)
    return b if len(b) >= PAD else b"\0" * (PAD - len(b)) + b


def H(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


def num(b):
    return int.from_bytes(b, "big")


def common(user, password, salt):
    k = num(H(pad(N), pad(G)))
    x = num(H(salt, H(user + b":" + password)))
    v = pow(G, x, N)
    return k, x, v


def proofs(user, salt, A, B, K, form=minimal):
    hn, hg = H(minimal(N)), H(minimal(G))
    m1 = H(bytes(a ^ b for a, b in zip(hn, hg)), H(user), salt, form(A), form(B), K)
    m2 = H(form(A), m1, K)
    return m1, m2


def server(user, password, salt, a, b, form=minimal):
    k, x, v = common(user, password, salt)
    A = pow(G, a, N)
    B = (k * v + pow(G, b, N)) % N
    u = num(H(pad(A), pad(B)))
    S = pow(A * pow(v, u, N) % N, b, N)
    # The client's side must reach the same S.
    if S != pow((B - k * v) % N, a + u * x, N):
        sys.exit("client and server disagree")
    K = H(form(S))
    m1, m2 = proofs(user, salt, A, B, K, form)
    for name, value in [("k", k), ("x", x), ("v", v), ("u", u)]:
        print(f"{name}={minimal(value).hex()}")
    for name, value in [("A", A), ("B", B), ("S", S)]:
        print(f"{name}={form(value).hex()}")
    for name, value in [("K", K), ("M1", m1), ("M2", m2)]:
        print(f"{name}={value.hex()}")


def client_values(password, salt, B, a, form=minimal):
    """The controller's A, proofs and K against a received salt and B."""
    user = b"Pair-Setup"
    k, x, v = common(user, password, salt)
    A = pow(G, a, N)
    u = num(H(pad(A), pad(B)))
    S = pow((B - k * v) % N, a + u * x, N)
    K = H(form(S))
    m1, m2 = proofs(user, salt, A, B, K, form)
    return {"A": form(A), "M1": m1, "M2": m2, "K": K}


def client(password, salt, B, a, form=minimal):
    for name, value in client_values(password, salt, B, a, form).items():
        print(f"{name}={value.hex()}")


def main():
    mode = sys.argv[1]
    if mode == "server":
        user, password = sys.argv[2].encode(), sys.argv[3].encode()
        form = pad if sys.argv[7:] == ["padded"] else minimal
        server(user, password, bytes.fromhex(sys.argv[4]), int(sys.argv[5], 16), int(sys.argv[6], 16), form)
    elif mode == "client":
        form = pad if sys.argv[6:] == ["padded"] else minimal
        client(sys.argv[2].encode(), bytes.fromhex(sys.argv[3]), num(bytes.fromhex(sys.argv[4])), int(sys.argv[5], 16),
               form)
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
