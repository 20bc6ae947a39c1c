#!/usr/bin/env python3
"""Sparse benchmark: a file of 64 GiB apparent size holding a few MiB of
data (some of it zero blocks inside the data extents) is archived with
`pelk -cSf` in the kuv and posix formats, then listed, extracted and
compared; each step reports wall time, bytes read through read calls and
peak memory, next to `cp -a` copying the file (which seeks over its holes
too) and `cat` reading all of it.

Run by hand:   bench/sparse_bench.py [--pelk PATH] [--gib G] [--pieces N]
                                     [--piece-kib K] [--dir DIR] [--quick]

Use a release build (cmake --preset release).  --quick uses a 1 GiB file,
skips the `cat` baseline and only checks that the round trip is exact.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from list_bench import human, measure  # noqa: E402


def build_file(path, size, pieces, piece_size):
    """pieces data pieces spread evenly over size bytes; every fourth one has
    a run of written zero blocks in its middle.  Returns the data bytes."""
    step = size // pieces
    data = 0
    with open(path, "wb") as f:
        f.truncate(size)
        for i in range(pieces):
            piece = bytearray(bytes([65 + i % 26]) * piece_size)
            if i % 4 == 3:
                piece[piece_size // 4:piece_size // 2] = bytes(piece_size // 4)
            f.seek(i * step)
            f.write(piece)
            data += piece_size
    return data


def same_file(a, b, pieces, piece_size, size):
    """The copy has the size, the data pieces and few allocated blocks."""
    sa, sb = os.stat(a), os.stat(b)
    if sb.st_size != sa.st_size or sb.st_blocks > sa.st_blocks + 8 * pieces:
        return False
    step = size // pieces
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for off in [i * step for i in range(pieces)] + [size - 4096]:
            fa.seek(off)
            fb.seek(off)
            if fa.read(piece_size) != fb.read(piece_size):
                return False
    return True


def report(label, result, extra=""):
    status, secs, rchar, _disk, rss, _out = result
    print("  %-22s %8.3f s, read %10s, peak RSS %9s%s%s" %
          (label + ":", secs, human(rchar), human(rss * 1024), extra,
           "" if status == 0 else "  [EXIT STATUS %d]" % status))
    return status == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pelk", default=os.environ.get("PELK", "pelk"))
    parser.add_argument("--gib", type=int, default=64, help="apparent size of the file in GiB")
    parser.add_argument("--pieces", type=int, default=64, help="data pieces")
    parser.add_argument("--piece-kib", type=int, default=64, help="size of each piece in KiB")
    parser.add_argument("--dir", default=None, help="where to build the file and the archives")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.gib, args.pieces, args.piece_kib = 1, 16, 16

    size = args.gib << 30
    piece_size = args.piece_kib << 10
    ok = True
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src = os.path.join(tmp, "sparse")
        data = build_file(src, size, args.pieces, piece_size)
        print("file: %s apparent, %s of data in %d pieces, %s allocated" %
              (human(size), human(data), args.pieces, human(os.stat(src).st_blocks * 512)))

        for fmt in ("kuv", "posix"):
            print("format %s:" % fmt)
            archive = os.path.join(tmp, "a-%s.pk" % fmt)
            out = os.path.join(tmp, "out-" + fmt)
            os.mkdir(out)
            ok &= report("pelk -cSf", measure([args.pelk, "-cSf", archive, "--format=" + fmt, "-C", tmp,
                                              "sparse"], keep_output=False),
                         ", archive %s" % human(os.path.getsize(archive)))
            ok &= report("pelk -tvf", measure([args.pelk, "-tvf", archive], keep_output=False))
            ok &= report("pelk -xf", measure([args.pelk, "-xf", archive, "-C", out], keep_output=False))
            copy = os.path.join(out, "sparse")
            exact = os.path.exists(copy) and same_file(src, copy, args.pieces, piece_size, size)
            if not exact:
                print("  [EXTRACTED FILE WRONG]")
            ok &= exact
            ok &= report("pelk -df", measure([args.pelk, "-df", archive, "-C", out], keep_output=False))
            shutil.rmtree(out)

        print("baselines:")
        report("cp -a", measure(["cp", "-a", src, os.path.join(tmp, "copy")], keep_output=False))
        if not args.quick:
            report("cat (whole file)", measure(["cat", src], keep_output=False))
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
