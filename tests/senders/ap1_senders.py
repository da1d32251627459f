#!/usr/bin/python3
"""Independent AirPlay 1 senders stream a known WAV to receiver_harness over loopback.

    ap1_senders.py HARNESS SENDER [AIRTUNES_DIR]

SENDER is one of pulseaudio (module-raop-sink, UDP, ALAC), pipewire-udp (L16) and pipewire-tcp
(ALAC; PipeWire's RAOP sink with wireplumber), airtunes (the npm package node-airtunes2),
int-session (the sender below: L16 over UDP, written from the protocol, which keeps the SETUP
answer's Session value as a number, as common senders do) and int-resend (the same sender
leaving packets out and sending some out of order: it keeps what it sent and answers the
receiver's resend requests on its control port). The harness records the PCM it was handed;
the recording must match the source, resampled by sox to the recording's rate, by
cross-correlation, level and duration; int-session's recording, at the source rate, within
60 dB of signal-to-noise; int-resend's bit for bit, every packet left out asked for.
"""
import datetime
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

SECONDS = 2.0
RATE = 44100


def make_source(work, seconds=SECONDS):
    src = os.path.join(work, "src.wav")
    # Two sweeps: the cross-correlation has one clear peak, and left and right differ.
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", src, "synth", str(seconds),
                    "sine", "300-3000", "sine", "500-2000", "gain", "-6"], check=True)
    return src


