#!/usr/bin/python3
"""Honest pairings beside hostile floods, against receiver_harness over loopback, with the
controller of pairing_client.py (Python's `cryptography` alone). The floods come from
127.0.0.1; the honest sender pairs from 127.0.0.1 and from 127.0.0.2.

  pairing_floods.py RECEIVER_HARNESS looks   PIN pairings that pause before M3 beside looks
                                             (4 and 8 connections asking GET /info every
                                             100 ms, a bare connection a second), and
                                             transient pairings beside looks asked again as
                                             soon as answered: every one completes.
  pairing_floods.py RECEIVER_HARNESS budget  transient pairings beside fresh connections each
                                             with M1 and a bogus M3, and beside 32 connections
                                             that reconnect after five steps: at least 9 of 10
                                             complete, each within 2 s; prints the receiver's
                                             CPU.
  pairing_floods.py RECEIVER_HARNESS log     the bytes a second the receiver logs at its
                                             program's level under connect-close loops,
                                             pipelined requests and bodies that are no
                                             property list: bounded.
  pairing_floods.py RECEIVER_HARNESS soak SECONDS
                                             every flood above at once, with a transient
                                             pairing every second beside them; prints the
                                             receiver's resident memory every 10 s (a
                                             measurement, not run by the tests).
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pairing_client
import pairing_peer
import srp_peer
import transport_peer

from pairing_client import check, cpu_seconds, tlv_items

PIN = pairing_client.PIN
SETUP_CODE = pairing_client.SETUP_CODE
# The pause before M3 (a person typing the PIN) and the time the receiver keeps a pairing
# connection last to make room, shortened from 15 s and 30 s in the same proportion.
PIN_PAUSE = 2.0
PAIRING_STEP_MS = 4000
FLOOD_SETTLE = 0.5


class Channel(pairing_client.Channel):
    """pairing_client's channel, from a source address of its own."""

    def __init__(self, port, source="127.0.0.1"):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        self.sock, self.cseq, self.keys, self.pending, self.plain = sock, 0, None, b"", b""


def start_harness(harness, *args, stderr=subprocess.DEVNULL):
    proc = subprocess.Popen([harness, "--port", "0", *args], stdout=subprocess.PIPE, stderr=stderr, text=True)
    first = proc.stdout.readline().split()
    check(len(first) == 2 and first[0] == "listening", "the harness listens")
    return proc, int(first[1])


def stop_harness(proc):
    proc.send_signal(signal.SIGTERM)
    check(proc.wait(timeout=20) == 0, "the harness stops cleanly")


class Flood:
    """Threads that run `body(stop)` again and again until stopped; a body's error is the
    receiver's answer (a close, a reset), never the test's."""

    def __init__(self, threads, body):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(body,), daemon=True) for _ in range(threads)]
        self.rounds = 0
        self.deadline = 120
        self.error = None

    def run(self, body):
        deadline = time.monotonic() + self.deadline
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                body(self.stop)
            except OSError:
                time.sleep(0.01)
            except RuntimeError as e:
                self.error = e
                return
            self.rounds += 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(FLOOD_SETTLE)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=15)


def looks(port, interval):
    """A connection asking GET /info every `interval` until it is closed."""

    def body(stop):
        ch = Channel(port)
        try:
            for _ in range(100000):
                if stop.is_set():
                    return
                ch.send("GET", "/info")
                if interval:
                    time.sleep(interval)
        finally:
            ch.close()

    return body


def bare_connections(port):
    """A bare connection a second, left open."""
    held = []

    def body(stop):
        held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        stop.wait(1.0)
        if len(held) > 16:
            held.pop(0).close()

    return body


def bogus_setup(ch):
    """Transient M1 and an M3 whose key and proof are random."""
    ch.send("POST", "/pair-setup", pairing_peer.tlv((6, b"\x01"), (0, b"\x00"), (19, b"\x10")))
    ch.send("POST", "/pair-setup", pairing_peer.tlv((6, b"\x03"), (3, os.urandom(384)), (4, os.urandom(64))))


def bogus_m3(port):
    """A fresh connection with M1 and a bogus M3, as fast as answered."""

    def body(stop):
        ch = Channel(port)
        try:
            bogus_setup(ch)
        finally:
            ch.close()

    return body


def churn(port):
    """A connection that takes five steps (M1, bogus M3, pair-verify M1s) and reconnects."""

    def body(stop):
        ch = Channel(port)
        try:
            bogus_setup(ch)
            for _ in range(3):
                ch.send("POST", "/pair-verify", pairing_peer.tlv((6, b"\x01"), (3, os.urandom(32))))
        finally:
            ch.close()

    return body


def answered_encrypted(ch, shared):
    """Whether an encrypted request under the control channel's keys from `shared` is answered."""
    salt, read_info, write_info = transport_peer.LABELS["control"]
    ch.keys = {"write": transport_peer.hkdf(shared, salt, write_info),
               "read": transport_peer.hkdf(shared, salt, read_info), "wc": 0, "rc": 0}
    _, headers, _ = ch.send("OPTIONS", "*")
    return headers.get("cseq") == str(ch.cseq)


