#!/usr/bin/python3
"""A paired AirPlay 2 sender that repeats itself cannot take the receiver's sockets: against
receiver_harness over loopback it sends 500 session SETUPs, one stream SETUP of 1,000 entries
and then request after request of remote-control data streams. The receiver's listening
sockets (its descriptors in /proc matched with the listening entries of /proc/net/tcp) stay
within a few, and afterwards another sender is served and its realtime audio recorded.

  ap2_limits.py RECEIVER_HARNESS
"""
import os
import signal
import socket
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ap2_road  # noqa: E402
from ap2_road import URL, check  # noqa: E402

# What one control connection may hold, whatever it asks for.
CONNECTION_LISTENERS = 8
LISTEN = "0A"


def listening_sockets(pid):
    """The process's TCP sockets in the listening state."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("tcp", "tcp6"):
        for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == LISTEN and fields[9] in inodes:
                count += 1
    return count


def answer_of(control, streams):
    status, headers, body = control.request("SETUP", URL, ap2_road.plistlib.dumps({"streams": streams},
                                                                                  fmt=ap2_road.plistlib.FMT_BINARY),
                                            "application/x-apple-binary-plist")
    if status == "RTSP/1.0 453 Not Enough Bandwidth":
        return None
    check(status == "RTSP/1.0 200 OK", f"the stream SETUP is answered 200 or refused with 453, not {status}")
    return ap2_road.plistlib.loads(body)


def honest_sender(port, record):
    """Another sender after the hostile one: paired, set up, and its PCM played."""
    control = ap2_road.Control(port)
    secret = ap2_road.transient_pair(control)
    _, events = ap2_road.session_setup(control, secret, {})
    shk = os.urandom(32)
    answer = control.plist("SETUP", URL, {"streams": [{"type": 96, "shk": shk, "ct": 1, "audioFormat": 0x800,
                                                       "sr": 44100, "spf": 352, "controlPort": 9}]})
    data_port = answer["streams"][0]["dataPort"]
    # 352 stereo frames of 16-bit samples.
    pcm = (bytes(range(256)) * 6)[:1408]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
        for n in range(250):
            out.sendto(ap2_road.seal_packet(shk, n, n * 352, 7, pcm), ("127.0.0.1", data_port))
            time.sleep(0.004)
    ap2_road.ap1_senders.wait_recorded(record, seconds=1.5)
    ap2_road.teardown(control)
    events.close()


def main():
    signal.alarm(150)
    with tempfile.TemporaryDirectory() as work:
        harness = ap2_road.Harness(sys.argv[1], work, "--output-rate", "44100")
        try:
            pid = harness.proc.pid
            alone = listening_sockets(pid)
            control = ap2_road.Control(harness.port)
            secret = ap2_road.transient_pair(control)
            first, events = ap2_road.session_setup(control, secret, {"ekey": os.urandom(16), "eiv": os.urandom(16)})
            with_channel = listening_sockets(pid)
            check(with_channel <= alone + 1, "the session's event channel holds one listener")
            for n in range(500):
                again = control.plist("SETUP", URL, {"timingProtocol": "PTP", "deviceID": "AA:BB:CC:DD:EE:FF"})
                if again["eventPort"] != first["eventPort"]:
                    check(False, f"session SETUP {n} answers the connection's event channel")
            check(listening_sockets(pid) == with_channel, "500 session SETUPs open no listener")

            kinds = [{"type": 130, "seed": 1}, {"type": 103, "shk": os.urandom(32)},
                     {"type": 110, "streamConnectionID": 5}, {"type": 96, "shk": os.urandom(32), "ct": 2}]
            answer = answer_of(control, [kinds[n % 4] for n in range(1000)])
            check(answer is not None and [s["type"] for s in answer["streams"]] == [130, 103, 110, 96],
                  "of 1,000 entries one of each type is set up")
            check(listening_sockets(pid) <= alone + CONNECTION_LISTENERS, "1,000 entries open a few listeners")
            refused = 0
            for _ in range(20):
                refused += answer_of(control, [{"type": 130, "seed": 1}]) is None
            held = listening_sockets(pid)
            check(held <= alone + CONNECTION_LISTENERS and refused > 0,
                  f"request after request stops at the connection's bound ({held - alone} listeners, {refused} refused)")
            ap2_road.teardown(control)
            events.close()
            honest_sender(harness.port, work)
            harness.stop()
        finally:
            harness.kill()
        log = harness.log_text()
        check("Stream SETUP: repeated or surplus stream entries refused refused=996" in log,
              "the surplus entries are refused with one WARN")
        rate, got = ap2_road.ap1_senders.read_float_wav(os.path.join(work, "audio.wav"))
        check(len(got) >= rate, f"the next sender's audio is played ({len(got)} frames)")


if __name__ == "__main__":
    main()
