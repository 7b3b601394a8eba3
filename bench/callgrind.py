#!/usr/bin/env python3
"""Counts the instructions extraer executes on each small workload under
callgrind: a figure that, unlike wall time on a shared machine, moves only
when the code does. Prints the totals and each workload's hottest
functions (inclusive of nothing: self cost)."""
import argparse
import json
import os
import re
import subprocess
import sys


_symbols = {}


def nearest_symbol(lib, addr):
    """The exported symbol at or before addr in lib, for functions callgrind
    shows as bare addresses (libraries without a symbol table)."""
    if lib not in _symbols:
        out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True,
                             text=True).stdout
        _symbols[lib] = sorted((int(f[0], 16), f[-1]) for f in
                               (l.split() for l in out.splitlines()) if len(f) >= 3)
    best = None
    for a, name in _symbols[lib]:
        if a > addr:
            break
        best = (a, name)
    if not best:
        return None
    return best[1] if best[0] == addr else "%s+0x%x" % (best[1], addr - best[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workloads", required=True)
    ap.add_argument("--extraer", required=True)
    ap.add_argument("--top", type=int, default=8)
    args = ap.parse_args()
    with open(args.workloads) as f:
        workloads = json.load(f)
    base = os.path.dirname(os.path.abspath(args.workloads))
    summary = ["| workload | output bytes | instructions (Ir) | Ir per output byte | status |",
               "|---|---:|---:|---:|---|"]
    details = []
    for name, wl in workloads.items():
        out = os.path.join(base, "out")
        subprocess.run(["rm", "-rf", out], check=True)
        os.makedirs(out)
        for d in wl["premade_dirs"]:
            os.makedirs(os.path.join(out, d), exist_ok=True)
        run_dir = os.path.join(base, "run-extraer")
        os.makedirs(run_dir, exist_ok=True)
        with open(os.path.join(run_dir, ".env"), "w") as f:
            f.write("RAR_FOLDER=%s\nOUTPUT_DIR=%s\n" % (wl["folder"], out))
        cg_out = os.path.join(base, "callgrind.%s.out" % name)
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg_out,
                            args.extraer], cwd=run_dir, capture_output=True, text=True)
        errors = [l for l in p.stderr.splitlines() if "Error al extraer" in l]
        status = "ok" if p.returncode == 0 and not errors else (
            "FAIL: " + (errors[0].split(": ", 1)[-1][:100] if errors else "exit %d" % p.returncode))
        ir = None
        with open(cg_out) as f:
            for line in f:
                m = re.match(r"(summary|totals):\s+(\d+)", line)
                if m:
                    ir = int(m.group(2))
        summary.append("| %s | %d | %s | %s | %s |" % (
            name, wl["bytes"], "{:,}".format(ir) if ir else "-",
            "%.2f" % (ir / wl["bytes"]) if ir and wl["bytes"] else "-", status))
        ann = subprocess.run(["callgrind_annotate", "--threshold=99", cg_out],
                             capture_output=True, text=True).stdout
        rows = []
        take = False
        for line in ann.splitlines():
            if re.match(r"^-+$", line.strip()) and rows == [] and take is False:
                continue
            m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line)
            if m and "PROGRAM TOTALS" not in line:
                fn = m.group(3)
                fn = re.sub(r"^[^:\s]+:(?=[^:])", "", fn, count=1)
                lib = re.search(r"\[([^]]*)\]$", fn.strip())
                fn = re.sub(r"\s*\[[^]]*\]$", "", fn.strip())
                if re.fullmatch(r"0x[0-9a-f]+", fn) and lib:
                    sym = nearest_symbol(lib.group(1), int(fn, 16))
                    if sym:
                        fn = "%s (%s)" % (sym, os.path.basename(lib.group(1)))
                rows.append("    %6s%%  %s" % (m.group(2), fn[:110]))
            if len(rows) >= args.top:
                break
        details.append("%s (%s):\n%s" % (name, status, "\n".join(rows)))
        subprocess.run(["rm", "-rf", out], check=True)
    print("\n".join(summary))
    print()
    print("\n\n".join(details))


if __name__ == "__main__":
    main()
