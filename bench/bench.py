#!/usr/bin/env python3
"""Runs extraer and the peer extractors on the workloads and prints a table.

Every run goes into a fresh output folder on the file system of the cache;
the tools alternate inside each repetition so that a slow patch of a shared
machine hits all of them alike. Times are taken around the child and its
resources come from wait4: CPU is user+sys of the whole process tree, peak
memory the largest RSS of any process in it.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MB = 1e6  # throughput in decimal megabytes, like the peers' own figures


def sh_loop(cmd):
    """A shell loop running cmd once per (output folder, archive) pair given
    as arguments; $OUT and $a are the pair. One shell for the whole workload
    keeps the per-archive spawn cost alike for every peer."""
    return ["sh", "-c",
            'while [ $# -gt 1 ]; do OUT="$1"; a="$2"; shift 2; %s || exit 1; done' % cmd, "sh"]


def pairs(out, arcs, wl):
    """(output folder, archive) pairs: every archive into the one output folder."""
    res = []
    for a in arcs:
        res += [out, a]
    return res


# extraer itself, and an earlier build of it (--baseline) measured in the
# same run for a before/after comparison under the same load.
EXTRAER_ROWS = ("extraer", "extraer-base")


def tool_table(baseline):
    """name -> (formats, argv builder(out, archives, wl), is_peer, is_bar)."""
    tools = {}
    tools["extraer"] = ("zip rar5 rar4", None, False, False)
    if baseline:
        tools["extraer-base"] = ("zip rar5 rar4", None, False, False)
    tools["bsdtar"] = ("zip rar5 rar4",
                       lambda out, arcs, wl: sh_loop('bsdtar -xf "$a" -C "$OUT"') + pairs(out, arcs, wl),
                       True, True)
    # On ZIP, 7zz reads the same archives; on a workload with its own .7z
    # copies (rar4-ppmd-text), it decodes those, on one thread like extraer.
    tools["7zz"] = ("zip rar4",
                    lambda out, arcs, wl: (
                        sh_loop('7zz x -y -bd -mmt=1 -o"$OUT" "$a" >/dev/null') + pairs(out, wl["sevenz"], wl)
                        if "sevenz" in wl else
                        sh_loop('7zz x -y -bd -o"$OUT" "$a" >/dev/null') + pairs(out, arcs, wl)),
                    True, True)
    tools["unzip"] = ("zip",
                      lambda out, arcs, wl: sh_loop('unzip -o -q "$a" -d "$OUT"') + pairs(out, arcs, wl),
                      True, True)
    # The official RAR decoder (as WebAssembly): what users pick instead for
    # RAR, so it is a bar like the native peers.
    tools["unrar-wasm"] = ("rar5 rar4",
                           lambda out, arcs, wl: ["node", os.path.join(HERE, "unrar.js")] + pairs(out, arcs, wl),
                           True, True)
    tools["limit:cp-r"] = ("zip rar5 rar4",
                           lambda out, arcs, wl: ["cp", "-r", wl["ref"] + "/.", out],
                           False, False)
    tools["limit:cat"] = ("zip rar5 rar4",
                          lambda out, arcs, wl: ["sh", "-c", 'cat "$@" >/dev/null', "sh"] + arcs,
                          False, False)
    return tools


def measure(argv, cwd, env, log_path):
    """Wall, CPU and peak RSS of argv. The RSS comes from /usr/bin/time: a
    process forked from this Python would start its high-water mark at
    Python's own size, which exec keeps."""
    rss_path = log_path + ".rss"
    with open(log_path, "wb") as log:
        t0 = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path] + argv, cwd=cwd,
                             env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    rss_kb = 0
    try:
        with open(rss_path) as f:
            rss_kb = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        pass
    return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "rss_kb": rss_kb,
            "rc": p.returncode}


def tree_size(root):
    files = total = 0
    for dirpath, _, filenames in os.walk(root):
        for n in filenames:
            try:
                total += os.lstat(os.path.join(dirpath, n)).st_size
                files += 1
            except OSError:
                pass
    return files, total


def fresh_out(base, wl):
    out = os.path.join(base, "out")
    if os.path.exists(out):
        subprocess.run(["rm", "-rf", out], check=True)
    os.makedirs(out)
    for d in wl["premade_dirs"]:
        os.makedirs(os.path.join(out, d), exist_ok=True)
    return out


