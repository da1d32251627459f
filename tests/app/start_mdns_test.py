#!/usr/bin/env python3
"""scripts/start-mdns against stand-ins of the system's commands.

The stand-ins (avahi-daemon, systemctl, dbus-daemon, dbus-send, id) write down how they were
called and keep their state in files, so no daemon is started and nothing outside the test's
directory changes. Each case sets up the system (daemon running or not, systemd or no init
system, root or not, system bus answering or not) and checks what the script ran, what it told
the user and how it ended.
"""

import argparse
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

STUBS = {
    "avahi-daemon": """
echo "avahi-daemon $*" >> "$STUB_STATE/calls"
case "$1" in
  --check) [[ -e "$STUB_STATE/avahi-running" ]] ;;
  -D) [[ -e "$STUB_STATE/avahi-refuses" ]] && exit 255; touch "$STUB_STATE/avahi-running" ;;
  *) exit 2 ;;
esac
""",
    "systemctl": """
echo "systemctl $*" >> "$STUB_STATE/calls"
[[ "$*" == "start avahi-daemon.service" ]] && touch "$STUB_STATE/avahi-running"
""",
    "dbus-daemon": """
echo "dbus-daemon $*" >> "$STUB_STATE/calls"
[[ -e "$ORBELUNE_MDNS_SYSROOT/run/dbus/pid" ]] && exit 1
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
  "$ORBELUNE_MDNS_SYSROOT/run/dbus/system_bus_socket"
touch "$STUB_STATE/bus-up"
""",
    "dbus-send": """
[[ -e "$STUB_STATE/bus-up" ]]
""",
    "id": """
[[ "$1" == "-u" ]] && cat "$STUB_STATE/uid"
""",
}

SUDO_BOTH = ("sudo sh -c 'mkdir -p /run/dbus && rm -f /run/dbus/pid && dbus-daemon --system --fork && "
             "avahi-daemon -D'")

# name, running, systemd, root, bus up, stale pid file, expected calls (after the first check),
# exit code, text the user is told
CASES = [
    ("already running", True, False, False, False, False, [], 0, None),
    ("systemd as root", False, True, True, False, False,
     ["systemctl start avahi-daemon.service", "avahi-daemon --check"], 0, "started the mDNS daemon"),
    ("systemd as a user", False, True, False, False, False, [], 1, "sudo systemctl start avahi-daemon.service"),
    ("no init, root, no bus, stale pid file", False, False, True, False, True,
     ["dbus-daemon --system --fork", "avahi-daemon -D", "avahi-daemon --check"], 0, "started the mDNS daemon"),
    ("no init, root, bus up", False, False, True, True, False,
     ["avahi-daemon -D", "avahi-daemon --check"], 0, "started the mDNS daemon"),
    ("no init, a user, no bus", False, False, False, False, False, [], 1, SUDO_BOTH),
    ("no init, a user, bus up", False, False, False, True, False, [], 1, "  sudo avahi-daemon -D"),
]


def write_stubs(bin_dir, names):
    os.makedirs(bin_dir)
    for name in names:
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/usr/bin/env bash\n" + STUBS[name])
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def run_case(script, work, case):
    name, running, systemd, root, bus_up, stale_pid, calls, code, told = case
    state = os.path.join(work, "state")
    sysroot = os.path.join(work, "sys")
    os.makedirs(state)
    os.makedirs(os.path.join(sysroot, "run", "dbus"))
    if systemd:
        os.makedirs(os.path.join(sysroot, "run", "systemd", "system"))
    if running:
        open(os.path.join(state, "avahi-running"), "w").close()
    if bus_up:
        socket.socket(socket.AF_UNIX).bind(os.path.join(sysroot, "run", "dbus", "system_bus_socket"))
        open(os.path.join(state, "bus-up"), "w").close()
    if stale_pid:
        with open(os.path.join(sysroot, "run", "dbus", "pid"), "w") as f:
            f.write("999999\n")
    with open(os.path.join(state, "uid"), "w") as f:
        f.write("0\n" if root else "1000\n")
    bin_dir = os.path.join(work, "bin")
    write_stubs(bin_dir, STUBS)
    return invoke(script, bin_dir, state, sysroot)


def invoke(script, bin_dir, state, sysroot):
    # Only the stand-ins and the basic tools: no real daemon command can be reached.
    tools = os.path.join(os.path.dirname(bin_dir), "tools")
    os.makedirs(tools, exist_ok=True)
    for tool in ("bash", "env", "seq", "sleep", "touch", "cat", "mkdir", "rm", "python3"):
        if not os.path.exists(os.path.join(tools, tool)):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
    env = {"PATH": bin_dir + ":" + tools, "STUB_STATE": state, "ORBELUNE_MDNS_SYSROOT": sysroot}
    result = subprocess.run(["bash", script], env=env, capture_output=True, text=True, timeout=60)
    calls_path = os.path.join(state, "calls")
    calls = open(calls_path).read().splitlines() if os.path.exists(calls_path) else []
    return result, calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    failed = 0
    for case in CASES:
        name, _, _, _, _, stale_pid, calls, code, told = case
        work = tempfile.mkdtemp(prefix="start-mdns-")
        try:
            result, made = run_case(args.script, work, case)
            problems = []
            if made[:1] != ["avahi-daemon --check"]:
                problems.append(f"the first call is not the check: {made}")
            if made[1:] != calls:
                problems.append(f"calls {made[1:]}, expected {calls}")
            if result.returncode != code:
                problems.append(f"exit code {result.returncode}, expected {code}")
            if told and told not in result.stderr:
                problems.append(f"not told {told!r}")
            if stale_pid and os.path.exists(os.path.join(work, "sys", "run", "dbus", "pid")):
                problems.append("the stale pid file is still there")
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if problems:
            failed += 1
            print(f"FAILED: {name}: {'; '.join(problems)}\n{result.stderr}")
        else:
            print(f"ok: {name}")

    # Without the daemon's package the script says how to install it.
    work = tempfile.mkdtemp(prefix="start-mdns-")
    try:
        bin_dir = os.path.join(work, "bin")
        write_stubs(bin_dir, [n for n in STUBS if n != "avahi-daemon"])
        state = os.path.join(work, "state")
        os.makedirs(state)
        result, _ = invoke(args.script, bin_dir, state, os.path.join(work, "sys"))
        if result.returncode == 1 and "apt-get install -y --no-install-recommends avahi-daemon" in result.stderr:
            print("ok: daemon missing")
        else:
            failed += 1
            print(f"FAILED: daemon missing: {result.returncode}\n{result.stderr}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(CASES) + 1 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
