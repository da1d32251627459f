#!/usr/bin/env python3
"""The updater as the program's page uses it, in a real X server, against an HTTPS server on
loopback whose certificate comes from a certificate authority the test makes (and hands to the
program; the system's trust store is not touched).

A copy of the program (the shell probe, with the pages in updater_pages/) runs from a
directory of its own. Its page checks for an update, downloads and installs it with a progress
channel and restarts the program. First with a package one byte of which was changed after it
was signed: the install is refused with the reason and the program's file is left as it was.
Then with the package as minisign signed it: the progress adds up to the package, the file is
replaced by the package (a small shell script), and the restart runs that new file.

Exits 77 (skipped) without Xvfb, openssl or minisign.
"""

import argparse
import base64
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_xvfb_test import Checks, start_xvfb, stop_child, wait_until  # noqa: E402
from xvfb_program import program_environment  # noqa: E402

SKIP = 77
NEW_PROGRAM = b'#!/bin/sh\necho "new program: $*" > "$ORBELUNE_TEST_MARKER"\n'


def sh(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, timeout=60)


def make_material(work):
    """A test CA with a certificate for 127.0.0.1, a minisign key pair and the signed package."""
    sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=updater test CA", "-keyout", "ca.key", "-out", "ca.pem"], work)
    sh(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr"], work)
    with open(os.path.join(work, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    sh(["openssl", "x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-extfile", "san.ext", "-out", "server.pem"], work)
    sh(["minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec"], work)
    www = os.path.join(work, "www")
    os.mkdir(www)
    with open(os.path.join(www, "package"), "wb") as f:
        f.write(NEW_PROGRAM)
    sh(["minisign", "-S", "-s", "key.sec", "-m", "www/package", "-x", "package.minisig"], work)
    tampered = bytearray(NEW_PROGRAM)
    tampered[len(tampered) // 2] ^= 1
    with open(os.path.join(www, "tampered"), "wb") as f:
        f.write(tampered)
    with open(os.path.join(work, "key.pub"), "rb") as f:
        key = base64.b64encode(f.read()).decode()
    with open(os.path.join(work, "package.minisig"), "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    return www, key, signature


def serve(www, work):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=www, **kw)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work, "server.pem"), os.path.join(work, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def reports(path, stage):
    out = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = re.match(r"probe main \d+: (.*)$", line)
                if m and json.loads(m.group(1)).get("stage") == stage:
                    out.append(json.loads(m.group(1)))
    except OSError:
        pass
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--pages", required=True)
    args = parser.parse_args()
    if not shutil.which("openssl") or not shutil.which("minisign"):
        print("skipped: openssl or minisign missing")
        return SKIP
    work = tempfile.mkdtemp(prefix="updater-xvfb-")
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "https_proxy", "HTTPS_PROXY",
                        "all_proxy", "ALL_PROXY")}
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    checks = Checks()
    server = None
    running = []
    try:
        www, key, signature = make_material(work)
        server = serve(www, work)
        base = f"https://127.0.0.1:{server.server_address[1]}/"
        home = os.path.join(work, "installed")
        os.mkdir(home)
        program = os.path.join(home, "orbelune")
        shutil.copy2(args.program, program)
        with open(program, "rb") as f:
            original = f.read()
        marker = os.path.join(work, "relaunched.txt")

        for name, package in (("tampered", "tampered"), ("signed", "package")):
            with open(os.path.join(www, name + ".json"), "w") as f:
                json.dump({"version": "0.1.10", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
                           "platforms": {"linux-x86_64": {"url": base + package, "signature": signature},
                                         "linux-aarch64": {"url": base + package, "signature": signature}}}, f)
            out = os.path.join(work, name + ".out")
            program_env = program_environment(dict(env), work, display, {
                "ORBELUNE_PROBE_PAGES": args.pages,
                "ORBELUNE_PROBE_UPDATE_ENDPOINT": base + name + ".json",
                "ORBELUNE_PROBE_UPDATE_KEY": key,
                "ORBELUNE_PROBE_UPDATE_CA": os.path.join(work, "ca.pem"),
                "ORBELUNE_TEST_MARKER": marker,
                "CI": "1",
            })
            with open(out, "w") as o, open(os.path.join(work, name + ".err"), "w") as e:
                proc = subprocess.Popen([program, "--first-start"], env=program_env, stdout=o, stderr=e)
            running.append(proc)
            installed = wait_until(lambda: reports(out, "installed") or reports(out, "checked")[1:])
            checked = reports(out, "checked")
            update = checked[0]["update"] if checked else None
            checks.check(f"{name}: the check offers 0.1.10",
                         isinstance(update, dict) and update.get("version") == "0.1.10" and
                         update.get("currentVersion") == "0.1.4" and update.get("body") == "Fixes",
                         str(checked) + open(os.path.join(work, name + ".err")).read()[-2000:])
            result = installed[0] if installed else {}
            events = result.get("events", [])
            if name == "tampered":
                checks.check("tampered: the install is refused with the reason",
                             "signature does not match the package" in str(result.get("installed")), str(result))
                with open(program, "rb") as f:
                    checks.check("tampered: the program's file is unchanged", f.read() == original)
                checks.check("tampered: nothing else was left beside it", os.listdir(home) == ["orbelune"],
                             str(os.listdir(home)))
                stop_child(proc)
                checks.check("tampered: the program ends when asked", proc.returncode is not None)
                continue
            checks.check("signed: installed", result.get("installed") == "ok", str(result))
            checks.check("signed: progress from Started to Finished adds up to the package",
                         events[:1] == [{"event": "Started", "data": {"contentLength": len(NEW_PROGRAM)}}] and
                         events[-1:] == [{"event": "Finished"}] and
                         sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress") ==
                         len(NEW_PROGRAM), str(events))
            with open(program, "rb") as f:
                checks.check("signed: the program's file is the package", f.read() == NEW_PROGRAM)
            checks.check("signed: the restart runs the new file with the program's arguments",
                         wait_until(lambda: os.path.exists(marker) and open(marker).read() ==
                                    "new program: --first-start\n"),
                         open(marker).read() if os.path.exists(marker) else "no marker")
            checks.check("signed: the old program ends with 0 after the restart",
                         wait_until(lambda: proc.poll() is not None) and proc.returncode == 0,
                         str(proc.returncode) + open(os.path.join(work, name + ".err")).read()[-2000:])
    finally:
        if server:
            server.shutdown()
        for proc in running + [xvfb]:
            stop_child(proc)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