def setup_to_m4(ch, code, transient, pause):
    """pair-setup M1 to M4 with `code`, pausing before M3; the SRP values, or the failure."""
    m1 = pairing_peer.tlv((6, b"\x01"), (0, b"\x00"), *([(19, b"\x10")] if transient else []))
    _, _, m2 = ch.send("POST", "/pair-setup", m1)
    items = tlv_items(m2)
    if len(items.get(3, b"")) != 384:
        return None, f"M2 without B: {items}"
    time.sleep(pause)
    values = srp_peer.client_values(code.encode(), items[2], srp_peer.num(items[3]),
                                    int.from_bytes(os.urandom(32), "big"))
    _, _, m4 = ch.send("POST", "/pair-setup", pairing_peer.tlv((6, b"\x03"), (3, values["A"]), (4, values["M1"])))
    if tlv_items(m4).get(4) != values["M2"]:
        return None, f"M4 without the proof: {tlv_items(m4)}"
    return values, None


def pin_pairing(port, source, pause):
    """PIN pair-setup pausing before M3, then pair-verify and an encrypted request, on one
    connection; the error that ended it otherwise."""
    ch = Channel(port, source)
    try:
        values, failure = setup_to_m4(ch, PIN, False, pause)
        if failure:
            return failure
        seed, controller_id = os.urandom(32), os.urandom(8).hex().encode()
        _, _, m6 = ch.send("POST", "/pair-setup", pairing_peer.setup_m5(values["K"], seed, controller_id))
        _, receiver_ltpk = pairing_peer.setup_m6(values["K"], m6)
        eph = os.urandom(32)
        _, _, vm2 = ch.send("POST", "/pair-verify", pairing_peer.verify_m1(eph))
        m3, shared = pairing_peer.verify_m3(eph, seed, controller_id, receiver_ltpk, vm2)
        _, _, vm4 = ch.send("POST", "/pair-verify", m3)
        if vm4 != bytes.fromhex("060104"):
            return f"pair-verify M4: {vm4.hex()}"
        return None if answered_encrypted(ch, shared) else "the encrypted request went unanswered"
    except (OSError, ValueError) as e:
        return f"{type(e).__name__}: {e}"
    finally:
        ch.close()


def transient_pairing(port, source, pause=0.015):
    """Transient pair-setup and an encrypted request; the error that ended it otherwise."""
    ch = Channel(port, source)
    try:
        values, failure = setup_to_m4(ch, SETUP_CODE, True, pause)
        if failure:
            return failure
        return None if answered_encrypted(ch, values["K"]) else "the encrypted request went unanswered"
    except (OSError, ValueError) as e:
        return f"{type(e).__name__}: {e}"
    finally:
        ch.close()


