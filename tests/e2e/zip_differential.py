#!/usr/bin/env python3
"""Differential test of the launcher's zip file-list reader.

Makes a few hundred archives with Python's zipfile (random mixes of ZIP64 records, folder
entries, Unicode names with and without the UTF-8 flag, archive and entry comments, extra
fields, stored and deflated entries) and malformed ones (cut short, corrupted end records,
comments holding a fake end record, junk before or after), runs the probe executable over all of
them and checks:

  * valid archives: the names equal the raw names Python stored, in order, and the contents
    count every non-folder entry;
  * every archive: the outcome (names or the exact refusal text) equals that of a small model of
    the reader's rules written here, and the whole-file inspection reports the same refusal.

Usage: zip_differential.py PROBE [--seed N] [--count N] [--keep DIR]
"""

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zipfile

NOT_ZIP = "it is not a valid zip file"
END_SIG = b"PK\x05\x06"
MAX_DIR = 32 << 20
MAX_ENTRIES = 300_000

# ---- a model of the reader's rules ---------------------------------------------------------------


def human_bytes(n):
    if n >= 1 << 30:
        return "%.2f GB" % (n / (1 << 30))
    if n >= 1 << 20:
        return "%.1f MB" % (n / (1 << 20))
    if n < 1024:
        return "%d B" % n
    return "%.0f KB" % (n / 1024)


def too_large(entries, size):
    return "its file list is too large (%d entries, %s)" % (entries, human_bytes(min(size, 1 << 62)))


def model_names(data):
    """The names (bytes) of the archive, or the refusal text."""
    size = len(data)
    if size < 22:
        return NOT_ZIP
    tail_start = max(0, size - 65557)
    tail = data[tail_start:]

    def ends_at_eof(at):
        return at + 22 + struct.unpack_from("<H", tail, at + 20)[0] == len(tail)

    at = tail.rfind(END_SIG, 0, len(tail) - 22 + 4)
    if at < 0 or not ends_at_eof(at):
        return NOT_ZIP
    q = at
    while True:
        q = tail.rfind(END_SIG, 0, q + 3)
        if q < 0:
            break
        if ends_at_eof(q):
            return NOT_ZIP
    end_off = tail_start + at
    entries, dir_size, dir_off = struct.unpack_from("<HII", tail, at + 10)
    zip64 = entries == 0xFFFF or dir_size == 0xFFFFFFFF or dir_off == 0xFFFFFFFF
    dir_end = end_off
    if zip64:
        if end_off < 20:
            return NOT_ZIP
        loc = data[end_off - 20:end_off]
        if loc[:4] != b"PK\x06\x07":
            return NOT_ZIP
        rec_off = struct.unpack_from("<Q", loc, 8)[0]
        if rec_off > end_off - 20 or end_off - 20 - rec_off < 56:
            return NOT_ZIP
        rec = data[rec_off:rec_off + 56]
        if rec[:4] != b"PK\x06\x06" or end_off - rec_off != struct.unpack_from("<Q", rec, 4)[0] + 32:
            return NOT_ZIP
        entries, dir_size, dir_off = struct.unpack_from("<QQQ", rec, 32)
        dir_end = rec_off
    if dir_size > MAX_DIR or entries > MAX_ENTRIES:
        return too_large(entries, dir_size)
    if dir_off > dir_end or dir_size != dir_end - dir_off:
        return NOT_ZIP
    d = data[dir_off:dir_end]
    names, pos = [], 0
    while pos < len(d):
        if len(d) - pos < 46 or d[pos:pos + 4] != b"PK\x01\x02":
            return NOT_ZIP
        n, e, c = struct.unpack_from("<HHH", d, pos + 28)
        if 46 + n + e + c > len(d) - pos:
            return NOT_ZIP
        names.append(d[pos + 46:pos + 46 + n])
        pos += 46 + n + e + c
    if len(names) > MAX_ENTRIES:
        return too_large(len(names), dir_size)
    if (len(names) != entries) if zip64 else (len(names) % 65536 != entries):
        return NOT_ZIP
    return names


# ---- archive makers ------------------------------------------------------------------------------

