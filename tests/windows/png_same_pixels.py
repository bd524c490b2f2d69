#!/usr/bin/env python3
"""Whether two PNG files hold the same pixels: decodes both (8-bit grey, grey
with alpha, RGB or RGBA, not interlaced) to RGBA, opaque where a file has no
alpha, and compares them. Exit 0 when equal; 1 with the first difference."""
import struct
import sys
import zlib


def decode(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 4: 2, 2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise SystemExit(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
    raw, row_bytes = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(row_bytes)
    for y in range(height):
        start = y * (row_bytes + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + row_bytes])
        for i in range(row_bytes):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[i] = (row[i] + guess) & 255
        rows.append(bytes(row))
        previous = row
    pixels = []
    for row in rows:
        for x in range(width):
            p = row[x * channels:(x + 1) * channels]
            if channels == 1:
                pixels.append((p[0], p[0], p[0], 255))
            elif channels == 2:
                pixels.append((p[0], p[0], p[0], p[1]))
            elif channels == 3:
                pixels.append((p[0], p[1], p[2], 255))
            else:
                pixels.append(tuple(p))
    return width, height, pixels


def main():
    (wa, ha, a), (wb, hb, b) = decode(sys.argv[1]), decode(sys.argv[2])
    if (wa, ha) != (wb, hb):
        print(f"sizes differ: {wa}x{ha} and {wb}x{hb}")
        return 1
    for i, (pa, pb) in enumerate(zip(a, b)):
        if pa != pb:
            print(f"pixel ({i % wa}, {i // wa}) differs: {pa} and {pb}")
            return 1
    print(f"same pixels: {wa}x{ha}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
