#!/usr/bin/env python3
"""A click on a desktop notification, with the program in a real X server and a notification
server of the test's own on a private session bus.

The program (the shell probe, with the pages in notification_pages/) sends two notifications
from its main page; the server sees each with a default action. The test unmaps "main" as a
window manager does when it minimises a window, has another client of the bus forge a click on
the first notification (the program must not take it: only the notification server speaks for
its notifications), then has the server report a click on the second: "main" is mapped again
and focused, its page hears the action with the second notification's fields and routes itself
to the notification's address, and the program closes the notification it acted on.

Exits 77 (skipped) without Xvfb, dbus-daemon or Python's GObject bindings.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_xvfb_test import Checks, run, start_xvfb, stop_child, viewable, wait_until, windows_by_role  # noqa: E402
from xvfb_program import program_environment  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


class Lines:
    """What a child wrote to a file, read afresh on each look."""

    def __init__(self, path):
        self.path = path

    def all(self):
        try:
            with open(self.path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []


def reports(lines, stage):
    out = []
    for line in lines.all():
        m = re.match(r"probe main \d+: (.*)$", line)
        if m:
            value = json.loads(m.group(1))
            if value.get("stage") == stage:
                out.append(value)
    return out


def notified(lines):
    found = {}
    for line in lines.all():
        m = re.match(r"notified (\d+) (.*)$", line)
        if m:
            found[int(m.group(1))] = json.loads(m.group(2))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--close-window", required=True)
    parser.add_argument("--pages", required=True)
    args = parser.parse_args()
    if not shutil.which("dbus-daemon") or not shutil.which("gdbus"):
        print("skipped: dbus-daemon or gdbus missing")
        return SKIP
    if subprocess.run(["/usr/bin/python3", "-c", "from gi.repository import Gio"], capture_output=True).returncode:
        print("skipped: Python's GObject bindings (python3-gi) missing")
        return SKIP

    work = tempfile.mkdtemp(prefix="notification-xvfb-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    xvfb, display = start_xvfb(env)
    if not xvfb:
        shutil.rmtree(work, ignore_errors=True)
        return SKIP
    env["DISPLAY"] = display
    checks = Checks()
    bus = server = program = None
    try:
        address = "unix:path=" + os.path.join(work, "session-bus")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + address],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(os.path.join(work, "session-bus")), 20):
            print("FAILED: the private session bus did not start")
            return 1
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        server_lines = Lines(os.path.join(work, "server.out"))
        with open(server_lines.path, "w") as out:
            server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_server.py")], env=env,
                                      stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True)
        if not checks.check("notification server ready", wait_until(lambda: "ready" in server_lines.all(), 30),
                            "\n".join(server_lines.all())):
            return 1

        program_env = program_environment(dict(env), work, display, {"ORBELUNE_PROBE_PAGES": args.pages, "CI": "1"})
        program_lines = Lines(os.path.join(work, "program.out"))
        with open(program_lines.path, "w") as out, open(os.path.join(work, "program.err"), "w") as err:
            program = subprocess.Popen([args.program], env=program_env, stdout=out, stderr=err)

        sent = wait_until(lambda: reports(program_lines, "sent"))
        if not checks.check("the page sent two notifications", bool(sent) and sent[0]["sent"] == [None, None]
                            and sent[0]["listener"] == 1, str(sent) + open(os.path.join(work, "program.err")).read()[-3000:]):
            return 1
        shown = wait_until(lambda: (lambda n: n if len(n) == 2 else None)(notified(server_lines))) or {}
        ids = {v["summary"]: k for k, v in shown.items()}
        checks.check("both reached the notification server with a default action",
                     set(ids) == {"Message 1", "Message 2"} and
                     all(v["actions"][:1] == ["default"] and v["body"] == "from the test" for v in shown.values()),
                     str(shown))
        checks.check("one that requires interaction does not expire",
                     [shown[ids["Message 1"]]["timeout"], shown[ids["Message 2"]]["timeout"]] == [-1, 0]
                     if len(ids) == 2 else False, str(shown))

        main_windows = wait_until(lambda: viewable(windows_by_role(env), "main"))
        if not checks.check("main mapped after the hand-over", bool(main_windows), str(windows_by_role(env))):
            return 1
        wid = main_windows[0][0]
        unmapped = run([args.close_window, "--unmap", wid], env)
        checks.check("main unmapped as a window manager minimises it",
                     unmapped.returncode == 0 and
                     wait_until(lambda: not viewable(windows_by_role(env), "main"), 20), unmapped.stderr)

        # Another client of the session bus claims a click on the first notification.
        forged = run(["gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications", "--signal",
                      "org.freedesktop.Notifications.ActionInvoked", f"uint32 {ids.get('Message 1', 1)}", "default"],
                     env)
        checks.check("a forged click went out on the bus", forged.returncode == 0, forged.stderr)

        server.stdin.write(f"click {ids.get('Message 2', 2)}\n")
        server.stdin.flush()
        actions = wait_until(lambda: reports(program_lines, "action"))
        action = actions[0] if actions else {}
        checks.check("the page heard the server's click, not the forged one, with the notification's data",
                     action.get("actions") == 1 and action.get("from") == "" and
                     action.get("payload") == {"url": "/channels/2?focus=1", "type": "message", "tag": "chat-2",
                                               "data": {"n": 2}}, str(actions))
        checks.check("the page routed itself to the notification's address",
                     action.get("path") == "/channels/2?focus=1", str(action))
        checks.check("main mapped again", bool(wait_until(lambda: viewable(windows_by_role(env), "main"), 20)),
                     str(windows_by_role(env)))
        checks.check("main focused", bool(wait_until(lambda: [r for r in reports(program_lines, "focus")
                                                              if r["actions"] >= 1], 20)),
                     str(reports(program_lines, "focus")))
        checks.check("the program closed the notification it acted on",
                     bool(wait_until(lambda: f"closed {ids.get('Message 2', 2)}" in server_lines.all(), 20)),
                     "\n".join(server_lines.all()))
        checks.check("only one action reached the page", len(reports(program_lines, "action")) == 1,
                     str(reports(program_lines, "action")))
    finally:
        if server:
            server.stdin.close()
        for proc in (program, server, bus, xvfb):
            stop_child(proc)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
