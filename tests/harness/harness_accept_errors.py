#!/usr/bin/python3
"""The accept loop survives running out of file descriptors.

receiver_harness runs with a descriptor limit a few above what it needs at rest, so that
accepting fails once some connections are open (with room for more visitors than that, so that
none is closed to make room). When those close, the connections that waited in the backlog are
accepted and served.
"""
import resource
import signal
import socket
import subprocess
import sys

LIMIT = 16
WAITING = 3


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def exchange(sock, cseq):
    sock.sendall(f"OPTIONS * RTSP/1.0\r\nCSeq: {cseq}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def main():
    harness = sys.argv[1]
    proc = subprocess.Popen([harness, "--max-visitors", str(4 * LIMIT)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=limit_descriptors)
    try:
        first = proc.stdout.readline().split()
        assert first and first[0] == "listening", first
        port = int(first[1])
        served = []
        # Connect until one is not answered: the receiver has run out of descriptors.
        for cseq in range(1, LIMIT + 1):
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            try:
                reply = exchange(sock, cseq)
            except socket.timeout:
                reply = None
            if reply is None:
                sock.close()
                break
            served.append(sock)
        else:
            raise AssertionError("the descriptor limit was never reached")
        assert served, "no connection was served at all"
        waiting = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(WAITING)]
        for sock in served:
            sock.close()
        for i, sock in enumerate(waiting):
            reply = exchange(sock, 100 + i)
            assert reply is not None and reply.startswith(b"RTSP/1.0 "), reply
            sock.close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print("ok")


if __name__ == "__main__":
    main()
