#!/usr/bin/env python3
"""Generate tests/envfile/parse_cases.inc: random .env files and what a
separately written parser makes of them, for checking the C++ parser.

The parser below is written straight from the rules of the .env syntax, in a
different shape from the C++ one (Python regular expressions for escapes and
references, str-level comment cutting). The files are built from fragments
that exercise the corners: quotes and backslashes, "export", CR LF and lone
CR, the blank and white-space characters, bytes outside UTF-8, references.
The seed is fixed. Each row is: the file in hex, then the outcome, either
"ok" followed by ";NAMEHEX,VALUEHEX" per definition in order of first
definition, or "err:" followed by the error text in hex.

    python3 scripts/gen_parse_cases.py > tests/envfile/parse_cases.inc

For a longer run by hand, give a count and a seed: gen_parse_cases.py 50000 1
"""

import os
import random
import re
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_quote_cases  # noqa: E402  (the quoting of messages)
from gen_quote_cases import quote  # noqa: E402

SEED = int(sys.argv[2]) if len(sys.argv) > 2 else 7
COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 600

WHITE = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}
WHITE |= set(range(0x2000, 0x200B))
BLANK_CHARS = "\t\v\f\r \x85\xa0"
BLANK_BYTES = b"\t\v\f\r \x85\xa0"


class ParseError(Exception):
    pass


def char_at(b, i):
    """(code point, width); an ill-formed byte is (None, 1)."""
    for k in (1, 2, 3, 4):
        try:
            s = b[i:i + k].decode("utf-8")
        except UnicodeDecodeError:
            continue
        if len(s) == 1:
            return ord(s), k
    return None, 1


def name_byte(v):
    return v in b"._" or unicodedata.category(chr(v))[0] in "LN"


def skip(b, i, pred):
    while i < len(b):
        cp, w = char_at(b, i)
        if cp is None or not pred(cp):
            break
        i += w
    return i


def is_blank(cp):
    return chr(cp) in BLANK_CHARS


def rstrip_white(b):
    s = b.decode("utf-8", errors="surrogateescape")
    return s.rstrip("".join(chr(c) for c in WHITE)).encode("utf-8", errors="surrogateescape")


def unescape(b):
    s = b.decode("utf-8", errors="surrogateescape")

    def one(m):
        c = m.group(1)
        return {"n": "\n", "r": "\r", "$": "\\$"}.get(c, c)

    return re.sub(r"\\(.)", one, s, flags=re.S).encode("utf-8", errors="surrogateescape")


REF = re.compile(rb"(\\)?\$(\{)?([A-Z0-9_]*)(\})?")


def expand(b, table):
    def one(m):
        if m.group(1):
            return m.group(0)[1:]
        if m.group(3):
            return table.get(m.group(3), b"")
        return m.group(0)

    return REF.sub(one, b)


def unquoted(line_bytes, table):
    s = "".join("\ufffd" if 0xDC80 <= ord(c) <= 0xDCFF else c
                for c in line_bytes.decode("utf-8", errors="surrogateescape"))
    for i in range(len(s) - 1, 0, -1):
        if s[i] == "#" and s[i - 1] in BLANK_CHARS:
            s = s[:i]
            break
    s = s.strip(BLANK_CHARS)
    return expand(s.encode("utf-8"), table)


