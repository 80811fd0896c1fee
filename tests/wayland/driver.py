#!/usr/bin/python3
"""The Wayland window test's driver, run inside the session tests/wayland/run sets up (sway, the session
and accessibility buses, WAYLAND_DISPLAY and SWAYSOCK set, the work folder as the current folder).

1. The hub starts natively on Wayland (its window is a Wayland view with the hub's application id) and its
   welcome screen appears in the accessibility tree.
2. Another window takes the focus: a second hub with a runtime folder of its own, so it is no second start.
3. A second start without an activation token asks the open window to raise itself; the compositor keeps
   the focus where it is, as Wayland does with windows that raise themselves.
4. A second start with the launcher's token (XDG_ACTIVATION_TOKEN) raises it: the hub has the focus.
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pyatspi

WORK = Path.cwd()
EXECUTABLE = WORK / "HALVEX HUB.app" / "Contents" / "MacOS" / "HalvexHub"
DEADLINE = 30


class Failed(Exception):
    pass


def wait_for(what, probe, deadline=DEADLINE):
    until = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > until:
            raise Failed(f"timed out after {deadline} s waiting for {what}")
        time.sleep(0.1)


def hub_environment(runtime, **extra):
    environment = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    environment.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QUICK_BACKEND="software",
                       XDG_RUNTIME_DIR=str(runtime),
                       # An address where nothing answers: the welcome screen is all this test needs.
                       HVX_API_BASE_URL="http://127.0.0.1:9",
                       WAYLAND_DISPLAY=str(Path(os.environ["XDG_RUNTIME_DIR"]) / os.environ["WAYLAND_DISPLAY"]))
    environment.pop("QT_QPA_PLATFORM", None)
    environment.update(extra)
    return environment


def start_hub(name, runtime, **extra):
    runtime.mkdir(mode=0o700, exist_ok=True)
    log = open(WORK / f"{name}.log", "ab")
    return subprocess.Popen([str(EXECUTABLE)], env=hub_environment(runtime, **extra), stdout=log, stderr=log)


def second_start(runtime, **extra):
    """Starts the hub again and returns its exit status: 0 when the open window answered."""
    log = open(WORK / "second-start.log", "ab")
    return subprocess.run([str(EXECUTABLE)], env=hub_environment(runtime, **extra), stdout=log, stderr=log,
                          timeout=DEADLINE).returncode


def views():
    """Every window sway manages, as its tree's nodes."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree", "-r"], check=True, capture_output=True,
                                     text=True).stdout)
    found, stack = [], [tree]
    while stack:
        node = stack.pop()
        if node.get("pid"):
            found.append(node)
        stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))
    return found


def view_of(process):
    return next((view for view in views() if view["pid"] == process.pid), None)


def focused_pid():
    return next((view["pid"] for view in views() if view.get("focused")), None)


def accessible_texts(pid):
    """The names of the showing nodes of the application with that process id."""
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        names, stack = set(), [app]
        while stack:
            node = stack.pop()
            try:
                names.add(node.name or "")
                stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
            except Exception:
                continue
        return names
    return set()


def main():
    wait_for("the accessibility bus", lambda: pyatspi.Registry.getDesktop(0) is not None)
    runtime = Path(os.environ["XDG_RUNTIME_DIR"])
    hub = start_hub("hub", runtime)
    other = None
    try:
        view = wait_for("the hub's window in sway", lambda: view_of(hub))
        if view.get("app_id") != "com.halvex.hub" or view.get("shell") != "xdg_shell":
            raise Failed(f"the window is no native Wayland window of the hub: {view.get('shell')}, "
                         f"{view.get('app_id')!r}")
        wait_for("the welcome screen in the accessibility tree",
                 lambda: {"HALVEX HUB", "Log In or Sign Up"} <= accessible_texts(hub.pid)
                 or {"HALVEX HUB", "Try Again"} <= accessible_texts(hub.pid))
        print("the hub runs on Wayland; its welcome screen is in the accessibility tree", flush=True)

        other = start_hub("other", WORK / "run-other")
        wait_for("the other window to take the focus", lambda: focused_pid() == other.pid)

        if second_start(runtime) != 0:
            raise Failed("a second start without a token did not reach the open window")
        time.sleep(1.5)  # what the compositor would have done by now, it did not do
        if focused_pid() != other.pid:
            raise Failed("the compositor gave the focus away without an activation token")

        token = subprocess.run([str(WORK / "halvex-activation-token")], check=True, capture_output=True,
                               text=True).stdout.strip()
        if second_start(runtime, XDG_ACTIVATION_TOKEN=token) != 0:
            raise Failed("a second start with a token did not reach the open window")
        wait_for("the open window to be raised with the token", lambda: focused_pid() == hub.pid, deadline=10)
        if hub.poll() is not None:
            raise Failed(f"the hub ended with status {hub.returncode}")
        print("a second start with the launcher's token raised the open window", flush=True)
        return 0
    except Failed as error:
        print(f"FAILED: {error}", file=sys.stderr)
        print(json.dumps([{k: v.get(k) for k in ("pid", "app_id", "shell", "focused", "name")} for v in views()],
                         indent=1), file=sys.stderr)
        return 1
    finally:
        for process in (hub, other):
            if process is not None and process.poll() is None:
                process.terminate()
                process.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
