#!/usr/bin/python3
"""Starts receiver_harness, speaks to it over loopback and stops it with SIGTERM."""
import os
import signal
import socket
import subprocess
import sys
import tempfile

from rtsp_reply import read_reply


def main():
    harness = sys.argv[1]
    with tempfile.TemporaryDirectory() as record:
        proc = subprocess.Popen([harness, "--record", record], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        try:
            first = proc.stdout.readline().split()
            assert len(first) == 2 and first[0] == "listening", first
            port = int(first[1])
            for host in ("127.0.0.1", "::1"):
                with socket.create_connection((host, port), timeout=10) as sock:
                    sock.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n")
                    reply = read_reply(sock)
                    assert reply.startswith(b"RTSP/1.0 ") and b"CSeq: 3\r\n" in reply, reply
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=20) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(os.path.join(record, "events.log")) as f:
            events = f.read().splitlines()
        for peer in ("127.0.0.1", "::1"):
            assert f"connected {peer}" in events, events
            assert f"disconnected {peer}" in events, events
        with open(os.path.join(record, "audio.wav"), "rb") as f:
            assert f.read(4) == b"RIFF"

    # A port that is taken is refused, not replaced by another one.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([harness, "--port", str(port)], capture_output=True, text=True, timeout=20)
        assert result.returncode != 0 and "listening" not in result.stdout, result
    assert subprocess.run([harness, "--mode", "ap3"], capture_output=True, timeout=20).returncode == 2
    for rate in ("0", "48k"):
        assert subprocess.run([harness, "--output-rate", rate], capture_output=True, timeout=20).returncode == 2
    proc = subprocess.Popen([harness, "--output-rate", "44100"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        assert proc.stdout.readline().startswith("listening "), "starts with another output rate"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    print("ok")


if __name__ == "__main__":
    main()