def run_extraer(binary, base, wl, out, log_path):
    """One run: a run folder whose .env points at the workload's folder and
    the output folder, as a user would start it."""
    run_dir = os.path.join(base, "run-extraer")
    os.makedirs(run_dir, exist_ok=True)
    with open(os.path.join(run_dir, ".env"), "w") as f:
        f.write("RAR_FOLDER=%s\nOUTPUT_DIR=%s\n" % (wl["folder"], out))
    env = {k: v for k, v in os.environ.items() if k not in ("RAR_FOLDER", "OUTPUT_DIR")}
    argv = [binary]
    r = measure(argv, run_dir, env, log_path)
    with open(log_path, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    failures = [line for line in log.splitlines() if "Error al extraer" in line]
    if failures:
        r["rc"] = r["rc"] or 1
        r["why"] = failures[0].split(": ", 1)[-1][:110]
    return r


def fmt_mb(kb):
    return "%.1f" % (kb / 1024.0)


def pair_members(workloads, names):
    """{pair name: its selected workloads}."""
    pairs = {}
    for n in names:
        if workloads[n].get("pair"):
            pairs.setdefault(workloads[n]["pair"], []).append(n)
    return pairs


def interleaved_pairs(args, workloads, names, wanted, base):
    """The pair's two halves again, extraer only, alternating half by half:
    each repetition's RAR run and DEFLATE run are neighbours in time, so
    their ratio is taken under one load. Returns {(pair, tool): [ratio per
    repetition]}."""
    pairs = pair_members(workloads, names)
    ratios = {}
    for pair, members in pairs.items():
        halves = sorted(members, key=lambda n: workloads[n]["format"] == "zip")  # RAR half first
        if len(halves) != 2 or workloads[halves[1]]["format"] != "zip":
            continue
        for tool in EXTRAER_ROWS:
            if tool not in wanted:
                continue
            binary = args.extraer if tool == "extraer" else args.baseline
            got = []
            for rep in range(args.reps):
                cpu = {}
                for n in (halves if rep % 2 == 0 else halves[::-1]):
                    out = fresh_out(base, workloads[n])
                    os.sync()
                    r = run_extraer(binary, base, workloads[n], out,
                                    os.path.join(base, "log-interleaved.txt"))
                    if r["rc"] == 0:
                        cpu[n] = r["cpu"]
                if len(cpu) == 2 and cpu[halves[1]] > 0:
                    got.append(cpu[halves[0]] / cpu[halves[1]])
            if got:
                ratios[(pair, tool)] = got
    return ratios


def pair_lines(workloads, names, results, interleaved):
    """For each pair of workloads (same content, two formats): extraer's CPU
    time on the RAR half divided by its CPU time on the ZIP half."""
    pairs = pair_members(workloads, names)
    lines = []
    for pair, members in pairs.items():
        for tool in EXTRAER_ROWS:
            # The median, and the fastest repetition: the halves run minutes
            # apart, so their repetitions cannot be paired, and the fastest
            # of each is the figure a busy neighbour moves least.
            cpu = {}
            low = {}
            for n in members:
                row = next((r for r in results if r["workload"] == n and r["tool"] == tool
                            and "cpu" in r and r["status"] == "ok"), None)
                if row:
                    cpu[workloads[n]["format"]] = row["cpu"]
                    low[workloads[n]["format"]] = min(row["cpus"])
            rar = next((v for k, v in cpu.items() if k != "zip"), None)
            if rar is not None and cpu.get("zip"):
                lowrar = next(v for k, v in low.items() if k != "zip")
                fastest = "; fastest runs %.3f / %.3f s: %.2fx" % (lowrar, low["zip"], lowrar / low["zip"])
                lines.append("%s: %s CPU %.3f s (RAR) / %.3f s (DEFLATE): RAR5/inflate %.2fx%s" % (
                    pair, tool, rar, cpu["zip"], rar / cpu["zip"], fastest))
            if (pair, tool) in interleaved:
                got = interleaved[(pair, tool)]
                lines.append("%s: %s interleaved, the halves alternating: RAR5/inflate %.2fx "
                             "(median of %d per-repetition ratios, %.2f-%.2f)" % (
                                 pair, tool, statistics.median(got), len(got), min(got), max(got)))
    return [""] + lines if lines else []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workloads", required=True, help="workloads.json")
    ap.add_argument("--extraer", required=True)
    ap.add_argument("--baseline", default="", help="an earlier extraer binary, row extraer-base")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", default="", help="comma-separated workload names")
    ap.add_argument("--tools", default="", help="comma-separated tool names")
    ap.add_argument("--markdown", default="", help="also write the table here")
    args = ap.parse_args()

    with open(args.workloads) as f:
        workloads = json.load(f)
    base = os.path.dirname(os.path.abspath(args.workloads))
    tools = tool_table(args.baseline)
    env = dict(os.environ)
    env["NODE_PATH"] = os.path.join(os.path.dirname(base), "node_modules")
    only = args.only.split(",") if args.only else []
    # A pair's or a group's name selects all its workloads.
    names = [n for n in workloads if not only or n in only
             or workloads[n].get("pair") in only or workloads[n].get("group") in only]
    wanted = [t for t in tools if not args.tools or t in args.tools.split(",")]
    if "limit:cp-r" in wanted and not any(tools[t][2] for t in wanted):
        wanted.insert(0, "bsdtar")  # the copy row copies the tree a peer made

    uptime_start = open("/proc/loadavg").read().split()[:3]
    results = []
    for name in names:
        wl = workloads[name]
        fam = "zip" if wl["format"] == "zip" else wl["format"]
        arcs = [os.path.join(wl["folder"], a) for a in wl["archives"]]
        wl["ref"] = os.path.join(base, "ref-" + name)
        runnable = [t for t in wanted if fam in tools[t][0].split()
                    and (t != "7zz" or fam == "zip" or "sevenz" in wl)]
        # Warm the page cache with the archives: every tool then reads memory.
        subprocess.run(["sh", "-c", 'cat "$@" >/dev/null', "sh"] + arcs + wl.get("sevenz", []), check=False)
        samples = {t: [] for t in runnable}
        status = {t: "ok" for t in runnable}
        # Every tool's first tree must hold the workload's files and bytes.
        expected = (wl["files"], wl["bytes"])
        if os.path.exists(wl["ref"]):
            subprocess.run(["rm", "-rf", wl["ref"]], check=True)
        print("bench: %s: %d archives, %.1f MB written per run, %d reps" %
              (name, len(arcs), wl["bytes"] / MB, args.reps), file=sys.stderr)
        for rep in range(args.reps):
            # Each repetition starts with another tool: a run pays for some of
            # the file system's deferred work left by the run before it (the
            # previous tree's removal), so a fixed order favours later rows.
            shift = rep % len(runnable)
            for t in runnable[shift:] + runnable[:shift]:
                if status[t] != "ok" and not status[t].startswith("differs"):
                    continue  # a tool that failed once is not timed again
                if t == "limit:cp-r" and not os.path.isdir(wl["ref"]):
                    status[t] = "no reference tree"
                    continue
                out = fresh_out(base, wl)
                os.sync()
                log_path = os.path.join(base, "log-%s.txt" % t.replace(":", "-"))
                if t in EXTRAER_ROWS:
                    r = run_extraer(args.extraer if t == "extraer" else args.baseline, base, wl, out, log_path)
                else:
                    r = measure(tools[t][1](out, arcs, wl), base, env, log_path)
                if r["rc"] != 0:
                    why = r.get("why") or open(log_path, "rb").read().decode("utf-8", "replace").strip()
                    status[t] = "FAIL: " + (why.splitlines()[-1][:110] if why else "exit %d" % r["rc"])
                    continue
                if rep == 0 and not t.startswith("limit:"):
                    got = tree_size(out)
                    if got != expected:
                        # Still timed; such a row is never the bar.
                        status[t] = "differs: %d files %d bytes, expected %d files %d bytes" % (
                            got + expected)
                    elif tools[t][2] and not os.path.isdir(wl["ref"]):
                        os.rename(out, wl["ref"])  # the tree limit:cp-r copies
                samples[t].append(r)
        moved = {"limit:cat": sum(os.path.getsize(a) for a in arcs)}
        if os.path.isdir(wl["ref"]):
            moved["limit:cp-r"] = tree_size(wl["ref"])[1]
        for t in runnable:
            s = samples[t]
            row = {"tool": t, "workload": name, "status": status[t],
                   "bytes": moved.get(t, wl["bytes"]),
                   "peer": tools[t][2], "bar": tools[t][3]}
            if s:
                row["wall"] = statistics.median(x["wall"] for x in s)
                row["cpu"] = statistics.median(x["cpu"] for x in s)
                row["cpus"] = [x["cpu"] for x in s]  # in repetition order
                row["rss_kb"] = max(x["rss_kb"] for x in s)
                row["n"] = len(s)
            results.append(row)
        fresh_out(base, wl)

    interleaved = interleaved_pairs(args, workloads, names, wanted, base)
    uptime_end = open("/proc/loadavg").read().split()[:3]
    lines = []
    cpu = "?"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    fs = subprocess.run(["stat", "-f", "-c", "%T", base], capture_output=True, text=True).stdout.strip()
    lines.append("CPU: %s, %d cores; %s; file system %s; %d reps; load average %s at start, %s at end" % (
        cpu, os.cpu_count(), platform.release(), fs, args.reps,
        " ".join(uptime_start), " ".join(uptime_end)))
    lines.append("")
    lines.append("| tool | workload | median wall s | CPU s | peak RSS MB | output MB/s | x best peer | x bsdtar | CPU x bsdtar | x unrar-wasm | status |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name in names:
        rows = [r for r in results if r["workload"] == name]
        bar = [r["wall"] for r in rows if r["bar"] and "wall" in r and r["status"] == "ok"]
        best = min(bar) if bar else None
        bsdrow = next((r for r in rows if r["tool"] == "bsdtar" and "wall" in r
                       and r["status"] == "ok"), None)
        bsd = bsdrow["wall"] if bsdrow else None
        bsdcpu = bsdrow["cpu"] if bsdrow else None
        # Shown even when its tree differs (its status says so): the time of
        # the official decoder is the figure users compare with.
        wasmrow = next((r for r in rows if r["tool"] == "unrar-wasm" and "wall" in r), None)
        wasm = wasmrow["wall"] if wasmrow else None
        for r in rows:
            if "wall" not in r:
                lines.append("| %s | %s | - | - | - | - | - | - | - | - | %s |" % (r["tool"], name, r["status"]))
                continue
            lines.append("| %s | %s | %.3f | %.3f | %s | %.0f | %s | %s | %s | %s | %s |" % (
                r["tool"], name, r["wall"], r["cpu"], fmt_mb(r["rss_kb"]),
                r["bytes"] / MB / r["wall"],
                "%.2f" % (best / r["wall"]) if best else "-",
                "%.2f" % (bsd / r["wall"]) if bsd else "-",
                "%.2f" % (bsdcpu / r["cpu"]) if bsdcpu and r["cpu"] > 0 else "-",
                "%.2f" % (wasm / r["wall"]) if wasm else "-",
                r["status"]))
    sevenz = [n for n in names if "sevenz" in workloads[n]]
    if sevenz:
        # The same text as RAR PPMd and as .7z PPMd: decoding CPU time per
        # output MB against 7-Zip's decoder on its own archive.
        lines.append("")
        # "x 7zz paired": the median over repetitions of 7zz's CPU time over
        # the row's in the same repetition, where the two ran back to back
        # under the same load.
        lines.append("| tool | workload | order | packed MB rar / 7z | extraer CPU s | extraer CPU s/MB | 7zz CPU s | 7zz CPU s/MB | x 7zz | x 7zz paired |")
        lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for name in sevenz:
            wl = workloads[name]
            rows = {r["tool"]: r for r in results if r["workload"] == name and "cpu" in r}
            sz = rows.get("7zz")
            mb = wl["bytes"] / MB
            for tool in EXTRAER_ROWS:
                ex = rows.get(tool)
                if tool != "extraer" and not ex:
                    continue
                paired = "-"
                if ex and sz and len(ex.get("cpus", [])) == len(sz.get("cpus", [])) > 0 and min(ex["cpus"]) > 0:
                    paired = "%.2f" % statistics.median(z / e for z, e in zip(sz["cpus"], ex["cpus"]))
                lines.append("| %s | %s | %d | %.2f / %.2f | %s | %s | %s | %s | %s | %s |" % (
                    tool, name, wl["order"], wl["packed"] / MB, wl["packed_7z"] / MB,
                    "%.3f" % ex["cpu"] if ex else "-", "%.4f" % (ex["cpu"] / mb) if ex else "-",
                    "%.3f" % sz["cpu"] if sz else "-", "%.4f" % (sz["cpu"] / mb) if sz else "-",
                    "%.2f" % (sz["cpu"] / ex["cpu"]) if ex and sz and ex["cpu"] > 0 else "-", paired))
    lines.append("")
    lines.append("x columns: the other tool's median divided by this row's (above 1: this row is faster).")
    lines.append("Limit rows: MB/s of the bytes copied (cp -r of the first peer's tree) or read (cat).")
    lines += pair_lines(workloads, names, results, interleaved)
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    with open(os.path.join(base, "results.json"), "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
