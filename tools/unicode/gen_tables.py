#!/usr/bin/env python3
"""Generates src/core/unicode_tables.inc from the Unicode Character Database.

The launcher judges mod file names and archive paths the same way on Linux and on Windows, so
it carries its own tables instead of asking the C library (whose answers depend on the locale
and differ between the two systems). This script turns Debian's copy of the database (package
unicode-data: /usr/share/unicode/UnicodeData.txt and CaseFolding.txt) into C++ arrays:

  kLetterRanges, kDecimalDigitRanges, kNonSpacingMarkRanges
      sorted, non-overlapping [first, last] code point ranges of the general categories
      L* (Lu Ll Lt Lm Lo), Nd and Mn
  kLowerMap, kUpperMap
      sorted (code point, mapping) pairs: the simple lower/upper case mappings of UnicodeData
  kFoldMap
      sorted (code point, mapping) pairs: simple case folding (status C and S)

Usage: gen_tables.py [--ucd DIR] [--out FILE]   (default: DIR /usr/share/unicode, FILE stdout)
       gen_tables.py [--ucd DIR] --check FILE    regenerate into a temporary file and fail when
                                                 it differs from FILE
The output depends only on the two input files, so rerunning it must reproduce the checked-in
file byte for byte (a ctest test runs --check).
"""

import argparse
import difflib
import os
import re
import sys
import tempfile

LETTER_CATEGORIES = {"Lu", "Ll", "Lt", "Lm", "Lo"}


def read_unicode_data(path):
    """Yields (code point, fields) for every code point UnicodeData.txt describes, expanding
    the <..., First>/<..., Last> range pairs."""
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split(";")
            if len(fields) != 15:
                raise SystemExit(f"{path}: unexpected line {line!r}")
            cp = int(fields[0], 16)
            name = fields[1]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                if first is None:
                    raise SystemExit(f"{path}: range end without start at {fields[0]}")
                for c in range(first, cp + 1):
                    yield c, fields
                first = None
                continue
            yield cp, fields


def ranges_of(code_points):
    """Sorted code points → list of [first, last] runs."""
    out = []
    for cp in sorted(code_points):
        if out and out[-1][1] + 1 == cp:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def read_case_folding(path):
    folds = {}
    version = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#\s*CaseFolding-(\d+\.\d+\.\d+)\.txt", line)
            if m:
                version = m.group(1)
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split(";")]
            code, status, mapping = parts[0], parts[1], parts[2]
            if status in ("C", "S"):
                targets = mapping.split()
                if len(targets) != 1:
                    raise SystemExit(f"{path}: simple folding to several code points at {code}")
                folds[int(code, 16)] = int(targets[0], 16)
    if version is None:
        raise SystemExit(f"{path}: no version line")
    return version, folds


def emit_ranges(out, name, comment, ranges):
    out.append(f"// {comment}: {len(ranges)} ranges.")
    out.append(f"inline constexpr CodeRange {name}[] = {{")
    row = []
    for lo, hi in ranges:
        row.append(f"{{0x{lo:04X}, 0x{hi:04X}}}")
        if len(row) == 6:
            out.append("    " + ", ".join(row) + ",")
            row = []
    if row:
        out.append("    " + ", ".join(row) + ",")
    out.append("};")
    out.append("")


def emit_map(out, name, comment, mapping):
    out.append(f"// {comment}: {len(mapping)} code points.")
    out.append(f"inline constexpr CaseMapping {name}[] = {{")
    row = []
    for cp in sorted(mapping):
        row.append(f"{{0x{cp:04X}, 0x{mapping[cp]:04X}}}")
        if len(row) == 6:
            out.append("    " + ", ".join(row) + ",")
            row = []
    if row:
        out.append("    " + ", ".join(row) + ",")
    out.append("};")
    out.append("")


def generate(ucd):
    letters, digits, marks = [], [], []
    lower, upper = {}, {}
    for cp, fields in read_unicode_data(os.path.join(ucd, "UnicodeData.txt")):
        category = fields[2]
        if category in LETTER_CATEGORIES:
            letters.append(cp)
        elif category == "Nd":
            digits.append(cp)
        elif category == "Mn":
            marks.append(cp)
        if fields[12]:
            upper[cp] = int(fields[12], 16)
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    version, folds = read_case_folding(os.path.join(ucd, "CaseFolding.txt"))

    out = [
        "// Generated by tools/unicode/gen_tables.py from the Unicode Character Database "
        f"{version}",
        "// (UnicodeData.txt, CaseFolding.txt). Do not edit; rerun the script instead.",
        "// Included by src/core/unicode.cpp, which defines CodeRange and CaseMapping.",
        "",
        f'inline constexpr const char* kUnicodeVersion = "{version}";',
        "",
    ]
    emit_ranges(out, "kLetterRanges", "General category L* (Lu Ll Lt Lm Lo)", ranges_of(letters))
    emit_ranges(out, "kDecimalDigitRanges", "General category Nd", ranges_of(digits))
    emit_ranges(out, "kNonSpacingMarkRanges", "General category Mn", ranges_of(marks))
    emit_map(out, "kLowerMap", "Simple lower-case mappings", lower)
    emit_map(out, "kUpperMap", "Simple upper-case mappings", upper)
    emit_map(out, "kFoldMap", "Simple case folding (status C and S)", folds)
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", default="/usr/share/unicode", help="folder with UnicodeData.txt and CaseFolding.txt")
    parser.add_argument("--out", help="file to write (default: standard output)")
    parser.add_argument("--check", metavar="FILE", help="compare a fresh generation with FILE")
    args = parser.parse_args()
    text = generate(args.ucd)
    if args.check:
        with tempfile.TemporaryDirectory() as tmp:
            fresh = os.path.join(tmp, "unicode_tables.inc")
            with open(fresh, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
            with open(fresh, "rb") as f:
                new = f.read()
        with open(args.check, "rb") as f:
            old = f.read()
        if new != old:
            diff = difflib.unified_diff(old.decode("utf-8", "replace").splitlines(),
                                        new.decode("utf-8", "replace").splitlines(),
                                        args.check, "regenerated", lineterm="", n=1)
            for i, line in enumerate(diff):
                if i == 40:
                    print("...")
                    break
                print(line)
            print(f"{args.check} is out of date: rerun {os.path.relpath(__file__)} --out {args.check}")
            sys.exit(1)
        print(f"{args.check} matches the Unicode Character Database in {args.ucd}")
    elif args.out:
        with open(args.out, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
