#!/usr/bin/env python3
"""Runs the conformance corpus checker and fails on any failure, except one
kind that extraer makes on purpose: a logged message that differs from the
expected one only because a control byte of a name (a NUL, a line feed, an
escape) is written as its escape ("\\x00", "\\n", "\\x1b") instead of raw, so
that no entry name can forge or split a log line. The checker prints both
messages with control bytes shown as escapes, so such a failure shows two
identical texts; any other failure counts.

    scripts/check_corpus.py BINARY [checker options...]
"""
import os
import re
import subprocess
import sys

# The corpus lies beside the project, as CI places it.
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus", "check")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    run = subprocess.run([sys.executable, CHECK] + sys.argv[1:], capture_output=True, text=True,
                         errors="backslashreplace")
    sys.stderr.write(run.stderr)
    failed = 0
    escaped = []
    pat = re.compile(r'^FAIL (\S+): failure message should be "(.*)": got "(.*)"$')
    for line in run.stdout.splitlines():
        print(line)
        if not line.startswith("FAIL "):
            continue
        m = pat.match(line)
        if m and m.group(2) == m.group(3) and "\\x" in m.group(2):
            escaped.append(m.group(1))
        else:
            failed += 1
    if escaped:
        print("control bytes written as escapes on purpose: %s" % ", ".join(escaped))
    # The checker exits 1 when anything failed; more means it could not run.
    if failed or run.returncode not in (0, 1) or (run.returncode == 1 and not escaped):
        print("corpus: %d unexpected failure(s), checker exit %d" % (failed, run.returncode))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