def parse(data):
    t = data.replace(b"\r\n", b"\n")
    n = len(t)
    table = {}
    p = 0
    while True:
        p = skip(t, p, lambda cp: cp in WHITE)
        if p == n:
            return table
        if t[p:p + 1] == b"#":
            q = t.find(b"\n", p)
            if q < 0:
                return table
            p = q
            continue
        s = p
        if t.startswith(b"export", p):
            cp, _ = char_at(t, p + 6) if p + 6 < n else (None, 0)
            if cp is not None and is_blank(cp):
                s = skip(t, p + 6, is_blank)
                if s == n:
                    raise ParseError("zero length string")
        j = s
        while j < n and t[j] not in b"=:":
            if t[j] not in BLANK_BYTES and not name_byte(t[j]):
                raise ParseError("unexpected character %s in variable name near %s" % (
                    quote(chr(t[j]).encode()).decode("utf-8", errors="surrogateescape"),
                    quote(t[s:]).decode("utf-8", errors="surrogateescape")))
            j += 1
        if j == n:
            return table
        name = rstrip_white(t[s:j])
        p = skip(t, j + 1, is_blank)
        if p < n and t[p] in b"\"'":
            q = t[p]
            k = p + 1
            while k < n and not (t[k] == q and t[k - 1] != 0x5C):
                k += 1
            if k == n:
                end = t.find(b"\n", p)
                raise ParseError("unterminated quoted value " +
                                 t[p:end if end >= 0 else n].decode("utf-8", errors="surrogateescape"))
            inner = t[p + 1:k]
            value = inner if q == 0x27 else expand(unescape(inner), table)
            p = k + 1
        else:
            m = re.compile(rb"[\n\r]").search(t, p)
            e = m.start() if m else n
            value = unquoted(t[p:e], table)
            p = e
        table[name] = value


FRAGMENTS = [
    b"A", b"B", b"C1", b"lower", b"_", b".", b"=", b":", b"\"", b"'", b"\\", b"\\\\", b"$", b"${", b"}",
    b"$A", b"${B}", b"\\$A", b"$(", b")", b"#", b" #", b" ", b"\t", b"\n", b"\r", b"\r\n", b"export",
    b"export ", b"\xc2\xa0", b"\xc2\x85", b"\xa0", b"\x85", b"\xe9", b"\xef\xbb\xbf", b"\xe3\x80\x80",
    b"\xe2\x80\x8b", b"-", b"\x00", b"\\n", b"\\r", b"\\\"", b"x", b"\xf0\x9f\x98\x80", b"\xf4\x90",
    b"\x7f", b"\xbb", b"\xc3\x80",
]
NAMES = [b"A", b"B", b"C1", b"A_", b"lower.x", b"MY VAR", b"\xe9t\xe9", b"export", b"", b"A\xa0", b"X\xc2\xa0",
         b"A-B", b"A\r"]
LEADS = [b"", b"", b"", b"export ", b"export\t", b" ", b"\n", b"\xe3\x80\x80", b"# note\n", b"#\r"]
BLANKS = [b"", b"", b" ", b"\t", b"\xc2\xa0", b"\r"]
ENDS = [b"\n", b"\n", b"\r\n", b"\r", b"", b" # c\n", b"\n\n"]


def random_statement(rng):
    value = b"".join(rng.choice(FRAGMENTS) for _ in range(rng.randrange(0, 6)))
    quote = rng.random()
    if quote < 0.25:
        value = b"\"" + value + b"\""
    elif quote < 0.35:
        value = b"'" + value + b"'"
    return (rng.choice(LEADS) + rng.choice(NAMES) + rng.choice(BLANKS) + rng.choice([b"=", b"=", b":"]) +
            rng.choice(BLANKS) + value + rng.choice(ENDS))


def random_file(rng):
    parts = []
    for _ in range(rng.randrange(1, 6)):
        if rng.random() < 0.8:
            parts.append(random_statement(rng))
        else:
            parts.extend(rng.choice(FRAGMENTS) for _ in range(rng.randrange(1, 6)))
            if rng.random() < 0.2:
                parts.append(bytes([rng.randrange(256)]))
    return b"".join(parts)


def outcome(data):
    try:
        table = parse(data)
    except ParseError as e:
        return "err:" + str(e).encode("utf-8", errors="surrogateescape").hex()
    return "ok" + "".join(";%s,%s" % (k.hex(), v.hex()) for k, v in table.items())


def main():
    gen_quote_cases.load_categories()
    rng = random.Random(SEED)
    lines = ["// Generated by scripts/gen_parse_cases.py (seed %d). Do not edit by hand." % SEED,
             "// Each row: the file in hex, and the outcome (see the script)."]
    seen = set()
    while len(lines) - 2 < COUNT:
        data = random_file(rng)
        if data in seen:
            continue
        seen.add(data)
        lines.append('{"%s", "%s"},' % (data.hex(), outcome(data)))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
