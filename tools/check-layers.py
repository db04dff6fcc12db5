#!/usr/bin/env python3
"""Checks that the program's folders include each other in one direction
only: app -> ui -> link -> constants -> platform, that inside platform
the drivers and backends stay below the parts they serve, and that the
program never reaches the test seams of the serial driver or the files.
Prints every include that runs the wrong way and exits 1 when there is
one."""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

# What each folder may include, besides itself. A folder not listed here
# (tests, tools, the simulator) may include anything.
ALLOWED = {
    "app": {"ui", "link", "constants", "platform", "platform/qt"},
    "ui": {"link", "constants", "platform"},
    "link": {"constants", "platform"},
    "constants": {"platform"},
    # The component opens its devices through the POSIX driver.
    "platform": {"platform/posix"},
    # The serial driver and the scripted devices serve the component: they
    # see its driver interface, never the component itself.
    "platform/posix": {"platform"},
    "platform/testing": {"platform", "platform/posix"},
    "platform/qt": {"platform"},
}
# Headers of platform/ that the drivers below the component may not use.
COMPONENT_ONLY = {"platform/VaComm.h"}
# The test seams, each with the folders that may include it: the part that
# offers it and the test backend (tests, outside these folders, may too).
TEST_SEAMS = {
    "platform/posix/PosixSerialTesting.h": {"platform/posix", "platform/testing"},
    "platform/posix/PortNamesTesting.h": {"platform/posix", "platform/testing"},
    "platform/FilesTesting.h": {"platform", "platform/testing"},
}


def folder_of(path):
    folder = os.path.dirname(path)
    while folder and folder not in ALLOWED:
        folder = os.path.dirname(folder)
    return folder or None


def main():
    wrong = []
    for base in ALLOWED:
        top = os.path.join(ROOT, base)
        for name in sorted(os.listdir(top)) if os.path.isdir(top) else []:
            path = os.path.join(base, name)
            if not os.path.isfile(os.path.join(ROOT, path)) or not re.search(r"\.(h|cpp|in)$", name):
                continue
            with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target in TEST_SEAMS and base not in TEST_SEAMS[target]:
                        wrong.append("%s:%d: %s includes the test seams %s" % (path, number, base, target))
                        continue
                    to = folder_of(target)
                    if to is None or to == base:
                        continue
                    if to not in ALLOWED[base] or (base in ("platform/posix", "platform/testing")
                                                   and target in COMPONENT_ONLY):
                        wrong.append("%s:%d: %s includes %s" % (path, number, base, target))
    for w in wrong:
        print(w)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
