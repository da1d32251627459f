#!/usr/bin/python3
"""The npm package node-airtunes2 in its AirPlay 2 mode streams a known WAV to receiver_harness
over loopback: pairing (transient, or with a PIN: pair-setup then pair-verify), the encrypted
control channel, session SETUP, SETPEERS, a realtime stream (type 96) with a stream key and
ALAC, RECORD. The PCM the harness records must match the source.

    ap2_airtunes.py HARNESS transient|pin AIRTUNES_DIR
"""
import os
import subprocess
import sys
import tempfile

import ap1_senders

PIN = "4321"


def send_ap2(port, src, work, airtunes_dir, pin=None, seconds=0.0):
    """node-airtunes2 in its AirPlay 2 mode plays src (seconds long, at most 30 s unless said) to
    the receiver at port; answers its run."""
    raw = os.path.join(work, "src.raw")
    subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw], check=True)
    args = ["node", os.path.join(airtunes_dir, "play_ap2.js"), "127.0.0.1", str(port), raw]
    return ap1_senders.run(args + ([pin] if pin else []), max(60.0, seconds + 60.0), cwd=airtunes_dir)


def main():
    harness, mode, airtunes_dir = os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])
    with tempfile.TemporaryDirectory() as work:
        record = os.path.join(work, "record")
        os.makedirs(record)
        src = ap1_senders.make_source(work)
        receiver = ap1_senders.Harness(harness, record, ["--pin", PIN] if mode == "pin" else [])
        try:
            sent = send_ap2(receiver.port, src, work, airtunes_dir, PIN if mode == "pin" else None)
            ap1_senders.wait_recorded(record)
        finally:
            receiver.stop()
        with open(os.path.join(work, "harness.log")) as f:
            log = f.read()
        assert "AP2 realtime ALAC (ChaCha20)" in log and "SETPEERS" in log, "not the AirPlay 2 road"
        if mode == "transient":
            # The sender decrypts and prints what the event channel brings. With a PIN it derives
            # the event keys from its pair-setup key instead of the pair-verify secret its
            # control channel uses, and cannot read them.
            assert "eventsocket.data2 POST /command RTSP/1.0" in sent.stdout, "updateInfo not read by the sender"
        ap1_senders.check(record, src, work, "airtunes-ap2-" + mode)
    print("ok")


if __name__ == "__main__":
    main()
