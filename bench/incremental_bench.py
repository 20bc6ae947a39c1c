#!/usr/bin/env python3
"""Incremental benchmark: builds a tree of many small files, makes a level-0
dump with a snapshot file (`pelk -cf l0 -g snap`), then a level-1 dump of
the unchanged tree, and reports for each, next to a plain `pelk -cf` of the
same tree, the wall time, the bytes read through read calls, the archive
and snapshot sizes and the peak memory.  A
level-1 dump of an unchanged tree reads no file data and stores only the
directories' dumpdirs.

Run by hand:   bench/incremental_bench.py [--pelk PATH] [--files N] [--dirs D]
                                          [--dir DIR] [--quick]

Use a release build (cmake --preset release).  --quick builds a small tree
and only checks that the level-1 archive holds the directories alone.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from list_bench import human, measure  # noqa: E402


def build_tree(root, files, dirs):
    """files files of 1 to 200 bytes spread over dirs directories; returns
    the data bytes."""
    total = 0
    for d in range(dirs):
        os.makedirs(os.path.join(root, "dir%04d" % d))
    for i in range(files):
        size = 1 + (i * 7919) % 200
        with open(os.path.join(root, "dir%04d" % (i % dirs), "file%06d" % i), "wb") as f:
            f.write(b"i" * size)
        total += size
    return total


def wait_for_next_second():
    # Times other than posix ones compare in whole seconds: the level-0 run
    # must start in a later second than the files were made.
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pelk", default=os.environ.get("PELK", "pelk"))
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--dirs", type=int, default=100)
    parser.add_argument("--dir", default=None, help="where to build the tree and the archives")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.files, args.dirs = 500, 10

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        root = os.path.join(tmp, "tree")
        os.makedirs(root)
        total = build_tree(root, args.files, args.dirs)
        print("tree: %d files in %d directories, %s of data" % (args.files, args.dirs, human(total)))
        subprocess.run(["sh", "-c", "find tree -type f -exec cat {} + > /dev/null"], cwd=tmp, check=True)
        wait_for_next_second()

        plain = os.path.join(tmp, "plain.pk")
        status, secs, rchar, _, rss, _ = measure([args.pelk, "-cf", plain, "-C", tmp, "tree"], keep_output=False)
        ok = status == 0
        print("  plain  : %.3f s, read %s, archive %s, peak RSS %s" %
              (secs, human(rchar), human(os.path.getsize(plain)), human(rss * 1024)))

        snap = os.path.join(tmp, "snap")
        for level in (0, 1):
            archive = os.path.join(tmp, "l%d.pk" % level)
            status, secs, rchar, _, rss, _ = measure(
                [args.pelk, "-cf", archive, "-g", snap, "-C", tmp, "tree"], keep_output=False)
            listing = subprocess.run([args.pelk, "-tf", archive], capture_output=True)
            names = listing.stdout.decode("utf-8", "surrogateescape").splitlines()
            files_stored = sum(1 for n in names if not n.endswith("/"))
            want = args.files if level == 0 else 0
            good = status == 0 and listing.returncode == 0 and files_stored == want
            ok = ok and good
            print("  level %d: %.3f s, read %s, archive %s (%d files), snapshot %s, peak RSS %s%s" %
                  (level, secs, human(rchar), human(os.path.getsize(archive)), files_stored,
                   human(os.path.getsize(snap)), human(rss * 1024),
                   "" if good else "  [WRONG: status %d, %d files stored, %d wanted]" % (status, files_stored,
                                                                                        want)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