ASCII_WORDS = ["vehicles", "levels", "ui", "art", "car", "Track_01", "readme.txt", "main.lua", "app.js",
               "x.jbeam", "info.json", "tex.dds", "a b", "v1.2", "(copy)", "#tag", "mod+fix"]
UNICODE_WORDS = ["caf\u00e9", "\u00fcber", "\u65e5\u672c", "stra\u00dfe", "e\u0301t\u00e9", "\u0394\u03b4",
                 "\U0001f697", "\u0645\u0631\u062d\u0628\u0627", "\u0130stanbul"]
# Raw name bytes stored without the UTF-8 flag (as old tools write them): code page 437 letters,
# Shift-JIS, and UTF-8 bytes whose writer did not set the flag.
RAW_NAMES = [b"r\x82sum\x82.txt", b"\x93\xfa\x96\x7b/map.lua", "na\u00efve/x.js".encode("utf-8"), b"\xff\xfe\x80"]


def random_name(rng, folder=False):
    parts = []
    for _ in range(rng.randint(1, 4)):
        pool = UNICODE_WORDS if rng.random() < 0.3 else ASCII_WORDS
        parts.append(rng.choice(pool))
    if rng.random() < 0.1:
        parts.insert(0, "Sub" if rng.random() < 0.5 else "SUB")
    name = "/".join(parts)
    if rng.random() < 0.05:
        name = name.replace("/", "\\")
    return name + "/" if folder else name


def random_extra(rng):
    out = b""
    for _ in range(rng.randint(1, 3)):
        body = bytes(rng.randrange(256) for _ in range(rng.randint(0, 12)))
        out += struct.pack("<HH", rng.choice([0xCAFE, 0x7875, 0x5455, 0x4A50]), len(body)) + body
    return out


def make_valid(rng, path, big=None):
    """Writes an archive; returns the placeholders to patch into raw names (placeholder → bytes)."""
    patches = {}
    with zipfile.ZipFile(path, "w") as zf:
        if big:
            for i in range(big):
                zf.writestr("f/%06d" % i, b"")
            return patches
        seen = set()
        for i in range(rng.randint(0, 25)):
            folder = rng.random() < 0.2
            if rng.random() < 0.08:
                raw = rng.choice(RAW_NAMES)
                name = "~raw%04d~" % len(patches)
                name = name + "x" * max(0, len(raw) - len(name))
                raw = raw + b"_" * (len(name) - len(raw))
                patches[name.encode()] = raw
            else:
                name = random_name(rng, folder)
            if name in seen:
                continue
            seen.add(name)
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 17, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if rng.random() < 0.5 else zipfile.ZIP_STORED
            if rng.random() < 0.3:
                info.comment = ("entry comment %d \u2713" % i).encode("utf-8") * rng.randint(1, 3)
            if rng.random() < 0.3:
                info.extra = random_extra(rng)
            data = b"" if folder else bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
            if rng.random() < 0.25:
                info.file_size = len(data)
                with zf.open(info, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                zf.writestr(info, data)
        if rng.random() < 0.4:
            zf.comment = bytes(rng.randrange(32, 127) for _ in range(rng.choice([1, 50, 1000, 65535])))
    if patches:
        with open(path, "rb") as f:
            blob = f.read()
        for placeholder, raw in patches.items():
            assert len(placeholder) == len(raw)
            blob = blob.replace(placeholder, raw)
        with open(path, "wb") as f:
            f.write(blob)
    return patches


def to_zip64(blob):
    """Rewrites a plain archive's end as a ZIP64 end record + locator + capped end record."""
    at = blob.rfind(END_SIG)
    entries, size, off, clen = struct.unpack_from("<HIIH", blob, at + 10)
    comment = blob[at + 22:]
    rec_off = at
    record = b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, entries, entries, size, off)
    locator = b"PK\x06\x07" + struct.pack("<IQI", 0, rec_off, 1)
    end = END_SIG + struct.pack("<HHHHIIH", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, clen)
    return blob[:at] + record + locator + end + comment


