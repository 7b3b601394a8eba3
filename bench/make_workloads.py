#!/usr/bin/env python3
"""Builds the benchmark workloads in the cache folder, once.

Each workload is one folder of archives (what RAR_FOLDER points at) plus a
line in workloads.json: its archives, the bytes an extraction writes, and
the folders to make in a fresh output folder first (this program creates a
folder only for a directory entry, and some corpus archives list their
folders after their files; every tool gets the same pre-made folders).

ZIP content comes from the machine (/usr/share text, /usr/lib binaries) and
is chosen by sorted path, so two builds on one machine are identical. RAR
content comes from the shared conformance corpus, replicated until a run
lasts a few seconds; without the corpus the RAR workloads are skipped.
Every copy of a RAR archive gets its own entry names (see rename_rar), so
all copies extract into one output folder without rewriting each other's
files, like a folder of different archives would.
"""
import argparse
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import zipfile
import zlib

MB = 1024 * 1024


def collect(roots, min_size, max_size, max_files, max_bytes, skip_ext=()):
    """Regular readable files under roots, sorted by path, within the bounds."""
    picked, total = [], 0
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if name.endswith(skip_ext):
                    continue
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if not stat.S_ISREG(st.st_mode) or not (min_size <= st.st_size <= max_size):
                    continue
                if not os.access(path, os.R_OK):
                    continue
                picked.append((path, st.st_size))
                total += st.st_size
                if len(picked) >= max_files or total >= max_bytes:
                    return picked
    return picked


def write_zip(dest, prefix, files, method):
    """An archive whose folders come before their files, each folder once."""
    tmp = dest + ".part"
    seen = set()
    written = 0
    with zipfile.ZipFile(tmp, "w", compression=method, compresslevel=6 if method else None,
                         allowZip64=True) as z:
        for path, _ in files:
            rel = prefix + "/" + path.lstrip("/")
            parts = rel.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                d = "/".join(parts[:i]) + "/"
                if d not in seen:
                    seen.add(d)
                    z.writestr(zipfile.ZipInfo(d), b"")
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            info = zipfile.ZipInfo(rel)
            info.compress_type = method
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
            written += len(data)
    os.replace(tmp, dest)
    return written


