#!/usr/bin/env python3
"""Line coverage of src/ from a gcov build whose tests have run.

Usage: scripts/coverage.py [BUILD_DIR]   (default build-coverage)

Runs gcov over every object of the program's own sources and prints one line
per source folder and the total, as lines executed / lines with code. The
figure is for reading: nothing fails on it.
"""
import os
import subprocess
import sys
import tempfile
from collections import defaultdict

def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-coverage")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src = os.path.join(root, "src") + os.sep
    gcdas = []
    for d, _, files in os.walk(os.path.join(build, "src")):
        gcdas += [os.path.join(d, f) for f in files if f.endswith(".gcda")]
    if not gcdas:
        sys.exit("coverage: no .gcda files under %s/src: run the tests of a coverage build first" % build)
    # Per source line, executed anywhere (a header's line counts once).
    lines = defaultdict(dict)
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["gcov", "-p"] + gcdas,
                       cwd=out, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in os.listdir(out):
            with open(os.path.join(out, name), encoding="utf-8", errors="replace") as f:
                source = None
                for line in f:
                    parts = line.split(":", 2)
                    if len(parts) < 3:
                        continue
                    count, number = parts[0].strip(), parts[1].strip()
                    if number == "0" and parts[2].startswith("Source:"):
                        source = os.path.normpath(os.path.join(build, parts[2][len("Source:"):].strip()))
                        if not source.startswith(src):
                            break
                        continue
                    if source is None or count == "-":
                        continue
                    hit = not count.startswith("#") and not count.startswith("=")
                    key = int(number)
                    lines[source][key] = lines[source].get(key, False) or hit
    folders = defaultdict(lambda: [0, 0])
    for source, per in lines.items():
        folder = os.path.relpath(os.path.dirname(source), root)
        folders[folder][0] += sum(per.values())
        folders[folder][1] += len(per)
    total = [0, 0]
    for folder in sorted(folders):
        hit, all_ = folders[folder]
        total[0] += hit
        total[1] += all_
        print("%-24s %6d / %6d  %5.1f%%" % (folder, hit, all_, 100.0 * hit / all_))
    print("%-24s %6d / %6d  %5.1f%%" % ("src (all)", total[0], total[1], 100.0 * total[0] / total[1]))

if __name__ == "__main__":
    main()
