"""What the harness tests read back from the receiver's control connection."""


def read_reply(sock):
    """A reply's head (and whatever came with it), or what arrived before the peer closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data
