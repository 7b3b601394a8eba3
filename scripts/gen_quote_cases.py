#!/usr/bin/env python3
"""Generate tests/envfile/quote_cases.inc: random byte strings and their quoted
form, for checking the C++ quoting of .env error messages against an encoder
written separately from it.

The encoder here follows the quoting rules directly: Python's own strict UTF-8
decoder splits the bytes (surrogateescape marks each byte outside a
well-formed sequence), and a character prints as it is when its general
category is L, M, N, P or S, or it is the ASCII space. Categories come from
the given UnicodeData.txt (by default Debian's unicode-data package, which
scripts/setup.sh installs: the same data the C++ tables are generated from).
Python's own unicodedata is never used, since its Unicode version follows the
interpreter and would change the output from one machine to the next. The
seed is fixed, so the output only changes when this script or the data does.

    python3 scripts/gen_quote_cases.py [UnicodeData.txt] > tests/envfile/quote_cases.inc
"""

import os
import random
import re
import sys

SEED = 20260315
COUNT = 400

SIMPLE = {0x07: "\\a", 0x08: "\\b", 0x0C: "\\f", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x0B: "\\v"}


UCD_FILE = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/UnicodeData.txt"
CATEGORIES = {}  # code point -> category, from UCD_FILE
UCD_VERSION = None


def load_categories():
    global UCD_VERSION
    if not os.path.exists(UCD_FILE):
        sys.exit("gen_quote_cases.py: %s not found (Debian's unicode-data package; "
                 "scripts/setup.sh installs it)" % UCD_FILE)
    first = None
    with open(UCD_FILE, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            cp = int(fields[0], 16)
            if fields[1].endswith("First>"):
                first = cp
            elif fields[1].endswith("Last>"):
                for c in range(first, cp + 1):
                    CATEGORIES[c] = fields[2]
            else:
                CATEGORIES[cp] = fields[2]
    proplist = os.path.join(os.path.dirname(UCD_FILE), "PropList.txt")
    version = "?"
    if os.path.exists(proplist):
        with open(proplist, encoding="utf-8") as f:
            m = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
            version = m.group(1) if m else "?"
    UCD_VERSION = "UnicodeData.txt " + version


def category(cp):
    return CATEGORIES.get(cp, "Cn")


def printable(cp):
    return cp == 0x20 or category(cp)[0] in "LMNPS"


def quote(data):
    out = ['"']
    for ch in data.decode("utf-8", errors="surrogateescape"):
        cp = ord(ch)
        if 0xDC80 <= cp <= 0xDCFF:  # a byte that is not part of a well-formed sequence
            out.append("\\x%02x" % (cp - 0xDC00))
        elif ch in '"\\':
            out.append("\\" + ch)
        elif printable(cp):
            out.append(ch)
        elif cp in SIMPLE:
            out.append(SIMPLE[cp])
        elif cp < 0x20 or cp == 0x7F:
            out.append("\\x%02x" % cp)
        elif cp < 0x10000:
            out.append("\\u%04x" % cp)
        else:
            out.append("\\U%08x" % cp)
    out.append('"')
    return "".join(out).encode("utf-8", errors="surrogatepass")


def random_scalar(rng, limit):
    while True:
        cp = rng.randrange(limit)
        if not 0xD800 <= cp <= 0xDFFF:
            return cp


SPECIAL = [0x22, 0x5C, 0x20, 0x7F, 0x85, 0xA0, 0xAD, 0xBB, 0x2028, 0x200B, 0xFEFF, 0xFFFD, 0xE000,
           0x1F600, 0xE0001, 0x10FFFF, 0x0378, 0x3000]


def piece(rng):
    kind = rng.randrange(10)
    if kind == 0:
        return bytes([rng.randrange(0x80)])
    if kind == 1:
        return bytes([rng.randrange(0x20)])
    if kind == 2:
        return bytes([rng.randrange(0x80, 0x100)])
    if kind == 3:
        return chr(random_scalar(rng, 0x800)).encode()
    if kind == 4:
        return chr(random_scalar(rng, 0x10000)).encode()
    if kind == 5:
        return chr(random_scalar(rng, 0x110000)).encode()
    if kind == 6:
        return chr(rng.choice(SPECIAL)).encode()
    if kind == 7:  # a multi-byte sequence cut short
        enc = chr(random_scalar(rng, 0x110000) | 0x80).encode()
        return enc[: rng.randrange(1, len(enc))] if len(enc) > 1 else b"\xc3"
    if kind == 8:  # ill-formed: surrogates, overlong forms, beyond U+10FFFF, bad leads
        return rng.choice([
            bytes([0xED, rng.randrange(0xA0, 0xC0), rng.randrange(0x80, 0xC0)]),
            bytes([rng.choice([0xC0, 0xC1]), rng.randrange(0x80, 0xC0)]),
            bytes([0xE0, rng.randrange(0x80, 0xA0), rng.randrange(0x80, 0xC0)]),
            bytes([0xF0, rng.randrange(0x80, 0x90), rng.randrange(0x80, 0xC0), rng.randrange(0x80, 0xC0)]),
            bytes([0xF4, rng.randrange(0x90, 0xC0), rng.randrange(0x80, 0xC0), rng.randrange(0x80, 0xC0)]),
            bytes([rng.randrange(0xF5, 0x100), rng.randrange(0x80, 0xC0)]),
        ])
    return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4)))


def main():
    load_categories()
    rng = random.Random(SEED)
    lines = [
        "// Generated by scripts/gen_quote_cases.py (seed %d, categories from %s)."
        % (SEED, UCD_VERSION),
        "// Do not edit by hand.",
        "// Each row: the input bytes and their expected quoted form, both in hex.",
    ]
    for _ in range(COUNT):
        data = b"".join(piece(rng) for _ in range(rng.randrange(0, 9)))
        lines.append('{"%s", "%s"},' % (data.hex(), quote(data).hex()))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