def python_names(path):
    with zipfile.ZipFile(path) as zf:
        out = []
        for info in zf.infolist():
            enc = "utf-8" if info.flag_bits & 0x800 else "cp437"
            out.append(info.orig_filename.encode(enc))
        return out


def corrupt(rng, blob, zip64):
    """A malformed variant of a valid archive and what it is."""
    kinds = ["cut", "end-field", "fake-end", "fake-archive", "stray-sig", "junk-after", "junk-before",
             "dir-sig", "count", "huge-dir"]
    if zip64:
        kinds = ["z64-rest", "z64-locator", "z64-count", "z64-record-sig"] * 2 + kinds
    kind = rng.choice(kinds)
    at = blob.rfind(END_SIG)
    b = bytearray(blob)
    if kind.startswith("z64"):
        rec = struct.unpack_from("<Q", b, at - 20 + 8)[0]
        if kind == "z64-rest":
            struct.pack_into("<Q", b, rec + 4, rng.choice([0, 43, 45, 1 << 40, (1 << 64) - 1]))
        elif kind == "z64-locator":
            struct.pack_into("<Q", b, at - 20 + 8, rng.choice([0, rec - 1, rec + 1, rec + 56, at, (1 << 64) - 1]))
        elif kind == "z64-count":
            count = struct.unpack_from("<Q", b, rec + 32)[0]
            struct.pack_into("<Q", b, rec + 32, rng.choice([count + 1, count + 65536, MAX_ENTRIES + 1, (1 << 64) - 1]))
        else:
            b[rec + 3] = 5
        return kind, bytes(b)
    if kind == "cut":
        return kind, bytes(b[:rng.randrange(len(b))])
    if kind == "end-field":
        field = rng.choice([(10, "<H"), (12, "<I"), (16, "<I"), (20, "<H")])
        width = struct.calcsize(field[1])
        value = rng.choice([0, 1, 0xFFFF, (1 << (8 * width)) - 1, rng.randrange(1 << (8 * width))])
        struct.pack_into(field[1], b, at + field[0], value)
        return kind, bytes(b)
    if kind == "fake-end":
        # A comment holding a whole end record that is consistent with the end of the file.
        fake = END_SIG + struct.pack("<HHHHIIH", 0, 0, 0, 0, 0, 0, 0)
        comment = b"note " + fake
        struct.pack_into("<H", b, at + 20, len(comment))
        return kind, bytes(b[:at + 22]) + comment
    if kind == "fake-archive":
        # A comment that is itself a complete archive: a directory and an end record that
        # describes it and ends the file. Readers could disagree about which list is real.
        cd_off = at + 22
        name = b"other/file.lua"
        header = b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, 0, 0, 0, 0, 0, 0, len(name),
                                                0, 0, 0, 0, 0, 0) + name
        fake = END_SIG + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(header), cd_off, 0)
        comment = header + fake
        struct.pack_into("<H", b, at + 20, len(comment))
        return kind, bytes(b[:at + 22]) + comment
    if kind == "stray-sig":
        comment = b"PK\x05\x06" + b" stray signature, not a record"
        struct.pack_into("<H", b, at + 20, len(comment))
        return kind, bytes(b[:at + 22]) + comment
    if kind == "junk-after":
        return kind, bytes(b) + b"\x00" * rng.randint(1, 30)
    if kind == "junk-before":
        return kind, b"MZ self-extractor stub" + bytes(b)
    if kind == "dir-sig":
        dir_off = struct.unpack_from("<I", b, at + 16)[0]
        if dir_off + 4 <= at:
            b[dir_off + 2] ^= 0x40
        return kind, bytes(b)
    if kind == "count":
        entries = struct.unpack_from("<H", b, at + 10)[0]
        struct.pack_into("<HH", b, at + 8, (entries + 1) & 0xFFFF, (entries + 1) & 0xFFFF)
        return kind, bytes(b)
    # huge-dir: a directory size past the limit (in a ZIP64 archive's end record this turns the
    # size's marker into a plain number; the model says what that must give)
    size = struct.unpack_from("<I", b, at + 12)[0]
    struct.pack_into("<I", b, at + 12, (size + MAX_DIR) & 0xFFFFFFFF)
    return kind, bytes(b)


