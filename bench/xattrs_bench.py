#!/usr/bin/env python3
"""Attribute benchmark: builds a tree of small files that each carry two
user attributes (one of 32 bytes, one of 200), with an ACL on every file and
directory, then measures `pelk -cf` and `pelk -xf` with --xattrs --acls
against the same runs without them, next to `cp -a` (which copies the
attributes) and `cp -r` (which does not).  Each figure is the best of
--repeat runs.

Run by hand:   bench/xattrs_bench.py [--pelk PATH] [--files N] [--repeat R]
                                     [--dir DIR] [--quick]

Use a release build (cmake --preset release), as root or as the owner of
--dir, on a file system with user attributes and ACLs (ext4, xfs).  --quick
builds a small tree and checks that the attributes come back.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from list_bench import human  # noqa: E402
from perf_bench import best  # noqa: E402


def build_tree(root, files):
    for i in range(files):
        d = os.path.join(root, "dir%03d" % (i % 100))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "file%05d" % i)
        with open(path, "wb") as f:
            f.write(b"s" * ((i * 7919) % 1536))
        os.setxattr(path, "user.short", b"%032d" % i)
        os.setxattr(path, "user.long", bytes(range(200)))
    subprocess.run(["setfacl", "-R", "-m", "u:65534:r", root], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelk", default="build/release/pelk")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.files, args.repeat = 200, 1
    pelk = os.path.abspath(args.pelk)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        tree = os.path.join(tmp, "tree")
        build_tree(tree, args.files)
        print("tree: %d files in 100 directories, 2 user attributes and an ACL each" % args.files)
        options = ["--xattrs", "--acls"]
        results = {}
        for label, extra in (("on", options), ("off", [])):
            archive = os.path.join(tmp, "a-%s.pelk" % label)
            secs, rss = best([pelk, "-H", "posix", *extra, "-cf", archive, "-C", tmp, "tree"], args.repeat)
            size = os.path.getsize(archive)
            results[label] = secs
            print("  pelk -cf, options %-3s: %.3f s, archive %s, peak RSS %s" % (label, secs, human(size),
                                                                                human(rss * 1024)))
        out = os.path.join(tmp, "out")

        def clean():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)

        # Off first, so that the tree left behind shows the attributes.
        for label, extra in (("off", []), ("on", options)):
            secs, rss = best([pelk, *extra, "-xf", os.path.join(tmp, "a-on.pelk")], args.repeat, cwd=out,
                             setup=clean)
            results["x" + label] = secs
            print("  pelk -xf, options %-3s: %.3f s, peak RSS %s" % (label, secs, human(rss * 1024)))
        with_attrs = os.path.join(out, "tree", "dir000", "file00000")
        ok = os.getxattr(with_attrs, "user.long") == bytes(range(200))
        for label, flag in (("cp -a", "-a"), ("cp -r", "-r")):
            copy = os.path.join(tmp, "copy")
            secs, rss = best(["cp", flag, tree, copy], args.repeat,
                             setup=lambda: shutil.rmtree(copy, ignore_errors=True))
            print("  %-22s: %.3f s, peak RSS %s" % (label, secs, human(rss * 1024)))
        print("  cost of the options: create %+.0f%%, extract %+.0f%%%s" % (
            100 * (results["on"] / results["off"] - 1), 100 * (results["xon"] / results["xoff"] - 1),
            "" if ok else "  [ATTRIBUTES NOT RESTORED]"))
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
