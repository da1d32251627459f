#!/usr/bin/python3
"""The control connections' deadlines against receiver_harness with one holder: a silent
socket, a head sent byte by byte and an idle connection that holds a session."""
import socket
import subprocess
import sys
import threading
import time

from rtsp_reply import read_reply

# The head time well below the idle time: a head trickled in is cut by the head rule even
# when the machine is slow to read its first byte.
HEAD_MS = 200
IDLE_MS = 1500


def closed(sock, timeout=10):
    sock.settimeout(timeout)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def served(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n")
        return read_reply(sock).startswith(b"RTSP/1.0 ")


def wait_for_log(log, text, count):
    """The harness has logged `text` `count` times (bounded wait): a connection the client
    closed keeps its permit until the receiver has seen the close."""
    for _ in range(1000):
        if sum(text in line for line in log) >= count:
            return True
        time.sleep(0.01)
    return False


def print_log(log):
    """What the receiver logged, for a run that failed."""
    sys.stderr.write("receiver log:\n" + "".join(log))


def main():
    harness = sys.argv[1]
    proc = subprocess.Popen([harness, "--max-clients", "1", "--head-timeout-ms", str(HEAD_MS), "--idle-timeout-ms",
                             str(IDLE_MS), "--stub-setup", "on"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    log = []
    reader = threading.Thread(target=lambda: log.extend(proc.stderr), daemon=True)
    reader.start()
    passed = False
    try:
        first = proc.stdout.readline().split()
        assert len(first) == 2 and first[0] == "listening", first
        port = int(first[1])

        # A socket that sends nothing keeps no sender out, and is closed after the idle time.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as silent:
            assert served(port), "a sender beside a silent connection is not served"
            assert closed(silent), "silent connection kept open"
        assert wait_for_log(log, "Connection closed", 2)
        assert not any("Max connections reached" in line for line in log), "a connection was closed for a place"

        # A head sent a byte at a time is cut off by the head time.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as slow:
            slow.sendall(b"OPTIONS * RTSP/1.0\r\n")
            slow.settimeout(0.05)
            cut = False
            for _ in range(400):
                try:
                    slow.sendall(b"X")
                    if slow.recv(4096) == b"":
                        cut = True
                        break
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    cut = True
                    break
            assert cut, "slow head kept open"
        assert wait_for_log(log, "Connection closed", 3)
        assert served(port)
        assert wait_for_log(log, "Connection closed", 4)

        # A connection that set up a session stays open while idle.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as holder:
            holder.sendall(b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            assert read_reply(holder).startswith(b"RTSP/1.0 200 OK"), "stub SETUP not answered"
            time.sleep(3 * IDLE_MS / 1000)
            holder.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n")
            reply = read_reply(holder)
            assert reply.startswith(b"RTSP/1.0 ") and b"CSeq: 2\r\n" in reply, reply
        assert wait_for_log(log, "Connection closed", 5)
        assert served(port)
        passed = True
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        reader.join(timeout=10)
        if not passed:
            print_log(log)
    closings = [line for line in log if "Control connection closing" in line]
    try:
        for reason in ("idle_timeout", "head_timeout"):
            assert any(f"reason={reason}" in line for line in closings), closings
        assert all(" DEBUG " in line for line in closings), closings
    except AssertionError:
        print_log(log)
        raise
    print("ok")


if __name__ == "__main__":
    main()
