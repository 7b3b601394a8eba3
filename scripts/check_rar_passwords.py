#!/usr/bin/env python3
"""Reads every encrypted archive of a RAR conformance set with its known
password through the reader (build/tests/rar_list) and compares each entry
the listing expects to read (name, type, size, SHA-256) byte for byte.

    scripts/check_rar_passwords.py RAR_SET_DIR RAR_LIST_BINARY
"""
import json
import os
import re
import subprocess
import sys


def unescape(text):
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text.encode())


def main():
    folder, binary = sys.argv[1], sys.argv[2]
    manifest = json.load(open(os.path.join(folder, "manifest.json")))
    failed = passed = 0
    for row in manifest["archives"]:
        password = row.get("password")
        listing = row.get("password_entries")
        if not password or not listing:
            continue
        part = row.get("features", {}).get("volume_part", "")
        if part and not part.startswith("1 of"):
            # A later volume read alone begins with a continued entry: the
            # program fails there (invalid block) where the reference listing
            # skips it; the conformance check covers that outcome.
            print(f"SKIP {row['file']}: later volume")
            continue
        out = subprocess.run([binary, os.path.join(folder, row["file"]), password],
                             capture_output=True, timeout=600).stdout.split(b"\n")
        got = {}
        for line in out:
            cols = line.split(b"\t")
            if len(cols) >= 6 and cols[0].isdigit():
                got[int(cols[0])] = cols
        problems = []
        for line in open(os.path.join(folder, listing), encoding="utf-8"):
            if line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            if not cols[0].isdigit() or not cols[5].startswith("ok"):
                continue
            if "password '" in cols[5] and f"password '{password}'" not in cols[5]:
                continue  # an entry under another password
            index = int(cols[0])
            want = [cols[1].encode(), unescape(cols[2]), cols[3].encode(), cols[4].encode(), b"ok"]
            have = got.get(index)
            if have is None or [have[1], have[2], have[3], have[4], have[5]] != want:
                problems.append(f"entry {index}: want {want}, got {have}")
        if problems:
            failed += 1
            print(f"FAIL {row['file']}: " + "; ".join(problems))
        else:
            passed += 1
            print(f"PASS {row['file']}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
