#!/usr/bin/python3
"""Stops receiver_harness while control connections are open and the PTP sink runs: by the
time shutdown_server has returned every socket is closed, and no sink is called after it."""
import os
import signal
import socket
import subprocess
import sys
import tempfile

# How long a closed socket may take to show as closed once shutdown_server has returned.
BOUND = 0.1


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def closed_within(sock, seconds):
    sock.settimeout(seconds)
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def udp_port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def main():
    harness = sys.argv[1]
    env = dict(os.environ)
    env.pop("FERROWIND_NO_PTP", None)
    with tempfile.TemporaryDirectory() as record:
        proc = subprocess.Popen([harness, "--record", record, "--ptp", "on"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=env)
        clients = []
        try:
            ptp = proc.stdout.readline().split()
            assert len(ptp) == 3 and ptp[0] == "ptp", ptp
            ptp_ports = [int(p) for p in ptp[1:]]
            first = proc.stdout.readline().split()
            assert len(first) == 2 and first[0] == "listening", first
            port = int(first[1])
            for port_ptp in ptp_ports:
                assert not udp_port_free(port_ptp), port_ptp
            for host in ("127.0.0.1", "::1", "127.0.0.1"):
                sock = socket.create_connection((host, port), timeout=10)
                clients.append(sock)
                sock.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                assert read_reply(sock).startswith(b"RTSP/1.0 ")
            # One connection in the middle of a request head.
            clients[2].sendall(b"OPTIONS * RTSP/1.0\r\nCSe")

            proc.send_signal(signal.SIGTERM)
            assert proc.stdout.readline().strip() == "shutdown"
            for i, sock in enumerate(clients):
                assert closed_within(sock, BOUND), f"connection {i} still open"
            for port_ptp in ptp_ports:
                assert udp_port_free(port_ptp), f"PTP port {port_ptp} still bound"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=BOUND).close()
                raise AssertionError("listener still open")
            except (ConnectionRefusedError, socket.timeout):
                pass
            assert proc.wait(timeout=20) == 0
        finally:
            for sock in clients:
                sock.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(os.path.join(record, "events.log")) as f:
            events = f.read().splitlines()
        assert "shutdown" in events, events
        before, after = events[:events.index("shutdown")], events[events.index("shutdown") + 1:]
        assert after == [], events
        assert before.count("disconnected 127.0.0.1") == 2 and before.count("disconnected ::1") == 1, events
    print("ok")


if __name__ == "__main__":
    main()
