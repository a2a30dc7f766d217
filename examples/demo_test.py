#!/usr/bin/env python3
"""Runs the example host program as a user would and checks its pictures.

  raw     an 8-bit BT.709 file of the 100% colour bars (the published 8-bit
          limited-range codes of BT.709) must come out as the sRGB primaries,
          secondaries, white and black; a 10-bit HDR10 file (encoded here by
          ST 2084 and BT.2020) keeps black black, greys neutral and ordered,
          and a 1000 cd/m2 red red;
  hdr     the generated HDR10 picture: the 4000 cd/m2 sun white, the 1000 cd/m2
          red bar red, the BT.2020 green bar green, the black divider dark;
  errors  bad arguments and a short file fail with a message and no picture.

Vulkan's validation layer is switched on through the loader's environment;
any validation message fails the test.  usage: demo_test.py QV_DEMO WORKDIR
"""
import os
import struct
import subprocess
import sys
import zlib


def read_png(path):
    """Width, height and rows of RGB bytes of an 8-bit RGB(A) PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), "unexpected PNG type"
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        ft = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ft == 1:
                line[i] = (line[i] + a) & 255
            elif ft == 2:
                line[i] = (line[i] + b) & 255
            elif ft == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ft == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, [[tuple(r[x * bpp:x * bpp + 3]) for x in range(w)] for r in rows]


def run(demo, args, env):
    p = subprocess.run([demo] + args, env=env, capture_output=True, text=True, timeout=240)
    out = p.stdout + p.stderr
    print("$ qv_demo " + " ".join(args) + "\n" + out)
    if "Validation Error" in out or "VUID-" in out:
        sys.exit("FAIL: a Vulkan validation message")
    return p.returncode, out


def mean_rgb(img, x0, y0, x1, y1):
    px = [img[y][x] for y in range(y0, y1) for x in range(x0, x1)]
    return tuple(sum(p[c] for p in px) / len(px) for c in range(3))


def main():
    demo, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ)
    env["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation"
    failures = []

    def expect(cond, what):
        print(("ok   " if cond else "FAIL ") + what)
        if not cond:
            failures.append(what)

    # 100% colour bars in BT.709 8-bit limited-range codes (Y, Cb, Cr) and the
    # sRGB value each must show (BT.709 and sRGB share the primaries).
    bars = [
        ((235, 128, 128), (255, 255, 255)), ((219, 16, 138), (255, 255, 0)),
        ((188, 154, 16), (0, 255, 255)), ((173, 42, 26), (0, 255, 0)),
        ((78, 214, 230), (255, 0, 255)), ((63, 102, 240), (255, 0, 0)),
        ((32, 240, 118), (0, 0, 255)), ((16, 128, 128), (0, 0, 0)),
    ]
    bw, h = 32, 16
    w = bw * len(bars)
    planes = [bytearray(), bytearray(), bytearray()]
    for y in range(h):
        for x in range(w):
            planes[0].append(bars[x // bw][0][0])
    for y in range(h // 2):
        for x in range(w // 2):
            planes[1].append(bars[2 * x // bw][0][1])
            planes[2].append(bars[2 * x // bw][0][2])
    raw = os.path.join(work, "bars.yuv")
    with open(raw, "wb") as f:
        f.write(bytes(planes[0] + planes[1] + planes[2]))
    png = os.path.join(work, "bars.png")
    if os.path.exists(png):
        os.remove(png)
    rc, _ = run(demo, ["--input", raw, "--size", "%dx%d" % (w, h), "--format", "yuv420p",
                       "--output", png], env)
    expect(rc == 0 and os.path.exists(png), "raw yuv420p input renders")
    if rc == 0:
        pw, ph, img = read_png(png)
        expect((pw, ph) == (w, h), "the picture has the input's size")
        for i, (_, want) in enumerate(bars):
            # The middle of each bar, away from the chroma edges.
            got = mean_rgb(img, i * bw + 12, 4, i * bw + bw - 12, h - 4)
            expect(all(abs(g - t) <= 6 for g, t in zip(got, want)),
                   "bar %d: %s ~ %s" % (i, tuple(round(g) for g in got), want))

    # HDR10 in 10-bit little-endian words: black, greys of 20 and 100 cd/m2
    # and a 1000 cd/m2 BT.2020 red, encoded here by ST 2084 and BT.2020.
    def pq(nits):
        m1, m2 = 2610 / 16384, 2523 / 4096 * 128
        c1, c2, c3 = 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
        y = (nits / 10000) ** m1
        return ((c1 + c2 * y) / (1 + c3 * y)) ** m2

    def ycbcr10(r, g, b):
        r, g, b = pq(r), pq(g), pq(b)
        yy = 0.2627 * r + 0.6780 * g + 0.0593 * b
        return (round(64 + 876 * yy), round(512 + 896 * (b - yy) / 1.8814),
                round(512 + 896 * (r - yy) / 1.4746))

    patches = [ycbcr10(0, 0, 0), ycbcr10(20, 20, 20), ycbcr10(100, 100, 100),
               ycbcr10(1000, 0, 0)]
    w = bw * len(patches)
    planes = [bytearray(), bytearray(), bytearray()]
    for y in range(h):
        for x in range(w):
            planes[0] += struct.pack("<H", patches[x // bw][0])
    for y in range(h // 2):
        for x in range(w // 2):
            planes[1] += struct.pack("<H", patches[2 * x // bw][1])
            planes[2] += struct.pack("<H", patches[2 * x // bw][2])
    raw = os.path.join(work, "hdr10.yuv")
    with open(raw, "wb") as f:
        f.write(bytes(planes[0] + planes[1] + planes[2]))
    png = os.path.join(work, "hdr10.png")
    rc, _ = run(demo, ["--input", raw, "--size", "%dx%d" % (w, h), "--format", "yuv420p10le",
                       "--output", png], env)
    expect(rc == 0 and os.path.exists(png), "raw yuv420p10le input renders")
    if rc == 0:
        _, _, img = read_png(png)
        got = [mean_rgb(img, i * bw + 12, 4, i * bw + bw - 12, h - 4) for i in range(4)]
        expect(max(got[0]) <= 3, "HDR10 black stays black: %s" % (got[0],))
        for i in (1, 2):
            expect(max(got[i]) - min(got[i]) <= 4, "grey stays neutral: %s" % (got[i],))
        expect(8 < got[1][1] < got[2][1] - 20, "brighter greys stay brighter: %s < %s"
               % (got[1], got[2]))
        expect(got[3][0] >= 200 and max(got[3][1], got[3][2]) <= 60,
               "1000 cd/m2 BT.2020 red is red: %s" % (got[3],))

    png = os.path.join(work, "hdr.png")
    rc, out = run(demo, ["--output", png], env)
    expect(rc == 0 and os.path.exists(png), "the generated HDR10 picture renders")
    expect("GPU time per pass" in out and png in out, "prints the pass timings and the path")
    if rc == 0:
        pw, ph, img = read_png(png)
        expect((pw, ph) == (1280, 720), "1280x720")
        sun = mean_rgb(img, 470, 520, 482, 540)
        expect(min(sun) >= 235, "the 4000 cd/m2 sun is white: %s" % (sun,))
        red = mean_rgb(img, 940, 260, 1070, 295)
        expect(red[0] >= 200 and red[0] - max(red[1], red[2]) >= 100,
               "the 1000 cd/m2 BT.2020 red bar is red: %s" % (red,))
        green = mean_rgb(img, 570, 190, 710, 225)
        expect(green[1] >= 150 and green[1] - max(green[0], green[2]) >= 80,
               "the BT.2020 green bar is green: %s" % (green,))
        black = mean_rgb(img, 100, 240, 1200, 241)
        # Contrast recovery lifts the thin line between bright bars a little.
        expect(max(black) <= 40, "the divider stays dark: %s" % (black,))

    # Host input errors: a message, a failing status and no picture.
    short = os.path.join(work, "short.yuv")
    with open(short, "wb") as f:
        f.write(b"\x10" * 100)
    png = os.path.join(work, "short.png")
    rc, out = run(demo, ["--input", short, "--size", "64x64", "--format", "yuv420p",
                         "--output", png], env)
    expect(rc == 1 and "less than one" in out and not os.path.exists(png),
           "a short file is refused")
    for args, text in [
        (["--input", short, "--size", "64x64"], "needs --size WxH and --format"),
        (["--input", short, "--size", "64", "--format", "yuv420p"], "--size wants WxH"),
        (["--input", short, "--size", "64x64", "--format", "nv12"], "unknown --format"),
        (["--size", "64x64"], "describe an --input file"),
        (["--bogus"], "unknown option"),
        (["--output"], "needs a value"),
    ]:
        rc, out = run(demo, args, env)
        expect(rc == 2 and text in out, "refused: %s" % " ".join(args))
    rc, out = run(demo, ["--input", os.path.join(work, "missing.yuv"), "--size", "64x64",
                         "--format", "yuv420p"], env)
    expect(rc == 1 and "cannot open" in out, "a missing file is refused")

    if failures:
        sys.exit("FAIL: %d check(s)" % len(failures))


if __name__ == "__main__":
    main()
