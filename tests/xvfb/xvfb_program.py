"""What the playback and program cases under Xvfb share: the program's environment in a
private home, and stopping the program and the X server within bounds."""

import os
import signal
import subprocess


def program_environment(env, work, display, extra):
    """Points the program at the display and at directories below work; extra is added last."""
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, 0o700, exist_ok=True)
    env.update({
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "HOME": work,
        "XDG_RUNTIME_DIR": runtime,
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "NO_AT_BRIDGE": "1",
    })
    # The sanitizers' false reports about the libraries' own doings (see the two files).
    here = os.path.dirname(os.path.abspath(__file__))
    for variable, name in (("LSAN_OPTIONS", "lsan.supp"), ("UBSAN_OPTIONS", "ubsan.supp")):
        env[variable] = ":".join(filter(None, [env.get(variable), "suppressions=" + os.path.join(here, name)]))
    env.update(extra)
    return env


def cache_dir(cache):
    os.makedirs(cache, exist_ok=True)
    return cache


def tail(path, size=3000):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:]
    except OSError:
        return ""


def stop(proc, signal_number=signal.SIGTERM, seconds=15):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal_number)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