def read_float_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not a WAV file"
    fmt = data.find(b"fmt ")
    channels = int.from_bytes(data[fmt + 10:fmt + 12], "little")
    rate = int.from_bytes(data[fmt + 12:fmt + 16], "little")
    body = data.find(b"data") + 8
    samples = np.frombuffer(data[body:], dtype="<f4")
    samples = samples[: len(samples) // channels * channels]
    return rate, samples.reshape(-1, channels)


def source_at(src, rate, work):
    out = os.path.join(work, "src-%d.f32" % rate)
    subprocess.run(["sox", src, "-t", "raw", "-e", "float", "-b", "32", "-L", "-r", str(rate), out], check=True)
    return np.fromfile(out, dtype="<f4").reshape(-1, 2)


class Harness:
    def __init__(self, harness, record, args=("--mode", "ap1")):
        self.log = open(os.path.join(record, "..", "harness.log"), "w")
        self.proc = subprocess.Popen([harness, *args, "--record", record], stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        first = self.proc.stdout.readline().split()
        assert len(first) == 2 and first[0] == "listening", first
        self.port = int(first[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            assert self.proc.wait(timeout=20) == 0, "harness did not stop cleanly"
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log.close()


def wait_recorded(record, seconds=SECONDS, stall=3.0, limit=30.0):
    """Waits until the recording holds the whole source or has stopped growing: a sender
    delivers its last packets some time after its player has returned."""
    path = os.path.join(record, "audio.wav")
    deadline = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            head = f.read(44)
        frames = 0
        if len(head) == 44:
            channels = int.from_bytes(head[22:24], "little") or 2
            rate = int.from_bytes(head[24:28], "little")
            frames = (os.path.getsize(path) - 44) // (4 * channels)
            if frames >= rate * (seconds + 0.5):
                return
        if frames != last:
            last, since = frames, time.monotonic()
        elif frames > 0 and time.monotonic() - since > stall:
            return
        time.sleep(0.1)


def run(cmd, timeout, **kw):
    result = subprocess.run(cmd, timeout=timeout, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (cmd[0], result.returncode, result.stdout, result.stderr))
    return result


def private_env(work):
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = os.path.join(work, "xdg")
    env["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    env["HOME"] = work
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    os.makedirs(env["XDG_CONFIG_HOME"])
    env.pop("PULSE_SERVER", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def pulseaudio_script(port):
    """PulseAudio's start-up script: its RAOP sink to the harness, named "harness".

    PulseAudio 16.1's sink, played into as soon as it exists, can see its stream recording before
    its I/O thread has taken the stream's sockets, and then aborts on its own assertion
    (raop-sink.c, "pa_assert(pollfd)"): a race between its two threads that a loaded machine
    makes likely, by when the receiver has answered every request. With autoreconnect its I/O
    thread waits for the connection instead; the two-sender test checks that a sink left idle
    after it was replaced still does not come back."""
    return ("load-module module-native-protocol-unix\n"
            "load-module module-raop-sink server=127.0.0.1:%d protocol=UDP encryption=none codec=ALAC "
            "autoreconnect=yes sink_name=harness\n" % port)


def send_pulseaudio(port, src, work, played=None, seconds=0.0, playing=None):
    """PulseAudio's RAOP sink plays src (seconds long, at most 30 s unless said) to the receiver
    at port; played() waits until the receiver has taken all of it (by default, until the
    harness's recording in work/record has). playing(daemon), when given, is called once the
    sink is there and returns what to call when the player is done."""
    env = private_env(work)
    script = os.path.join(work, "default.pa")
    with open(script, "w") as f:
        f.write(pulseaudio_script(port))
    log = open(os.path.join(work, "pulseaudio.log"), "w")
    daemon = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                               "--disallow-exit", "--log-target=stderr"], env=env, stdout=log, stderr=log)
    try:
        for _ in range(100):
            if subprocess.run(["pactl", "list", "short", "sinks"], env=env, capture_output=True,
                              text=True).stdout.find("harness") >= 0:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("PulseAudio did not load its RAOP sink")
        done = playing(daemon) if playing else (lambda: None)
        try:
            run(["paplay", "-d", "harness", src], max(30.0, seconds + 30.0), env=env)
        except AssertionError as failure:
            # The player only says its connection ended; the daemon's own log says why.
            log.flush()
            with open(os.path.join(work, "pulseaudio.log"), errors="replace") as f:
                raise AssertionError("%s\n--- PulseAudio's log ---\n%s" % (failure, f.read()[-4000:])) from None
        finally:
            done()
        # The sink sends what it buffered after paplay has written the last sample.
        (played or (lambda: wait_recorded(os.path.join(work, "record"))))()
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
        log.close()


def send_pipewire(port, src, work, transport, played=None, seconds=0.0):
    """PipeWire's RAOP sink plays src to the receiver at port; played() and seconds as for
    send_pulseaudio."""
    limit = int(max(30.0, seconds + 30.0))
    # Both decoders: 16-bit PCM over UDP, ALAC over the interleaved TCP stream.
    codec = "PCM" if transport == "udp" else "ALAC"
    env = private_env(work)
    conf = os.path.join(env["XDG_CONFIG_HOME"], "pipewire", "pipewire.conf.d")
    os.makedirs(conf)
    with open(os.path.join(conf, "raop.conf"), "w") as f:
        # Large quanta: the graph of a loaded machine misses fewer deadlines (each miss is
        # silence the sender inserts into its own stream).
        f.write("context.properties = {\n  default.clock.quantum = 2048\n  default.clock.min-quantum = 2048\n}\n"
                "context.modules = [\n  { name = libpipewire-module-raop-sink\n    args = {\n"
                "      raop.hostname = \"127.0.0.1\"\n      raop.port = %d\n      raop.transport = \"%s\"\n"
                "      raop.encryption.type = \"none\"\n      raop.audio.codec = \"%s\"\n"
                "      node.name = \"harness\"\n    }\n  }\n]\n" % (port, transport, codec))
    script = os.path.join(work, "play.sh")
    with open(script, "w") as f:
        # wireplumber gives up when the daemon's socket is not there yet.
        f.write("pipewire > pipewire.log 2>&1 &\nPW=$!\ntrap 'kill $WP $PW; wait' EXIT\n"
                "for i in $(seq 100); do pw-cli info 0 >/dev/null 2>&1 && break; sleep 0.1; done\n"
                "wireplumber > wireplumber.log 2>&1 &\nWP=$!\n"
                "for i in $(seq 100); do pw-cli ls Node 2>/dev/null | grep -q 'node.name = \"harness\"' && break; "
                "sleep 0.1; done\n"
                "date +%s.%N > play-started\n"
                f"timeout {limit} pw-play --latency=500ms --target harness \"$1\" || exit 1\n"
                "for i in $(seq 400); do [ -e \"$2\" ] && break; sleep 0.1; done\n")
    done = os.path.join(work, "recorded")
    player = subprocess.Popen(["dbus-run-session", "--", "sh", script, src, done], env=env, cwd=work,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        (played or (lambda: wait_recorded(os.path.join(work, "record"), limit=45.0)))()
        open(done, "w").close()
        out, _ = player.communicate(timeout=limit + 30)
        if player.returncode != 0:
            raise AssertionError("PipeWire's player failed (%d):\n%s" % (player.returncode, out))
    finally:
        if player.poll() is None:
            player.kill()
            player.wait()


def send_airtunes(port, src, work, airtunes_dir):
    raw = os.path.join(work, "src.raw")
    subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw], check=True)
    run(["node", os.path.join(airtunes_dir, "play_raw.js"), "127.0.0.1", str(port), raw], 60, cwd=airtunes_dir)


class RtspClient:
    """One RTSP control connection, read strictly: a status line, headers, a body of its
    Content-Length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")
        self.cseq = 0
        self.url = "rtsp://127.0.0.1/4242"

    def request(self, method, headers=(), body=b""):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, "*" if method == "OPTIONS" else self.url), "CSeq: %d" % self.cseq,
                 "User-Agent: int-session/1.0"]
        lines += ["%s: %s" % h for h in headers]
        if body:
            lines.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        status = self.file.readline().decode("ascii", "replace").rstrip("\r\n")
        parts = status.split(" ", 2)
        assert len(parts) >= 2 and parts[0] == "RTSP/1.0", "%s: no RTSP answer (%r)" % (method, status)
        answer = {}
        while True:
            line = self.file.readline().decode("ascii", "replace").rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            answer[name.strip().lower()] = value.strip()
        if "content-length" in answer:
            self.file.read(int(answer["content-length"]))
        assert int(parts[1]) == 200, "%s answered %s" % (method, status)
        return answer

    def close(self):
        self.file.close()
        self.sock.close()


# int-resend: the stream starts 136 packets before the sequence numbers wrap; these packets
# are never sent at first (two 31 apart, a run of three across the wrap, a run of four), and
# these pairs are sent swapped.
FIRST_SEQ = 65400
LEFT_OUT = (40, 100, 131, 135, 136, 137, 200, 231, 300, 301, 302, 303)
SWAPPED = (50, 250)


class ResendServer:
    """The sender's control port: answers each resend request (0x80 0xD5, the request's
    number, the first sequence number, the count; big-endian) with every packet asked for that
    it sent, each as 0x80 0xD6, two bytes, then the packet, to where the request came from."""

    def __init__(self, sock):
        self.sock = sock
        self.sent = {}
        self.asked = []
        self.sources = set()
        self.malformed = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def keep(self, seq, packet):
        with self.lock:
            self.sent[seq] = packet

    def serve(self):
        self.sock.settimeout(0.1)
        while self.running:
            try:
                datagram, source = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(datagram) != 8 or datagram[0] != 0x80 or datagram[1] != 0xD5:
                self.malformed.append(datagram)
                continue
            _, first, count = struct.unpack(">HHH", datagram[2:])
            with self.lock:
                self.sources.add(source)
                self.asked.append((first, count))
                packets = [self.sent.get((first + i) & 0xFFFF) for i in range(count)]
            for packet in packets:
                if packet is not None:
                    self.sock.sendto(b"\x80\xd6" + packet[2:4] + packet, source)

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)


def send_int_session(port, src, work, lossy=False):
    rate, pcm = 44100, None
    raw = os.path.join(work, "src.s16be")
    subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-B", raw], check=True)
    with open(raw, "rb") as f:
        pcm = f.read()
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    timing = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for s in (control, timing, data):
        s.bind(("127.0.0.1", 0))
    rtsp = RtspClient(port)
    try:
        rtsp.request("OPTIONS")
        sdp = ("v=0\r\no=int-session 4242 0 IN IP4 127.0.0.1\r\ns=int-session\r\nc=IN IP4 127.0.0.1\r\n"
               "t=0 0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/%d/2\r\n" % rate).encode()
        rtsp.request("ANNOUNCE", [("Content-Type", "application/sdp")], sdp)
        answer = rtsp.request("SETUP", [("Transport", "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;"
                                         "control_port=%d;timing_port=%d" % (control.getsockname()[1],
                                                                            timing.getsockname()[1]))])
        # The sender keeps the session as a number: anything else ends it here.
        session = int(answer["session"])
        server_port = None
        for piece in answer["transport"].split(";"):
            if piece.startswith("server_port="):
                server_port = int(piece[len("server_port="):])
        assert server_port, "SETUP answer without server_port: %r" % answer["transport"]
        rtsp.request("RECORD", [("Session", str(session)), ("Range", "npt=0-"), ("RTP-Info", "seq=0;rtptime=0")])

        frames_per_packet, frame_bytes = 352, 4
        step = frames_per_packet * frame_bytes
        first_seq = FIRST_SEQ if lossy else 0
        packets = []
        for index, at in enumerate(range(0, len(pcm), step)):
            payload = pcm[at:at + step]
            payload += bytes((-len(payload)) % frame_bytes)
            header = struct.pack(">BBHII", 0x80, 0xE0 if index == 0 else 0x60, (first_seq + index) & 0xFFFF,
                                 (index * frames_per_packet) & 0xFFFFFFFF, 0x1234ABCD)
            packets.append(header + payload)
        order = list(range(len(packets)))
        if lossy:
            for i in SWAPPED:
                order[i], order[i + 1] = order[i + 1], order[i]
            server = ResendServer(control)
        start = time.monotonic()
        for n, index in enumerate(order):
            if lossy:
                server.keep((first_seq + index) & 0xFFFF, packets[index])
            if not lossy or index not in LEFT_OUT:
                data.sendto(packets[index], ("127.0.0.1", server_port))
            # At the sender's real pace.
            delay = start + (n + 1) * frames_per_packet / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        wait_recorded(os.path.join(work, "record"), seconds=len(pcm) / (rate * frame_bytes), limit=15.0)
        rtsp.request("TEARDOWN", [("Session", str(session))])
        if lossy:
            server.stop()
            check_resends(server, answer["transport"], first_seq)
    finally:
        rtsp.close()
        for s in (control, timing, data):
            s.close()


def check_resends(server, transport, first_seq):
    """Every packet left out was asked for, at most twice, by requests from the receiver's
    control port; nothing was asked that had arrived in order."""
    control_port = None
    for piece in transport.split(";"):
        if piece.startswith("control_port="):
            control_port = int(piece[len("control_port="):])
    assert not server.malformed, "malformed resend requests: %r" % server.malformed
    assert server.sources == {("127.0.0.1", control_port)}, "requests from %r, the receiver's control port is %r" % (
        server.sources, control_port)
    times = {}
    for first, count in server.asked:
        assert 1 <= count <= 32, "a request for %d packets" % count
        for i in range(count):
            seq = (first + i) & 0xFFFF
            times[seq] = times.get(seq, 0) + 1
    left_out = {(first_seq + i) & 0xFFFF for i in LEFT_OUT}
    late = {(first_seq + i) & 0xFFFF for i in SWAPPED}
    assert left_out <= set(times), "never asked for: %s" % sorted(left_out - set(times))
    assert set(times) <= left_out | late, "asked for packets that came: %s" % sorted(set(times) - left_out - late)
    assert max(times.values()) <= 2, "asked more than twice: %r" % times
    print("int-resend: %d requests for %d packets" % (len(server.asked), sum(times.values())))


def check_exact(record, src, work, sender):
    """The recording at the source rate holds the whole source bit for bit, in one piece."""
    rate, got = read_float_wav(os.path.join(record, "audio.wav"))
    assert rate == RATE, "%s: recorded at %d Hz, not the source's %d" % (sender, rate, RATE)
    raw = os.path.join(work, "src.s16le")
    subprocess.run(["sox", src, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw], check=True)
    want = np.fromfile(raw, dtype="<i2").reshape(-1, 2).astype(np.float64)
    scaled = got.astype(np.float64) * 32768.0
    # Where the source's first sounding frame could be: silence matches anywhere.
    first = int(np.nonzero(np.any(want != 0, axis=1))[0][0])
    starts = np.nonzero(np.all(scaled == want[first], axis=1))[0] - first
    for at in starts[(starts >= 0) & (starts <= len(scaled) - len(want))]:
        differ = np.nonzero(np.any(scaled[at:at + len(want)] != want, axis=1))[0]
        if len(differ) == 0:
            print("%s: the source's %d frames recorded bit for bit from frame %d" % (sender, len(want), at))
            return
    raise AssertionError("%s: the source is not in the recording bit for bit (%d frames recorded, %d candidate "
                         "starts; receiver: %s)" % (sender, len(scaled), len(starts), receiver_gaps(work)))


def check_snr(record, src, work, sender):
    """The recording at the source rate holds the whole source: aligned by cross-correlation,
    its signal-to-noise ratio against the source is at least 60 dB."""
    rate, got = read_float_wav(os.path.join(record, "audio.wav"))
    assert rate == RATE, "%s: recorded at %d Hz, not the source's %d" % (sender, rate, RATE)
    want = source_at(src, rate, work)
    n = 1
    while n < len(got) + len(want):
        n *= 2
    corr = np.fft.irfft(np.fft.rfft(got[:, 0].astype(np.float64), n) *
                        np.conj(np.fft.rfft(want[:, 0].astype(np.float64), n)), n)
    lag = int(np.argmax(corr[: len(got)]))
    aligned = got[lag:lag + len(want)].astype(np.float64)
    assert len(aligned) == len(want), "%s: the recording holds %d of the source's %d frames" % (
        sender, len(aligned), len(want))
    ref = want.astype(np.float64)
    noise = np.sum((aligned - ref) ** 2)
    snr = 10 * np.log10(np.sum(ref ** 2) / max(noise, 1e-30))
    assert snr >= 60.0, "%s: SNR %.1f dB" % (sender, snr)
    print("%s: lag %d frames, SNR %.1f dB" % (sender, lag, snr))


def log_time(line):
    """The wall-clock time of a log line that starts with its RFC 3339 UTC timestamp."""
    stamp = line.split(None, 1)[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()


def sender_setup_seconds(work):
    """How long a player's audio waited for its sender's RTSP set-up: from the player's start
    (when the sender writes it down) to the RECORD the receiver logged; 0 otherwise."""
    started = os.path.join(work, "play-started")
    if not os.path.exists(started):
        return 0.0
    with open(started) as f:
        t0 = float(f.read().strip())
    with open(os.path.join(work, "harness.log"), errors="replace") as f:
        for line in f:
            if "RTSP request" in line and "method=RECORD" in line:
                return max(0.0, log_time(line) - t0)
    return 0.0


def receiver_gaps(work):
    """What the receiver says of packets that never came."""
    with open(os.path.join(work, "harness.log"), errors="replace") as f:
        lines = [line.split("ferrowind::raop::rtp: ", 1)[-1].strip() for line in f if "played as silence" in line]
    return lines[-1] if lines else "no packet missing"


def check(record, src, work, sender):
    rate, got = read_float_wav(os.path.join(record, "audio.wav"))
    with open(os.path.join(record, "events.log")) as f:
        events = f.read().splitlines()
    assert any(e.startswith("audio_format sample_rate=%d channels=2" % rate) for e in events), events
    want = source_at(src, rate, work)
    assert len(got) > rate // 2, "%s: only %d frames recorded" % (sender, len(got))

    # Where the source sits in the recording: the lag of the correlation peak (FFT-based), at
    # either sign. A negative lag is a recording that starts into the source: PipeWire's sink
    # drops what the player wrote while its own RTSP set-up ran (its first RTP packet, marker
    # bit set, already holds audio from 40-80 ms into the file on a quiet machine, more the
    # longer the set-up takes), so the head the sender never sent is bounded by a quarter
    # second plus the time from the player's start to the receiver's RECORD.
    n = 1
    while n < len(got) + len(want):
        n *= 2
    left_got, left_want = got[:, 0].astype(np.float64), want[:, 0].astype(np.float64)
    corr = np.fft.irfft(np.fft.rfft(left_got, n) * np.conj(np.fft.rfft(left_want, n)), n)
    lags = np.concatenate([np.arange(0, len(got)), np.arange(-(len(want) - 1), 0)])
    peaks = np.concatenate([corr[: len(got)], corr[n - (len(want) - 1):]])
    lag = int(lags[np.argmax(peaks)])
    head_cut = max(-lag, 0)
    allowed = rate // 4 + int(rate * sender_setup_seconds(work))
    assert head_cut <= allowed, "%s: the recording starts %d frames into the source (at most %d)" % (
        sender, head_cut, allowed)
    aligned = got[max(lag, 0):]
    want = want[head_cut:]
    usable = min(len(aligned), len(want))
    assert usable > 0.9 * len(want), "%s: the recording ends %d frames into the source" % (sender, usable)
    a, b = aligned[:usable].astype(np.float64), want[:usable].astype(np.float64)
    # Quarter seconds compared one by one, each at its own best lag within 20 ms of the one
    # before: a sender under load may slip a few milliseconds of its own silence in, which
    # shifts all that follows, so the slips add up.
    chunk, slack = rate // 4, rate // 50
    good = total = 0
    drift = 0
    for start in range(0, usable - chunk, chunk):
        ref = b[start:start + chunk]
        best, best_shift = 0.0, drift
        for shift in range(drift - slack, drift + slack + 1):
            at = start + shift
            if at < 0 or at + chunk > len(a):
                continue
            seg = a[at:at + chunk]
            r = min(np.dot(seg[:, ch], ref[:, ch]) /
                    max(np.sqrt(np.dot(seg[:, ch], seg[:, ch]) * np.dot(ref[:, ch], ref[:, ch])), 1e-12)
                    for ch in (0, 1))
            if r > best:
                best, best_shift = r, shift
        total += 1
        if best > 0.95:
            good += 1
            drift = best_shift
    assert good >= total - 1, "%s: %d of %d quarter seconds match the source (drift %d frames; receiver: %s)" % (
        sender, good, total, drift, receiver_gaps(work))
    level = 20 * np.log10(np.sqrt(np.mean(a ** 2)) / np.sqrt(np.mean(b ** 2)))
    assert abs(level) < 1.5, "%s: level differs by %.2f dB" % (sender, level)

    # Duration: the sound in the recording, frames above a threshold from first to last.
    loud = np.nonzero(np.abs(got[:, 0]) > 0.05)[0]
    duration = (loud[-1] - loud[0]) / rate if len(loud) else 0.0
    assert abs(duration - (SECONDS - head_cut / rate)) < 0.1, "%s: %.3f s of sound recorded" % (sender, duration)
    print("%s: lag %d frames, level %.2f dB, %.3f s" % (sender, lag, level, duration))


def main():
    harness, sender = os.path.abspath(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        record = os.path.join(work, "record")
        os.makedirs(record)
        int_session = sender in ("int-session", "int-resend")
        src = make_source(work, 3.0 if int_session else SECONDS)
        # The int-session recording is compared at the source rate, without a resampler.
        receiver = Harness(harness, record, ("--mode", "ap1", "--output-rate", str(RATE)) if int_session
                           else ("--mode", "ap1"))
        try:
            if int_session:
                send_int_session(receiver.port, src, work, lossy=sender == "int-resend")
            elif sender == "pulseaudio":
                send_pulseaudio(receiver.port, src, work)
            elif sender in ("pipewire-udp", "pipewire-tcp"):
                send_pipewire(receiver.port, src, work, sender.split("-")[1])
            elif sender == "airtunes":
                send_airtunes(receiver.port, src, work, os.path.abspath(sys.argv[3]))
            else:
                raise SystemExit("unknown sender " + sender)
        finally:
            try:
                receiver.stop()
            finally:
                if os.environ.get("AP1_SENDERS_KEEP"):
                    subprocess.run(["cp", "-r", work, os.environ["AP1_SENDERS_KEEP"]])
        if sender == "int-resend":
            check_exact(record, src, work, sender)
        elif int_session:
            check_snr(record, src, work, sender)
        else:
            check(record, src, work, sender)
    print("ok")


if __name__ == "__main__":
    main()
