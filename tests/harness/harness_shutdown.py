#!/usr/bin/python3
"""Stops receiver_harness while control connections are open, an AirPlay 1 stream is being
fed and the PTP sink runs: by the time shutdown_server has returned every socket is closed,
and no sink is called after it."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

from rtsp_reply import read_reply

# How long a closed socket may take to show as closed once shutdown_server has returned.
BOUND = 0.1


def closed_within(sock, seconds):
    sock.settimeout(seconds)
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


SDP = (b"v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       b"m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n")


def start_ap1_stream(sock):
    """ANNOUNCE and SETUP of a clear L16 stream over UDP; the receiver's data port."""
    sock.sendall(b"ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(SDP) + SDP)
    assert read_reply(sock).startswith(b"RTSP/1.0 200")
    sock.sendall(b"SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n"
                 b"Transport: RTP/AVP/UDP;unicast;mode=record;control_port=0;timing_port=0\r\n\r\n")
    reply = read_reply(sock)
    found = re.search(rb"server_port=(\d+)", reply)
    assert reply.startswith(b"RTSP/1.0 200") and found, reply
    return int(found.group(1))


def feed(port, stop):
    """RTP packets of 352 stereo frames until told to stop (at most 20 s of them)."""
    payload = struct.pack(">h", 3000) * 704
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
        for seq in range(10000):
            if stop.is_set():
                return
            out.sendto(struct.pack(">BBHII", 0x80, 0x60, seq & 0xFFFF, seq * 352, 1) + payload, ("127.0.0.1", port))
            stop.wait(0.002)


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
            # One with a stream that keeps writing PCM until the shutdown ends it.
            streaming = socket.create_connection(("127.0.0.1", port), timeout=10)
            clients.append(streaming)
            stop_feed = threading.Event()
            feeder = threading.Thread(target=feed, args=(start_ap1_stream(streaming), stop_feed))
            feeder.start()
            stop_feed.wait(0.3)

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
            if "stop_feed" in locals():
                stop_feed.set()
                feeder.join(timeout=10)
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
        assert before.count("disconnected 127.0.0.1") == 3 and before.count("disconnected ::1") == 1, events
        assert any(e.startswith("audio_format ") for e in before), events
    print("ok")


if __name__ == "__main__":
    main()
