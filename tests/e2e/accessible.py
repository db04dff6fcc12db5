"""The windows of a running program as a screen reader sees them, over the
accessibility bus (AT-SPI) of the D-Bus session in the environment:

    python3 accessible.py PID    prints them as JSON
    python3 accessible.py        the same for each PID it reads, a line each

or windows(pid) from Python."""
import json
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", ImportWarning)  # the GObject bindings' importer
    import pyatspi


def windows(pid):
    """The shown windows of the process `pid`, each a dict: its "title",
    its "labels" (the texts of those shown, in order) and its "buttons"
    ({caption: usable})."""
    found = []
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:  # an application that has just ended
            continue
        for window in app:
            if window is None or not window.getState().contains(pyatspi.STATE_SHOWING):
                continue
            labels, buttons = [], {}

            def walk(node):
                for child in node:
                    if child is None:
                        continue
                    role = child.getRole()
                    # A hidden label (the alert's reason, when it has none)
                    # is not read, as a screen reader does not read it.
                    if role == pyatspi.ROLE_LABEL and child.getState().contains(pyatspi.STATE_SHOWING):
                        labels.append(child.name)
                    elif role == pyatspi.ROLE_PUSH_BUTTON:
                        buttons[child.name] = child.getState().contains(pyatspi.STATE_ENABLED)
                    walk(child)
            walk(window)
            found.append({"title": window.name, "labels": labels, "buttons": buttons})
    return found


if __name__ == "__main__":
    for pid in sys.argv[1:] or sys.stdin:
        print(json.dumps(windows(int(pid))), flush=True)
