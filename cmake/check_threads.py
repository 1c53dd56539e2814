#!/usr/bin/env python3
"""No thread of the shipped programs is detached after it has started.

A thread that nobody joins is created detached (tessiva's start_detached). A detach after the
start races the thread's own end: glibc marks the thread detached and only then looks whether it
has ended, so a thread that ends in between frees its own stack and descriptor, and the detaching
thread reads freed memory. Short-lived threads (a connection that only answers a refusal) draw that
race thousands of times a second under a storm.

Looks through the sources of what ships (the motor core, the drivers, the server and the library;
their tests and benchmarks are not shipped) for a detach call: `.detach()`, `->detach()` or
`pthread_detach(`. Prints each and exits 1 if there is one.
Usage: check_threads.py [ROOT]
"""
import pathlib
import re
import sys

SHIPPED = ["motor_core", "motor_vendors", "integrations/tessiva", "kestrun"]
NOT_SHIPPED = {"tests", "bench", "test_support"}

detach_re = re.compile(r"(?:\.|->)\s*detach\s*\(\s*\)|\bpthread_detach\s*\(")


def check(root):
    found = []
    for top in SHIPPED:
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            rel = path.relative_to(root)
            if path.suffix not in {".cpp", ".hpp", ".h", ".c"} or not path.is_file():
                continue
            if any(part in NOT_SHIPPED or part.startswith("build") for part in rel.parts):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if detach_re.search(line):
                    found.append(f"{rel.as_posix()}:{number}: {line.strip()}")
    for f in found:
        print(f)
    print(f"{len(found)} detach calls in the shipped sources")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(check(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
