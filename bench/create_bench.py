#!/usr/bin/env python3
"""Create benchmark: builds a synthetic tree (many small files, a few large
files, a sparse file), archives it with `pelk -cf`, and reports wall time,
throughput, bytes read and written and peak memory, next to `cat` reading
all the data and `cp -a` copying the tree.

Run by hand:   bench/create_bench.py [--pelk PATH] [--small N] [--large N]
                                     [--large-mib M] [--dir DIR] [--quick]

Use a release build (cmake --preset release).  --quick builds a small tree
and only checks that every file went into the archive.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from list_bench import human, measure  # noqa: E402


def build_tree(root, small, large, large_mib):
    """Small files of 0 to 3 blocks in 100 directories, large files of
    large_mib MiB, and a sparse file with a little data at each end.
    Returns the member names in no particular order and the data bytes."""
    names = ["tree/"]
    total = 0
    for i in range(100):
        d = os.path.join(root, "dir%03d" % i)
        os.makedirs(d)
        names.append("tree/dir%03d/" % i)
    for i in range(small):
        size = (i * 7919) % (3 * 512)
        rel = "dir%03d/file%05d" % (i % 100, i)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(b"s" * size)
        names.append("tree/" + rel)
        total += size
    chunk = bytes(range(256)) * 4096  # 1 MiB
    for i in range(large):
        rel = "large%d" % i
        with open(os.path.join(root, rel), "wb") as f:
            for _ in range(large_mib):
                f.write(chunk)
        names.append("tree/" + rel)
        total += large_mib << 20
    # Archived whole for now: its holes are read as zeros.
    sparse_size = max(1, large_mib // 4) << 20
    with open(os.path.join(root, "sparse"), "wb") as f:
        f.write(b"head")
        f.truncate(sparse_size)
        f.seek(sparse_size - 4)
        f.write(b"tail")
    names.append("tree/sparse")
    total += sparse_size
    return names, total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pelk", default=os.environ.get("PELK", "pelk"))
    parser.add_argument("--small", type=int, default=20000, help="small files")
    parser.add_argument("--large", type=int, default=2, help="large files")
    parser.add_argument("--large-mib", type=int, default=256, help="size of each large file")
    parser.add_argument("--dir", default=None, help="where to build the tree and the archive")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.small, args.large, args.large_mib = 300, 1, 4

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(root)
        names, total = build_tree(root, args.small, args.large, args.large_mib)
        archive = os.path.join(tmp, "bench.pk")
        print("tree: %d members, %s of data" % (len(names), human(total)))

        # Read the tree once so every run finds it in the page cache.
        subprocess.run(["sh", "-c", "find tree -type f -exec cat {} + > /dev/null"], cwd=tmp, check=True)

        status, secs, rchar, _, rss, _ = measure([args.pelk, "-cf", archive, "-C", tmp, "tree"])
        size = os.path.getsize(archive) if os.path.exists(archive) else 0
        listing = subprocess.run([args.pelk, "-tf", archive], capture_output=True)
        listed = listing.stdout.decode("utf-8", "surrogateescape").splitlines()
        ok = status == 0 and listing.returncode == 0 and sorted(listed) == sorted(names)
        print("  pelk -cf: %.3f s, %s/s, read %s, archive %s, peak RSS %s%s" %
              (secs, human(total / secs if secs else 0), human(rchar), human(size), human(rss * 1024),
               "" if ok else "  [ARCHIVE WRONG: status %d, %d of %d names]" % (status, len(listed), len(names))))

        if not args.quick:
            _, csecs, crchar, _, crss, _ = measure(
                ["find", root, "-type", "f", "-exec", "cat", "{}", "+"], keep_output=False)
            print("  cat     : %.3f s, %s/s, read %s, peak RSS %s" %
                  (csecs, human(total / csecs if csecs else 0), human(crchar), human(crss * 1024)))
            copy = os.path.join(tmp, "copy")
            _, psecs, _, _, prss, _ = measure(["cp", "-a", root, copy], keep_output=False)
            print("  cp -a   : %.3f s, %s/s, peak RSS %s" %
                  (psecs, human(total / psecs if psecs else 0), human(prss * 1024)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
