#!/usr/bin/env python3
"""Reference values for the RAR key derivations, for tests/rar/crypto/crypto_test.cpp.

Written separately from the C++ code, with nothing but hashlib and hmac, so the
two implementations can only agree if both follow the format:

  RAR 1.5-4.x: SHA-1 over 0x40000 rounds of (UTF-16LE password, 8-byte salt,
  3-byte little-endian round number); the IV is byte 19 of the running digest
  after every 0x4000th round, the key the final digest's first 16 bytes with
  each 32-bit big-endian word stored little-endian.

  RAR 5.0: PBKDF2-HMAC-SHA256 over the UTF-8 password. Extending the chain by
  16 and 32 iterations is the same as PBKDF2 with that larger count, which is
  how this script computes the hash key and the password check (unlike the C++
  code, which runs the chain once).

Run `python3 tests/support/rar_kdf_reference.py` and paste the output into the
test's tables when a case is added.
"""

import hashlib
import hmac
import struct

RAR3_CASES = [
    ("", bytes(range(8))),
    ("password", bytes.fromhex("0123456789abcdef")),
    ("pässwörd ключ", bytes.fromhex("f0e1d2c3b4a59687")),
    ("\U0001F511key", bytes.fromhex("0000000000000000")),  # outside the BMP
]

RAR5_CASES = [
    ("", bytes(range(16)), 15),
    ("", bytes(range(16)), 0),
    ("password", bytes.fromhex("00112233445566778899aabbccddeeff"), 15),
    ("pässwörd ключ", bytes.fromhex("ffeeddccbbaa99887766554433221100"), 4),
    ("\U0001F511key", bytes(16), 1),
    ("a password longer than the 64-byte HMAC block, so HMAC hashes it first", bytes([0x5A] * 16), 3),
]

KEYED_CRC_CASES = [0x00000000, 0xCBF43926, 0xDEADBEEF]


def rar4_key(password, salt):
    raw = password.encode("utf-16-le") + salt
    sha = hashlib.sha1()
    rounds = 0x40000
    iv = bytearray(16)
    for i in range(rounds):
        sha.update(raw + bytes((i & 0xFF, (i >> 8) & 0xFF, (i >> 16) & 0xFF)))
        if i % (rounds // 16) == 0:
            iv[i // (rounds // 16)] = sha.copy().digest()[19]
    digest = sha.digest()
    key = b"".join(digest[4 * w:4 * w + 4][::-1] for w in range(4))
    return key, bytes(iv)


def rar5_keys(password, salt, log2count):
    pw = password.encode("utf-8")
    count = 1 << log2count
    key = hashlib.pbkdf2_hmac("sha256", pw, salt, count)
    hash_key = hashlib.pbkdf2_hmac("sha256", pw, salt, count + 16)
    v = hashlib.pbkdf2_hmac("sha256", pw, salt, count + 32)
    check = bytearray(8)
    for i, b in enumerate(v):
        check[i % 8] ^= b
    check_sum = hashlib.sha256(bytes(check)).digest()[:4]
    return key, hash_key, bytes(check), check_sum


def keyed_crc(crc, hash_key):
    digest = hmac.new(hash_key, struct.pack("<I", crc), hashlib.sha256).digest()
    out = 0
    for i, b in enumerate(digest):
        out ^= b << ((i & 3) * 8)
    return out


def c_bytes(b):
    return "{" + ", ".join("0x%02x" % x for x in b) + "}"


def c_string(s):
    out = ""
    escaped = False
    for c in s.encode("utf-8"):
        if 0x20 <= c < 0x7F and c not in (0x22, 0x5C):
            # A hex digit right after \xNN would extend the escape.
            out += ('" "' if escaped and chr(c) in "0123456789abcdefABCDEF" else "") + chr(c)
            escaped = False
        else:
            out += "\\x%02x" % c
            escaped = True
    return '"' + out + '"'


def main():
    print("// RAR 1.5-4.x: password, salt, key, iv")
    for pw, salt in RAR3_CASES:
        key, iv = rar4_key(pw, salt)
        print("{%s, %s,\n %s,\n %s}," % (c_string(pw), c_bytes(salt), c_bytes(key), c_bytes(iv)))
    print("// RAR 5.0: password, salt, log2 count, key, hash key, check, check sum")
    for pw, salt, log2count in RAR5_CASES:
        key, hash_key, check, check_sum = rar5_keys(pw, salt, log2count)
        print("{%s, %s, %d,\n %s,\n %s,\n %s, %s}," % (
            c_string(pw), c_bytes(salt), log2count, c_bytes(key), c_bytes(hash_key),
            c_bytes(check), c_bytes(check_sum)))
    print("// keyed CRC-32 with the hash key of the third RAR 5.0 case: crc, keyed")
    _, hash_key, _, _ = rar5_keys(*RAR5_CASES[2])
    for crc in KEYED_CRC_CASES:
        print("{0x%08x, 0x%08x}," % (crc, keyed_crc(crc, hash_key)))


if __name__ == "__main__":
    main()