# ---- the run -------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("probe")
    ap.add_argument("--seed", type=int, default=20240517)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--keep", help="write the archives here and keep them")
    args = ap.parse_args()
    rng = random.Random(args.seed)

    work = args.keep or tempfile.mkdtemp(prefix="zipdiff-")
    os.makedirs(work, exist_ok=True)
    cases = []  # (path, kind, expected names from Python or None)

    def add(kind, blob=None, path=None, python=True):
        if path is None:
            path = os.path.join(work, "%04d-%s.zip" % (len(cases), kind))
            with open(path, "wb") as f:
                f.write(blob)
        cases.append((path, kind, python_names(path) if python else None))

    # Large ones, which Python's writer gives ZIP64 records from 65,536 entries on. With exactly
    # 65,535 it writes a plain end record whose count is 0xFFFF, the ZIP64 marker, and no ZIP64
    # record: the launcher refuses that (the model says so), though Python reads it.
    for n in (65536, 70000, 65535):
        path = os.path.join(work, "%04d-big%d.zip" % (len(cases), n))
        make_valid(rng, path, big=n)
        add("big" if n != 65535 else "big-count-0xffff", path=path, python=n != 65535)

    while len(cases) < args.count:
        path = os.path.join(work, "%04d-valid.zip" % len(cases))
        make_valid(rng, path)
        with open(path, "rb") as f:
            blob = f.read()
        roll = rng.random()
        if roll < 0.35:
            add("valid", path=path)
        elif roll < 0.5:
            os.remove(path)
            add("zip64", to_zip64(blob))
        else:
            os.remove(path)
            zip64 = rng.random() < 0.3
            kind, bad = corrupt(rng, to_zip64(blob) if zip64 else blob, zip64)
            add("bad-" + kind, bad, python=False)

    proc = subprocess.run([args.probe] + [c[0] for c in cases], capture_output=True, text=True)
    if proc.returncode != 0:
        print(proc.stderr)
        sys.exit("probe failed with exit code %d" % proc.returncode)
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    if len(results) != len(cases):
        sys.exit("probe answered %d of %d archives" % (len(results), len(cases)))

    failures = []
    for (path, kind, py), got in zip(cases, results):
        with open(path, "rb") as f:
            want = model_names(f.read())
        outcome = [bytes.fromhex(h) for h in got["names"]] if "names" in got else got["error"]
        problems = []
        if outcome != want:
            problems.append("reader gave %r, the rules give %r" % (str(outcome)[:200], str(want)[:200]))
        if py is not None and outcome != py:
            problems.append("Python stored %r" % (py[:5],))
        if isinstance(want, str) and got.get("inspectError") != want:
            problems.append("inspection gave %r" % (got.get("inspectError") or got.get("inspect")))
        if py is not None:
            if "inspect" not in got:
                problems.append("inspection refused: %r" % got.get("inspectError"))
            else:
                files = sum(1 for n in py if not n.endswith(b"/") and not n.endswith(b"\\"))
                if got["inspect"]["files"] != files:
                    problems.append("inspection counted %d files, not %d" % (got["inspect"]["files"], files))
        if problems:
            failures.append("%s (%s): %s" % (os.path.basename(path), kind, "; ".join(problems)))

    kinds, outcomes = {}, {}
    for (_, kind, _), got in zip(cases, results):
        kinds[kind] = kinds.get(kind, 0) + 1
        key = "read" if "names" in got else got["error"].split(" (")[0]
        outcomes[key] = outcomes.get(key, 0) + 1
    print("archives: %d (%s)" % (len(cases), ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    print("outcomes: %s" % ", ".join("%s: %d" % kv for kv in sorted(outcomes.items())))
    if not args.keep:
        for path, _, _ in cases:
            os.remove(path)
        os.rmdir(work)
    if failures:
        print("%d of %d archives differ:" % (len(failures), len(cases)))
        for f in failures[:30]:
            print("  " + f)
        sys.exit(1)
    print("all %d archives agree" % len(cases))


if __name__ == "__main__":
    main()
