#!/usr/bin/env python3
"""Performance benchmark: each case times pelk beside its baseline (cat,
cp -a, dd, or pelk's own run without the option) and prints the ratio with
pelk's peak memory.  Times are the minimum of --runs runs, on data in the
page cache (build the data under /dev/shm with --dir for a memory-only run).

Run by hand:   bench/perf_bench.py [--pelk PATH] [--dir DIR] [--runs N]
                                   [--only NAME[,NAME...]] [--quick]

--quick uses small sizes and only checks that every case still works.

Cases:
  append      -r of one small file to an archive of 5 big members, vs -t of it
  delete      --delete of a member in the middle of an archive, vs a dd shift
              of the tail over it
  create-big  -c of 4 big files, vs cat of the data
  extract-big -x of 4 big files, vs cp -a of the tree
  extract-small -x of many small files, vs cp -a of the tree
  links       -x of N symbolic links plus N hard links to them, at N and 2N
              (the ratio 2N/N shows whether the work is linear)
  names       -t with 10,000 names from -T over 50,000 members, vs -t alone
  exclude     -c with 100 --exclude wildcard patterns, vs -c without them
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from list_bench import human, measure  # noqa: E402


def best(argv, runs, setup=None, cwd=None, env=None, to_pipe=False):
    """Minimum wall time and the peak RSS (KiB) of that run; fails loudly.
    env adds to the environment of the runs; to_pipe sends standard output
    to a pipe this script reads (as a listing read by another program)."""
    times = []
    peak = 0
    saved = dict(os.environ)
    for _ in range(runs):
        if setup:
            setup()
        here = os.getcwd()
        if cwd:
            os.chdir(cwd)
        if env:
            os.environ.update(env)
        try:
            status, secs, _rchar, _disk, rss, out = measure(argv, keep_output=to_pipe)
        finally:
            os.chdir(here)
            if env:
                os.environ.clear()
                os.environ.update(saved)
        if status != 0:
            sys.exit("failed (%d): %s" % (status, " ".join(argv)))
        times.append(secs)
        peak = max(peak, rss or 0)
    return min(times), peak


def report(name, pelk_secs, rss, base_name, base_secs, goal):
    ratio = pelk_secs / base_secs if base_secs > 0 else float("inf")
    print("%-14s pelk %8.3f s   %-14s %8.3f s   ratio %5.2f   goal %-8s peak %s" %
          (name, pelk_secs, base_name, base_secs, ratio, goal, human(rss * 1024)))
    return ratio


def write_file(path, size, seed=0):
    chunk = bytes((i * 131 + seed) & 0xFF for i in range(1 << 16))
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n


def small_tree(root, count, fanout=100):
    for i in range(fanout):
        os.makedirs(os.path.join(root, "d%03d" % i), exist_ok=True)
    for i in range(count):
        with open(os.path.join(root, "d%03d" % (i % fanout), "f%06d" % i), "wb") as f:
            f.write(b"x" * ((i * 7919) % 1500))


class Bench:
    def __init__(self, args, tmp):
        self.a = args
        self.tmp = tmp
        self.pelk = os.path.abspath(args.pelk)
        q = args.quick
        self.big = (4 << 20) if q else (256 << 20)
        self.small = 500 if q else 50000
        self.links = 200 if q else 20000
        self.names = (100, 500) if q else (10000, 50000)
        self.excl_files = 2000 if q else 200000

    def path(self, *p):
        return os.path.join(self.tmp, *p)

    def fresh(self, name):
        p = self.path(name)
        shutil.rmtree(p, ignore_errors=True)
        os.makedirs(p)
        return p

    def case_append(self):
        src = self.fresh("append-src")
        each = self.big * 4 // 5 if not self.a.quick else self.big
        for i in range(5):
            write_file(os.path.join(src, "big%d" % i), each, i)
        with open(os.path.join(src, "small"), "w") as f:
            f.write("small\n")
        master = self.path("append-master.pk")
        subprocess.run([self.pelk, "-cf", master] + ["big%d" % i for i in range(5)], cwd=src, check=True)
        work = self.path("append.pk")
        restore = lambda: shutil.copyfile(master, work)  # noqa: E731
        t_r, rss = best([self.pelk, "-rf", work, "small"], self.a.runs, setup=restore, cwd=src)
        restore()
        t_t, _ = best([self.pelk, "-tf", work], self.a.runs)
        return report("append", t_r, rss, "pelk -t", t_t, "<= 1.2")

    def case_delete(self):
        src = self.fresh("delete-src")
        each = self.big * 4 // 5 if not self.a.quick else self.big
        for i in range(5):
            write_file(os.path.join(src, "big%d" % i), each, i)
        master = self.path("delete-master.pk")
        subprocess.run([self.pelk, "-cf", master] + ["big%d" % i for i in range(5)], cwd=src, check=True)
        work = self.path("delete.pk")
        restore = lambda: shutil.copyfile(master, work)  # noqa: E731
        t_d, rss = best([self.pelk, "--delete", "-f", work, "big2"], self.a.runs, setup=restore)
        # The same shift by dd: the tail after big2 moved over it.
        blocks_each = (each + 511) // 512 + 1
        record = 20
        skip = 3 * blocks_each // record  # approximately where the tail starts, in records
        seek = 2 * blocks_each // record
        t_dd, _ = best(["dd", "if=" + work, "of=" + work, "bs=%d" % (record * 512), "skip=%d" % skip,
                        "seek=%d" % seek, "conv=notrunc", "status=none"], self.a.runs, setup=restore)
        return report("delete", t_d, rss, "dd shift", t_dd, "<= 1.2")

    def big_tree(self):
        src = self.path("big-src")
        if not os.path.isdir(src):
            os.makedirs(src)
            for i in range(4):
                write_file(os.path.join(src, "f%d" % i), self.big, i)
        return src

    def case_create_big(self):
        src = self.big_tree()
        out = self.path("big.pk")
        t_c, rss = best([self.pelk, "-cf", out, "f0", "f1", "f2", "f3"], self.a.runs, cwd=src)
        t_cat, _ = best(["sh", "-c", "cat f0 f1 f2 f3 >" + self.path("big.cat")], self.a.runs, cwd=src)
        return report("create-big", t_c, rss, "cat", t_cat, "<= 1.1")

    def case_extract_big(self):
        src = self.big_tree()
        arch = self.path("big.pk")
        subprocess.run([self.pelk, "-cf", arch, "f0", "f1", "f2", "f3"], cwd=src, check=True)
        dest = self.path("big-x")
        t_x, rss = best([self.pelk, "-xf", arch, "-C", dest], self.a.runs, setup=lambda: self.fresh("big-x"))
        t_cp, _ = best(["cp", "-a", src, self.path("big-cp")], self.a.runs,
                       setup=lambda: shutil.rmtree(self.path("big-cp"), ignore_errors=True))
        return report("extract-big", t_x, rss, "cp -a", t_cp, "<= 1.1")

    def case_extract_small(self):
        src = self.path("small-src")
        if not os.path.isdir(src):
            small_tree(src, self.small)
        arch = self.path("small.pk")
        subprocess.run([self.pelk, "-cf", arch, "."], cwd=src, check=True)
        t_x, rss = best([self.pelk, "-xf", arch, "-C", self.path("small-x")], self.a.runs,
                        setup=lambda: self.fresh("small-x"))
        t_cp, _ = best(["cp", "-a", src, self.path("small-cp")], self.a.runs,
                       setup=lambda: shutil.rmtree(self.path("small-cp"), ignore_errors=True))
        return report("extract-small", t_x, rss, "cp -a", t_cp, "<= 0.6")

    def links_archive(self, n):
        src = self.fresh("links-src-%d" % n)
        for i in range(n):
            # An absolute target makes extraction put a placeholder first.
            os.symlink("/nonexistent/target%d" % i, os.path.join(src, "s%06d" % i))
        for i in range(n):
            os.link(os.path.join(src, "s%06d" % i), os.path.join(src, "h%06d" % i), follow_symlinks=False)
        arch = self.path("links-%d.pk" % n)
        subprocess.run([self.pelk, "-cf", arch, "."], cwd=src, check=True)
        return arch

    def case_links(self):
        n = self.links
        a1, a2 = self.links_archive(n), self.links_archive(2 * n)
        t1, rss = best([self.pelk, "-xf", a1, "-C", self.path("links-x")], self.a.runs,
                       setup=lambda: self.fresh("links-x"))
        t2, _ = best([self.pelk, "-xf", a2, "-C", self.path("links-x")], self.a.runs,
                     setup=lambda: self.fresh("links-x"))
        return report("links 2N/N", t2, rss, "N=%d" % n, t1, "~2 (linear)")

    def case_names(self):
        nnames, nmembers = self.names
        src = self.path("names-src")
        if not os.path.isdir(src):
            small_tree(src, nmembers)
        arch = self.path("names.pk")
        subprocess.run([self.pelk, "-cf", arch, "."], cwd=src, check=True)
        listed = subprocess.run([self.pelk, "-tf", arch], capture_output=True, check=True).stdout.split(b"\n")
        files = [n for n in listed if n and not n.endswith(b"/")]
        step = max(1, len(files) // nnames)
        with open(self.path("names.lst"), "wb") as f:
            f.write(b"\n".join(files[::step][:nnames]) + b"\n")
        t_n, rss = best([self.pelk, "-tf", arch, "-T", self.path("names.lst")], self.a.runs)
        t_t, _ = best([self.pelk, "-tf", arch], self.a.runs)
        return report("names", t_n, rss, "pelk -t", t_t, "<= 2")

    def case_exclude(self):
        src = self.path("excl-src")
        if not os.path.isdir(src):
            small_tree(src, self.excl_files, fanout=200)
        patterns = []
        for i in range(100):
            patterns += ["--exclude", "*.nomatch%d" % i if i % 2 else "*zz%d*" % i]
        out = self.path("excl.pk")
        t_e, rss = best([self.pelk, "-cf", out, *patterns, "."], self.a.runs, cwd=src)
        t_p, _ = best([self.pelk, "-cf", out, "."], self.a.runs, cwd=src)
        return report("exclude", t_e, rss, "no patterns", t_p, "<= 1.5")


CASES = ["append", "delete", "create-big", "extract-big", "extract-small", "links", "names", "exclude"]


def run_cases(doc, cases, bench_class):
    """The command line shared by the case benchmarks: runs the chosen cases
    of bench_class (methods case_NAME) in a fresh scratch directory."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--pelk", default=os.environ.get("PELK", "pelk"))
    parser.add_argument("--dir", default=None, help="where to build the data")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated case names")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.runs = 1
    chosen = [c for c in cases if not args.only or c in args.only.split(",")]
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        bench = bench_class(args, tmp)
        for name in chosen:
            getattr(bench, "case_" + name.replace("-", "_"))()
            sys.stdout.flush()


if __name__ == "__main__":
    run_cases(__doc__, CASES, Bench)