def split(files, parts):
    n = max(1, (len(files) + parts - 1) // parts)
    return [files[i:i + n] for i in range(0, len(files), n)]


def build_zip(cache, quick):
    """zip-deflate: 4 archives of many small files and 2 of big files;
    zip-stored: the first of each kind again, without compression."""
    scale = 0.25 if quick else 1.0
    small = collect(["/usr/share"], 1, 256 * 1024, int(20000 * scale), int(160 * MB * scale))
    big = collect(["/usr/lib"], 1 * MB, 40 * MB, 1000, int(150 * MB * scale),
                  skip_ext=(".jsa",))
    out = {}
    for name, method in (("zip-deflate", zipfile.ZIP_DEFLATED), ("zip-stored", zipfile.ZIP_STORED)):
        folder = os.path.join(cache, "workloads", name)
        meta_path = folder + ".json"
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                out[name] = json.load(f)
            continue
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        groups = [("small", g) for g in split(small, 4)] + [("big", g) for g in split(big, 2)]
        if method == zipfile.ZIP_STORED:
            groups = [groups[0], groups[4]]
        total, files, archives = 0, 0, []
        for i, (kind, group) in enumerate(groups):
            arc = os.path.join(folder, "%s-%d.zip" % (kind, i))
            print("bench: writing %s (%d files)" % (arc, len(group)), file=sys.stderr)
            total += write_zip(arc, "%s%d" % (kind, i), group, method)
            files += len(group)
            archives.append(os.path.basename(arc))
        meta = {"name": name, "format": "zip", "folder": folder, "archives": archives,
                "bytes": total, "files": files, "premade_dirs": []}
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        out[name] = meta
    return out


# (workload, corpus files, copies, format). The copies bring each run to a
# few seconds for the slowest peer that is the bar.
RAR_SETS = [
    ("rar5-lz", ["sc_Rar.issue1050.rar", "la_test_read_format_rar5_arm.rar"], 16, "rar5"),
    ("rar4-lz", ["la_test_read_format_rar_binary_data.rar"], 120, "rar4"),
    ("rar4-filters", ["sc_Rar.Audio_program.rar"], 40, "rar4"),
    # PPMd blocks that switch to LZ: 241 MB from 177 KB, mostly long matches.
    ("rar4-ppmd", ["la_test_read_format_rar_ppmd_lzss_conversion.rar"], 1, "rar4"),
    # The corpus' only other complete PPMd archive is 40 KB of text: this
    # measures the cost per archive (model set-up) more than decoding.
    ("rar4-ppmd-small", ["la_test_read_format_rar_compress_best.rar"], 150, "rar4"),
    # The RAR half of the rar5-vs-inflate pair (see build_inflate_pair).
    ("rar5-vs-inflate-rar", ["sc_Rar.issue1050.rar"], 16, "rar5"),
]


# Bumped when the layout of the RAR workloads changes, so a cache built by an
# older version is rebuilt rather than reused.
RAR_LAYOUT = 3


def _vint(b, p):
    v = shift = 0
    while True:
        c = b[p]
        p += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, p


def _rar5_file_fields(b, r):
    """Skips a file or service header's fixed fields up to its name: returns
    (file flags, where the data CRC is or None, name length, name start)."""
    fflags, r = _vint(b, r)
    _, r = _vint(b, r)  # unpacked size
    _, r = _vint(b, r)  # attributes
    r += 4 if fflags & 2 else 0
    crc_at = r if fflags & 4 else None
    r += 4 if fflags & 4 else 0
    _, r = _vint(b, r)  # compression information
    _, r = _vint(b, r)  # host system
    nlen, r = _vint(b, r)
    return crc_at, nlen, r


def _patch_quick_open(b, start, size, renamed):
    """The quick-open record holds verbatim copies of file headers, which a
    reader may take names from: each copy is swapped for its renamed header
    and the structure's checksum recomputed. Returns how many were swapped."""
    q, end, n = start, start + size, 0
    while q < end:
        crc = struct.unpack_from("<I", b, q)[0]
        length, r = _vint(b, q + 4)
        stop = r + length
        assert zlib.crc32(b[q + 4:stop]) == crc, "unexpected quick-open layout"
        _, r = _vint(b, r)  # flags
        _, r = _vint(b, r)  # offset
        dsize, r = _vint(b, r)
        new = renamed.get(bytes(b[r:r + dsize]))
        if new is not None:
            b[r:r + dsize] = new
            b[q:q + 4] = struct.pack("<I", zlib.crc32(b[q + 4:stop]))
            n += 1
        q = stop
    return n


def _rename_rar5(b, prefix):
    p = 8
    renamed = {}  # original header bytes -> renamed ones
    while p + 7 <= len(b):
        size, q = _vint(b, p + 4)
        end = q + size
        kind, r = _vint(b, q)
        flags, r = _vint(b, r)
        if flags & 1:
            _, r = _vint(b, r)
        data = 0
        if flags & 2:
            data, r = _vint(b, r)
        if kind == 2:  # file header
            crc_at, nlen, r = _rar5_file_fields(b, r)
            assert nlen >= len(prefix)
            old = bytes(b[p:end])
            b[r:r + len(prefix)] = prefix
            b[p:p + 4] = struct.pack("<I", zlib.crc32(b[p + 4:end]))
            renamed[old] = bytes(b[p:end])
        elif kind == 3:  # service header
            crc_at, nlen, r = _rar5_file_fields(b, r)
            if bytes(b[r:r + nlen]) == b"QO" and _patch_quick_open(b, end, data, renamed):
                if crc_at is not None:
                    b[crc_at:crc_at + 4] = struct.pack("<I", zlib.crc32(b[end:end + data]))
                b[p:p + 4] = struct.pack("<I", zlib.crc32(b[p + 4:end]))
        elif kind == 5:  # end of archive
            return
        p = end + data
    raise ValueError("no end of archive header")


def _rename_rar4(b, prefix):
    p = 7
    while p + 7 <= len(b):
        kind = b[p + 2]
        flags, size = struct.unpack_from("<HH", b, p + 3)
        data = 0
        if kind == 0x74:  # file header
            data = struct.unpack_from("<I", b, p + 7)[0]
            nlen = struct.unpack_from("<H", b, p + 26)[0]
            name = p + 32
            if flags & 0x100:
                data += struct.unpack_from("<I", b, p + 32)[0] << 32
                name += 8
            # An encoded Unicode name would keep its own spelling.
            assert not flags & 0x200 and nlen >= len(prefix)
            b[name:name + len(prefix)] = prefix
            b[p:p + 2] = struct.pack("<H", zlib.crc32(b[p + 2:p + size]) & 0xFFFF)
        elif kind == 0x7B:  # end of archive
            return
        elif flags & 0x8000:
            data = struct.unpack_from("<I", b, p + 7)[0]
        p += size + data
    # Archives written without an end block simply stop.


def copy_prefix(i):
    """Two characters naming copy i: 00-99, then a0-z9 and so on."""
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    if i < 100:
        return "%02d" % i
    i -= 100
    return digits[10 + i // 10] + digits[i % 10]


def rename_rar(src, dest, prefix, fmt):
    """Copies the archive, overwriting the first characters of every entry
    name with `prefix` (same length, header checksums recomputed). The
    compressed data is left byte for byte, so the copy decodes exactly like
    the original and only the names differ."""
    with open(src, "rb") as f:
        b = bytearray(f.read())
    (_rename_rar5 if fmt == "rar5" else _rename_rar4)(b, prefix.encode())
    with open(dest, "wb") as f:
        f.write(b)


def entry_rows(corpus, name):
    rows = []
    with open(os.path.join(corpus, "expected", name + ".entries")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 4 and cols[1] in ("f", "d"):
                rows.append((cols[1], cols[2], int(cols[3]) if cols[1] == "f" else 0))
    return rows


def add_dirs(dirs, rows, prefix):
    """The folders a copy renamed with prefix holds (each parent of a file,
    each folder entry), added to dirs."""
    for kind, entry, _ in rows:
        entry = prefix + entry[len(prefix):]
        parent = os.path.dirname(entry) if kind == "f" else entry
        while parent:
            dirs.add(parent)
            parent = os.path.dirname(parent)


def build_rar(cache, corpus, quick):
    out = {}
    if not os.path.isdir(corpus):
        print("bench: %s is absent: RAR workloads skipped" % corpus, file=sys.stderr)
        return out
    for name, sources, copies, fmt in RAR_SETS:
        if quick:
            copies = max(1, copies // 4)
        folder = os.path.join(cache, "workloads", name)
        meta_path = folder + ".json"
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                meta = json.load(f)
            if meta.get("layout") == RAR_LAYOUT:
                out[name] = meta
                continue
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        total, files, archives, dirs = 0, 0, [], set()
        for src in sources:
            path = os.path.join(corpus, src)
            if not os.path.exists(path):
                print("bench: %s missing, left out of %s" % (src, name), file=sys.stderr)
                continue
            rows = entry_rows(corpus, src)
            for i in range(copies):
                prefix = copy_prefix(i)
                add_dirs(dirs, rows, prefix)
                copy = "%s-%s" % (prefix, src)
                rename_rar(path, os.path.join(folder, copy), prefix, fmt)
                archives.append(copy)
                total += sum(r[2] for r in rows)
                files += sum(1 for r in rows if r[0] == "f")
        meta = {"name": name, "format": fmt, "folder": folder, "archives": sorted(archives),
                "bytes": total, "files": files, "premade_dirs": sorted(dirs), "layout": RAR_LAYOUT}
        if name in PAIRS:
            meta["pair"] = PAIRS[name]
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        out[name] = meta
    return out


# Workloads measured as a pair: the same content in two formats, compared by
# extraer's CPU time (bench.py prints the ratio).
PAIR_SOURCE = "sc_Rar.issue1050.rar"
PAIRS = {"rar5-vs-inflate-rar": "rar5-vs-inflate", "rar5-vs-inflate-zip": "rar5-vs-inflate"}


def _rename_zip(b, prefix):
    """Overwrites the first characters of every entry name, in the local
    headers and the central directory, with `prefix`. ZIP keeps no checksum
    of a name; the compressed data stays byte for byte."""
    eocd = b.rfind(b"PK\x05\x06")
    assert eocd >= 0, "no end of central directory"
    count, _, cd = struct.unpack_from("<HII", b, eocd + 10)
    for _ in range(count):
        assert b[cd:cd + 4] == b"PK\x01\x02"
        nlen, xlen, clen = struct.unpack_from("<HHH", b, cd + 28)
        local = struct.unpack_from("<I", b, cd + 42)[0]
        assert nlen >= len(prefix) and b[local:local + 4] == b"PK\x03\x04"
        b[cd + 46:cd + 46 + len(prefix)] = prefix
        b[local + 30:local + 30 + len(prefix)] = prefix
        cd += 46 + nlen + xlen + clen


def build_inflate_pair(cache, corpus, quick):
    """rar5-vs-inflate-zip: the tree of the RAR half, extracted by bsdtar and
    packed by `zip -6 -r` (folders first, then their files), copied as many
    times and renamed per copy like the RAR copies."""
    name = "rar5-vs-inflate-zip"
    src = os.path.join(corpus, PAIR_SOURCE)
    if not os.path.exists(src):
        return {}
    copies = 4 if quick else 16
    folder = os.path.join(cache, "workloads", name)
    meta_path = folder + ".json"
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            return {name: json.load(f)}
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    tree = os.path.join(cache, "workloads", name + ".tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    subprocess.run(["bsdtar", "-xf", src, "-C", tree], check=True)
    one = os.path.join(tree, "one.zip")
    subprocess.run(["zip", "-q", "-6", "-r", one] + sorted(os.listdir(tree)), cwd=tree, check=True)
    with open(one, "rb") as f:
        packed = f.read()
    rows = entry_rows(corpus, PAIR_SOURCE)
    total, files, archives, dirs = 0, 0, [], set()
    for i in range(copies):
        prefix = copy_prefix(i)
        b = bytearray(packed)
        _rename_zip(b, prefix.encode())
        copy = "%s-%s.zip" % (prefix, os.path.splitext(PAIR_SOURCE)[0])
        with open(os.path.join(folder, copy), "wb") as f:
            f.write(b)
        archives.append(copy)
        add_dirs(dirs, rows, prefix)
        total += sum(r[2] for r in rows)
        files += sum(1 for r in rows if r[0] == "f")
    shutil.rmtree(tree)
    meta = {"name": name, "format": "zip", "folder": folder, "archives": sorted(archives),
            "bytes": total, "files": files, "premade_dirs": sorted(dirs), "pair": PAIRS[name]}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    return {name: meta}


# The PPMd text workload: the same text packed as RAR 1.5-4.x PPMd by the
# tests' encoder (make_ppmd_rar) and as .7z PPMd by 7zz, one workload per
# model order, so the decoder is compared with 7-Zip's on the same model and
# the same bytes. 25 MiB of model memory: at order 16 the model fills it and
# restarts, as real archives of this size do.
PPMD_TEXT_ORDERS = (4, 8, 16)
PPMD_TEXT_MIB = 25
PPMD_TEXT_LAYOUT = 1


def ppmd_text(size):
    """The first `size` bytes of the C headers under /usr/include, files
    concatenated in sorted path order (fewer when the machine has less)."""
    paths = []
    for dirpath, _, filenames in os.walk("/usr/include"):
        paths += [os.path.join(dirpath, n) for n in filenames if n.endswith(".h")]
    chunks, total = [], 0
    for path in sorted(paths):
        if total >= size:
            break
        try:
            if not stat.S_ISREG(os.lstat(path).st_mode):
                continue
            with open(path, "rb") as f:
                data = f.read(size - total)
        except OSError:
            continue
        chunks.append(data)
        total += len(data)
    return b"".join(chunks)


def build_ppmd_text(cache, make_ppmd_rar, quick):
    out = {}
    size = (5 if quick else 20) * MB
    orders = PPMD_TEXT_ORDERS
    names = ["rar4-ppmd-text-o%d" % o for o in orders]
    metas = {}
    for name in names:
        meta_path = os.path.join(cache, "workloads", name + ".json")
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                meta = json.load(f)
            if meta.get("layout") == PPMD_TEXT_LAYOUT:
                metas[name] = meta
    if len(metas) == len(names):
        return metas
    if not make_ppmd_rar or not os.access(make_ppmd_rar, os.X_OK):
        print("bench: make_ppmd_rar not built: rar4-ppmd-text skipped", file=sys.stderr)
        return out
    if shutil.which("7zz") is None:
        print("bench: 7zz missing: rar4-ppmd-text skipped", file=sys.stderr)
        return out
    text = ppmd_text(size)
    if len(text) < size:
        print("bench: /usr/include holds only %d bytes of headers: rar4-ppmd-text uses them" % len(text),
              file=sys.stderr)
    src_dir = os.path.join(cache, "workloads", "ppmd-text-source")
    shutil.rmtree(src_dir, ignore_errors=True)
    os.makedirs(src_dir)
    entry = "headers.h"
    with open(os.path.join(src_dir, entry), "wb") as f:
        f.write(text)
    for order, name in zip(orders, names):
        folder = os.path.join(cache, "workloads", name)
        sevenz = folder + "-7z"
        for d in (folder, sevenz):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        rar = os.path.join(folder, "headers-o%d.rar" % order)
        print("bench: writing %s" % rar, file=sys.stderr)
        subprocess.run([make_ppmd_rar, str(order), str(PPMD_TEXT_MIB), os.path.join(src_dir, entry), rar, entry],
                       check=True)
        arc7 = os.path.join(sevenz, "headers-o%d.7z" % order)
        print("bench: writing %s" % arc7, file=sys.stderr)
        subprocess.run(["7zz", "a", "-bd", "-mmt=1", "-m0=PPMd:o=%d:mem=%dm" % (order, PPMD_TEXT_MIB), arc7, entry],
                       cwd=src_dir, check=True, stdout=subprocess.DEVNULL)
        meta = {"name": name, "format": "rar4", "folder": folder, "archives": [os.path.basename(rar)],
                "bytes": len(text), "files": 1, "premade_dirs": [], "layout": PPMD_TEXT_LAYOUT,
                "group": "rar4-ppmd-text", "order": order,
                "sevenz": [arc7], "packed": os.path.getsize(rar), "packed_7z": os.path.getsize(arc7)}
        with open(folder + ".json", "w") as f:
            json.dump(meta, f)
        out[name] = meta
    shutil.rmtree(src_dir, ignore_errors=True)
    return out


def build_callgrind(cache, corpus):
    """One small workload per format, for instruction counts: a ZIP of small
    text files and a few binaries, and one corpus archive per RAR format."""
    out = {}
    folder = os.path.join(cache, "workloads", "zip")
    meta_path = folder + ".json"
    if not os.path.exists(meta_path):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        files = collect(["/usr/share"], 1, 64 * 1024, 400, 3 * MB)
        files += collect(["/usr/lib"], 1 * MB, 3 * MB, 2, 5 * MB)
        total = write_zip(os.path.join(folder, "small.zip"), "small", files, zipfile.ZIP_DEFLATED)
        with open(meta_path, "w") as f:
            json.dump({"name": "zip", "format": "zip", "folder": folder, "archives": ["small.zip"],
                       "bytes": total, "files": len(files), "premade_dirs": []}, f)
    with open(meta_path) as f:
        out["zip"] = json.load(f)
    if not os.path.isdir(corpus):
        print("bench: %s is absent: RAR workloads skipped" % corpus, file=sys.stderr)
        return out
    for name, src, fmt in (("rar5", "sc_Rar.issue1050.rar", "rar5"),
                           ("rar4-filters", "sc_Rar.Audio_program.rar", "rar4")):
        folder = os.path.join(cache, "workloads", name)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(corpus, src), os.path.join(folder, src))
        rows = entry_rows(corpus, src)
        dirs = sorted({os.path.dirname(e) for k, e, _ in rows if k == "f" and os.path.dirname(e)})
        out[name] = {"name": name, "format": fmt, "folder": folder, "archives": [src],
                     "bytes": sum(r[2] for r in rows), "files": len(rows), "premade_dirs": dirs}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--make-ppmd-rar", default="", help="the make_ppmd_rar tool (tests/) for rar4-ppmd-text")
    args = ap.parse_args()
    if args.callgrind:
        cache = os.path.join(args.cache, "callgrind")
        os.makedirs(os.path.join(cache, "workloads"), exist_ok=True)
        with open(os.path.join(cache, "workloads.json"), "w") as f:
            json.dump(build_callgrind(cache, args.corpus), f, indent=1)
        print(os.path.join(cache, "workloads.json"))
        return
    cache = os.path.join(args.cache, "quick" if args.quick else "full")
    os.makedirs(os.path.join(cache, "workloads"), exist_ok=True)
    workloads = {}
    workloads.update(build_zip(cache, args.quick))
    workloads.update(build_rar(cache, args.corpus, args.quick))
    workloads.update(build_inflate_pair(cache, args.corpus, args.quick))
    workloads.update(build_ppmd_text(cache, args.make_ppmd_rar, args.quick))
    with open(os.path.join(cache, "workloads.json"), "w") as f:
        json.dump(workloads, f, indent=1)
    print(os.path.join(cache, "workloads.json"))


if __name__ == "__main__":
    main()
