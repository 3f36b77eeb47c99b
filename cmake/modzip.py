#!/usr/bin/env python3
"""Builds the launcher's carried mod archive from the mod's package folder.

    modzip.py OUT BASE FILE...

Every FILE goes in under its path relative to BASE ('/' separated), in path order (byte order),
compressed with deflate at level 9, with the time 2025-01-01 00:00:00 and the mode 0644, made on
a Unix host. The same files give the same bytes on every build, whichever preset builds it.
"""
import os
import sys
import zipfile

FIXED_TIME = (2025, 1, 1, 0, 0, 0)


def main():
    out, base, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    entries = sorted((os.path.relpath(f, base).replace(os.sep, "/"), f) for f in files)
    for name, _ in entries:
        if name.startswith("../") or name.startswith("/"):
            sys.exit("modzip: %s is outside %s" % (name, base))
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, path in entries:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100644 << 16)
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
