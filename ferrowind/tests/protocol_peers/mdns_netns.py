"""Two network namespaces joined by a veth pair, each with its own D-Bus bus and Avahi daemon,
so that a test can advertise on one side and browse from the other without any multicast
leaving the namespaces.

Usage:
  mdns_netns.py up DIR        make the namespaces and start the daemons; prints "bus " and the
                              D-Bus address of the advertising side ("a"), or "skip " and the
                              reason when namespaces cannot be made here (not root, no tools).
  mdns_netns.py browse DIR TYPE INSTANCE [gone]
                              from side "b", resolve TYPE until INSTANCE is seen (or, with
                              "gone", until it is no longer seen); prints avahi-browse's
                              resolved lines for it. Exit 1 when that does not happen in time.
  mdns_netns.py publish DIR TYPE INSTANCE PORT
                              from side "b", publish a service (kept until `down`); returns
                              once the daemon has established it.
  mdns_netns.py down DIR      stop the daemons and delete the namespaces; safe to repeat.

DIR holds the configuration, the bus sockets and a state file; `down` removes it.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

BROWSE_SECONDS = 15
ADDRESSES = {"a": "192.0.2.1/24", "b": "192.0.2.2/24"}


def state_path(d):
    return os.path.join(d, "state.json")


def load(d):
    try:
        with open(state_path(d)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def save(d, state):
    with open(state_path(d), "w") as f:
        json.dump(state, f)


def run(*cmd, timeout=10, check=True, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=check, env=env)


def bus_address(d, side):
    return "unix:path=" + os.path.join(d, side, "bus")


def write_configs(d, side, iface):
    sd = os.path.join(d, side)
    os.makedirs(sd, exist_ok=True)
    with open(os.path.join(sd, "bus.conf"), "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{bus_address(d, side)}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
    with open(os.path.join(sd, "avahi.conf"), "w") as f:
        f.write(f"""[server]