def run_looks(harness):
    proc, port = start_harness(harness, "--pin", PIN, "--pairing-step-ms", str(PAIRING_STEP_MS))
    try:
        floods = [("4 connections asking every 100 ms", 4, looks(port, 0.1)),
                  ("8 connections asking every 100 ms", 8, looks(port, 0.1)),
                  ("a bare connection a second", 1, bare_connections(port))]
        for name, threads, body in floods:
            with Flood(threads, body):
                for source in ("127.0.0.1", "127.0.0.2"):
                    failure = pin_pairing(port, source, PIN_PAUSE)
                    check(failure is None, f"a PIN pairing from {source} pausing {PIN_PAUSE} s beside {name} ({failure})")
        stop_harness(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Transient pairings (a receiver without a PIN) beside five connections of 127.0.0.1 that ask
    # again as soon as answered. The pairings come from other addresses: a connection of the
    # flood's own address that has asked nothing yet is a visitor like the flood's, and the
    # tight flood refreshes its own places faster than a newcomer's first request arrives.
    proc, port = start_harness(harness)
    try:
        with Flood(5, looks(port, 0)):
            failures = [transient_pairing(port, "127.0.0.3" if i % 2 else "127.0.0.2") for i in range(10)]
        check(failures == [None] * 10, f"10 transient pairings beside the tight flood ({failures})")
        stop_harness(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run_budget(harness):
    # With the usual four visitor places, the churning connections mostly close each other, and
    # what the receiver spends is the connections' cost; with a place for each, every step of
    # theirs is asked for, and what it spends is the pairing budget.
    for places in ("4", "40"):
        budget_beside_floods(harness, places, places == "40")


def budget_beside_floods(harness, places, budget_measured):
    proc, port = start_harness(harness, "--max-visitors", places)
    try:
        for name, threads, body in (("fresh connections with M1 and a bogus M3", 1, bogus_m3(port)),
                                    ("32 connections reconnecting after five steps", 32, churn(port))):
            with Flood(threads, body) as flood:
                cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
                times, failures = [], []
                for i in range(10):
                    started = time.monotonic()
                    failure = transient_pairing(port, "127.0.0.2")
                    times.append(time.monotonic() - started)
                    if failure:
                        failures.append(failure)
                    time.sleep(0.5)
                cpu = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - t0)
            name = f"{name} ({places} visitor places)"
            print(f"{name}: {10 - len(failures)} of 10 paired, slowest {max(times):.2f} s, "
                  f"flood rounds {flood.rounds}, receiver CPU {cpu * 100:.1f} % of a core")
            check(len(failures) <= 1, f"at least 9 of 10 honest pairings beside {name} ({failures})")
            if budget_measured:
                # A bound the protocol's users set: a sender gives up on a pairing that stalls.
                # (With four places, the time goes to the churning connections' accepts.)
                check(sum(1 for t in times if t < 2.0) >= 9, f"at least 9 of 10 within 2 s beside {name}")
                check(cpu <= pairing_client.CPU_BOUND, f"the receiver's CPU beside {name} stays bounded")
        stop_harness(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# Bytes a second the receiver may log, at its program's level, under one peer's flood.
LOG_BOUND = 2000
# Longer than the window in which an address's first lines are written, so that the line of
# the count left out falls within.
LOG_SECONDS = 11.0


def connect_close(port):
    def body(stop):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()

    return body


def pipelined_options(port, path):
    def body(stop):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"".join(f"OPTIONS {path} RTSP/1.0\r\nCSeq: {i}\r\n\r\n".encode() for i in range(50)))
            got = b""
            while got.count(b"RTSP/1.0 ") < 50:
                chunk = s.recv(65536)
                if not chunk:
                    return
                got += chunk

    return body


def not_plist(port):
    def body(stop):
        ch = Channel(port)
        try:
            for _ in range(50):
                status, _, _ = ch.send("SETPEERS", "rtsp://127.0.0.1/1", b"this is no property list")
                if not status.startswith("RTSP/1.0 400"):
                    raise RuntimeError(f"a body that is no property list answered {status}")
        finally:
            ch.close()

    return body


def run_log(harness):
    with tempfile.NamedTemporaryFile(prefix="fw46b-log") as log:
        proc, port = start_harness(harness, "--log", "ferrowind=info", stderr=log)
        try:
            floods = [("a connect-close loop", 1, connect_close(port)),
                      ("pipelined OPTIONS", 1, pipelined_options(port, "*")),
                      ("pipelined OPTIONS with a 300-byte address", 1, pipelined_options(port, "/" + "a" * 299)),
                      ("bodies that are no property list", 1, not_plist(port))]
            for name, threads, body in floods:
                with Flood(threads, body) as flood:
                    size0, t0, rounds0 = os.path.getsize(log.name), time.monotonic(), flood.rounds
                    time.sleep(LOG_SECONDS)
                    rate = (os.path.getsize(log.name) - size0) / (time.monotonic() - t0)
                    rounds = flood.rounds - rounds0
                print(f"{name}: {rounds} rounds, log {rate:.0f} bytes/s")
                check(rounds > 10 and flood.error is None, f"the flood of {name} ran ({flood.error})")
                check(rate <= LOG_BOUND, f"the log under {name} stays under {LOG_BOUND} bytes/s")
            stop_harness(proc)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def run_soak(harness, seconds):
    proc, port = start_harness(harness, "--log", "ferrowind=info", "--pairing-step-ms", str(PAIRING_STEP_MS))
    floods = [Flood(4, looks(port, 0.1)), Flood(1, bare_connections(port)), Flood(1, bogus_m3(port)),
              Flood(8, churn(port)), Flood(1, connect_close(port)), Flood(1, pipelined_options(port, "*")),
              Flood(1, not_plist(port))]
    for flood in floods:
        flood.deadline = seconds + 30
    try:
        for flood in floods:
            flood.__enter__()
        start = time.monotonic()
        paired = failed = 0
        next_sample = start
        while time.monotonic() - start < seconds:
            if transient_pairing(port, "127.0.0.2") is None:
                paired += 1
            else:
                failed += 1
            if time.monotonic() >= next_sample:
                print(f"{time.monotonic() - start:6.0f} s  rss {resident_kib(proc.pid) / 1024:.1f} MiB  "
                      f"paired {paired} failed {failed}", flush=True)
                next_sample += 10
            time.sleep(1)
        for flood in floods:
            flood.__exit__(None, None, None)
        print(f"end  rss {resident_kib(proc.pid) / 1024:.1f} MiB  paired {paired} failed {failed}")
        stop_harness(proc)
    finally:
        for flood in floods:
            flood.stop.set()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    harness, mode = sys.argv[1], sys.argv[2]
    if mode == "soak":
        seconds = float(sys.argv[3])
        signal.alarm(int(seconds) + 120)
        run_soak(harness, seconds)
        return
    signal.alarm(170)
    {"looks": run_looks, "budget": run_budget, "log": run_log}[mode](harness)


if __name__ == "__main__":
    main()
