"""Builds the executable's icon group from the page's icon: make_ico.py OUT.ico IN.png.

The source must be an 8-bit RGBA, non-interlaced PNG. Each size is box-filtered (alpha-
premultiplied averages) and stored as a PNG image inside the .ico, which Windows reads for every
size since Vista."""
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 256)


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG: " + path)
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace:
                raise SystemExit("only 8-bit RGBA non-interlaced PNGs are supported")
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def scale(width, height, rows, n):
    out = []
    for oy in range(n):
        y0 = oy * height // n
        y1 = min(max((oy + 1) * height // n, y0 + 1), height)
        line = bytearray()
        for ox in range(n):
            x0 = ox * width // n
            x1 = min(max((ox + 1) * width // n, x0 + 1), width)
            s = [0, 0, 0, 0]
            for y in range(y0, y1):
                r = rows[y]
                for x in range(x0, x1):
                    a = r[x * 4 + 3]
                    for c in range(3):
                        s[c] += r[x * 4 + c] * a
                    s[3] += a
            count = (y1 - y0) * (x1 - x0)
            if s[3]:
                line += bytes(min(255, (s[c] + s[3] // 2) // s[3]) for c in range(3))
            else:
                line += b"\0\0\0"
            line.append((s[3] + count // 2) // count)
        out.append(line)
    return out


def png(n, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(out, src):
    w, h, rows = read_png(src)
    images = [png(n, scale(w, h, rows, n)) for n in SIZES]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for n, img in zip(SIZES, images):
        side = 0 if n >= 256 else n
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
        blobs += img
    with open(out, "wb") as f:
        f.write(head + entries + blobs)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