host-name=ferrowind-{side}
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
""")


def start_daemons(d, state, side):
    sd = os.path.join(d, side)
    ns = state["ns"][side]
    log = open(os.path.join(sd, "dbus.log"), "w")
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + os.path.join(sd, "bus.conf")],
                           stdout=log, stderr=log, start_new_session=True)
    state["pids"].append(bus.pid)
    save(d, state)
    for _ in range(100):
        if os.path.exists(os.path.join(sd, "bus")):
            break
        time.sleep(0.05)
    # A private /run keeps each daemon's pid file apart from the other's and the host's.
    script = ("mount -t tmpfs fwrun /run && mkdir -p /run/avahi-daemon && "
              "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + os.path.join(sd, "avahi.conf"))
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address(d, side))
    log = open(os.path.join(sd, "avahi.log"), "w")
    avahi = subprocess.Popen(["ip", "netns", "exec", ns, "sh", "-c", script], stdout=log, stderr=log, env=env,
                             start_new_session=True)
    state["pids"].append(avahi.pid)
    save(d, state)


def daemon_running(d, side):
    try:
        r = run("dbus-send", "--bus=" + bus_address(d, side), "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                "org.freedesktop.Avahi.Server.GetState", timeout=2, check=False)
    except subprocess.TimeoutExpired:
        return False
    return r.returncode == 0 and "int32 2" in r.stdout


def up(d):
    if os.geteuid() != 0:
        print("skip network namespaces need root")
        return 0
    for tool in ("ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-browse"):
        if not shutil.which(tool):
            print(f"skip {tool} is not installed")
            return 0
    os.makedirs(d, exist_ok=True)
    tag = f"{os.getpid() % 100000}"
    state = {"ns": {"a": f"fwmdns-a-{tag}", "b": f"fwmdns-b-{tag}"},
             "if": {"a": f"fwa{tag}", "b": f"fwb{tag}"}, "pids": []}
    save(d, state)
    try:
        run("ip", "netns", "add", state["ns"]["a"])
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        reason = (getattr(e, "stderr", "") or str(e)).strip().replace("\n", " ")
        print(f"skip cannot make a network namespace: {reason}")
        return 0
    run("ip", "netns", "add", state["ns"]["b"])
    run("ip", "link", "add", state["if"]["a"], "netns", state["ns"]["a"], "type", "veth", "peer", "name",
        state["if"]["b"], "netns", state["ns"]["b"])
    for side in ("a", "b"):
        ns, iface = state["ns"][side], state["if"][side]
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns, "addr", "add", ADDRESSES[side], "dev", iface)
        run("ip", "-n", ns, "link", "set", iface, "up")
        write_configs(d, side, iface)
        start_daemons(d, state, side)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if daemon_running(d, "a") and daemon_running(d, "b"):
            print("bus " + bus_address(d, "a"))
            return 0
        time.sleep(0.1)
    print("the Avahi daemons did not come up", file=sys.stderr)
    for side in ("a", "b"):
        for name in ("dbus.log", "avahi.log"):
            try:
                with open(os.path.join(d, side, name)) as f:
                    sys.stderr.write(f"--- {side}/{name}\n" + f.read())
            except OSError:
                pass
    return 1


def unescape(label):
    # avahi-browse writes "\DDD" for bytes it escapes.
    out, i = bytearray(), 0
    raw = label.encode()
    while i < len(raw):
        if raw[i] == 0x5C and i + 4 <= len(raw) and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif raw[i] == 0x5C and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


def browse(d, service_type, instance, want_gone):
    state = load(d)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address(d, "b"))
    # Well inside the test's own time limit, so that its clean-up always runs.
    deadline = time.monotonic() + BROWSE_SECONDS
    while time.monotonic() < deadline:
        try:
            r = run("ip", "netns", "exec", state["ns"]["b"], "avahi-browse", "-rptk", service_type, timeout=5,
                    check=False, env=env)
            lines = r.stdout.splitlines()
        except subprocess.TimeoutExpired:
            lines = []
        found = [ln for ln in lines if ln.startswith("=;") and unescape(ln.split(";")[3]) == instance]
        if want_gone and not found:
            return 0
        if not want_gone and found:
            for ln in found:
                fields = ln.split(";", 9)
                fields[3] = unescape(fields[3])
                print(";".join(fields))
            return 0
        time.sleep(0.2)
    return 1


def publish(d, service_type, instance, port):
    state = load(d)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address(d, "b"))
    out_path = os.path.join(d, "b", f"publish-{len(state['pids'])}.log")
    out = open(out_path, "w")
    p = subprocess.Popen(["avahi-publish-service", instance, service_type, port], stdout=out, stderr=out, env=env,
                         start_new_session=True)
    state["pids"].append(p.pid)
    save(d, state)
    for _ in range(100):
        with open(out_path) as f:
            if "Established under name" in f.read():
                return 0
        if p.poll() is not None:
            break
        time.sleep(0.05)
    return 1


def down(d):
    state = load(d)
    if state:
        for pid in reversed(state["pids"]):
            try:
                os.killpg(pid, signal.SIGTERM)
            except OSError:
                pass
        for pid in reversed(state["pids"]):
            for _ in range(50):
                try:
                    if os.waitpid(pid, os.WNOHANG)[0]:
                        break
                except ChildProcessError:
                    # Not our child: it was started by the `up` run; poll for it instead.
                    try:
                        os.kill(pid, 0)
                    except OSError:
                        break
                time.sleep(0.05)
            else:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except OSError:
                    pass
        for side in ("a", "b"):
            run("ip", "netns", "del", state["ns"][side], check=False)
    shutil.rmtree(d, ignore_errors=True)
    return 0


def main():
    cmd, d = sys.argv[1], sys.argv[2]
    if cmd == "up":
        return up(d)
    if cmd == "browse":
        return browse(d, sys.argv[3], sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "gone")
    if cmd == "publish":
        return publish(d, sys.argv[3], sys.argv[4], sys.argv[5])
    if cmd == "down":
        return down(d)
    return 2


if __name__ == "__main__":
    sys.exit(main())
