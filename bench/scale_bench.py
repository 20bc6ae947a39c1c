#!/usr/bin/env python3
"""Scale benchmark: the work that grows with the number of members, names,
directories or patterns, each timed beside its baseline and printed as a
ratio with pelk's peak memory.  Times are the minimum of --runs runs (default
3) on data in --dir (a directory under /dev/shm keeps the disk out of it).

Run by hand:   bench/scale_bench.py [--pelk PATH] [--dir DIR] [--runs N]
                                    [--only NAME[,NAME...]] [--quick]

--quick uses small sizes and only checks that every case still works.

Cases:
  list        -t of 200,000 small members into a pipe, vs cat of the archive
  list-v      -tv of the same archive, vs cat of the archive
  level0      -g level 0 of 200,000 files in 2,000 directories four deep, vs
              a plain -c of the tree
  level1      -g level 1 of that tree with 1% of the files changed, vs the
              same plain -c
  exclude     -c of 200,000 files with 1,000 --exclude patterns of the shapes
              *.ext, dir/*, name and *text* (none matching), vs no patterns,
              in the C and the C.UTF-8 locales
  names       -t -T of 100,000 names over 200,000 members, vs -t alone
  create      -c of the 200,000 files of the level0 tree, vs find | xargs cat
              of the same files
  zstd        --zstd -c of 8 big files (random letters, which compress to
              about half), vs zstd -T0 of the finished archive
  nested      -c of a chain of 10,000 directories one inside the other, vs -c
              of as many directories side by side (the peak memory shows what
              the depth costs)
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from perf_bench import best, report, run_cases  # noqa: E402


def deep_tree(root, files, fanout):
    """files files of 1 to 300 bytes in fanout**3 * 2 leaf directories four
    levels below root; returns the list of file paths."""
    leaves = []
    for a in range(fanout):
        for b in range(fanout):
            for c in range(fanout):
                for d in range(2):
                    leaves.append(os.path.join(root, "a%02d" % a, "b%02d" % b, "c%02d" % c, "leaf%d" % d))
    for leaf in leaves:
        os.makedirs(leaf)
    paths = []
    for i in range(files):
        p = os.path.join(leaves[i % len(leaves)], "file%06d.txt" % i)
        with open(p, "wb") as f:
            f.write(b"y" * (1 + (i * 7919) % 300))
        paths.append(p)
    return paths


def wait_for_next_second():
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.01)


class Bench:
    def __init__(self, args, tmp):
        self.a = args
        self.tmp = tmp
        self.pelk = os.path.abspath(args.pelk)
        q = args.quick
        self.files = 2000 if q else 200000
        self.fanout = 3 if q else 10
        self.nnames = 1000 if q else 100000
        self.npatterns = 40 if q else 1000
        self._tree = None

    def path(self, *p):
        return os.path.join(self.tmp, *p)

    def tree(self):
        if self._tree is None:
            self._tree = deep_tree(self.path("tree"), self.files, self.fanout)
            subprocess.run(["sh", "-c", "find tree -type f -exec cat {} + >/dev/null"], cwd=self.tmp, check=True)
        return self._tree

    def archive(self):
        arch = self.path("tree.pk")
        if not os.path.exists(arch):
            self.tree()
            subprocess.run([self.pelk, "-cf", arch, "tree"], cwd=self.tmp, check=True)
        return arch

    def case_list(self, verbose=False):
        arch = self.archive()
        opt = "-tvf" if verbose else "-tf"
        t_l, rss = best([self.pelk, opt, arch], self.a.runs, to_pipe=True)
        t_c, _ = best(["cat", arch], self.a.runs)
        return report("list" + ("-v" if verbose else ""), t_l, rss, "cat", t_c,
                      "<= 2.5" if not verbose else "-")

    def case_list_v(self):
        return self.case_list(verbose=True)

    def plain_create(self):
        self.tree()
        out = self.path("plain.pk")
        return best([self.pelk, "-cf", out, "tree"], self.a.runs, cwd=self.tmp)

    def case_level0(self):
        self.tree()
        snap = self.path("snap0")
        drop = lambda: os.path.exists(snap) and os.unlink(snap)  # noqa: E731
        wait_for_next_second()
        t_0, rss = best([self.pelk, "-cf", self.path("l0.pk"), "-g", snap, "tree"], self.a.runs, setup=drop,
                        cwd=self.tmp)
        t_p, _ = self.plain_create()
        return report("level0", t_0, rss, "plain -c", t_p, "<= 1.2")

    def case_level1(self):
        paths = self.tree()
        snap0, snap = self.path("snap0"), self.path("snap1")
        wait_for_next_second()
        subprocess.run([self.pelk, "-cf", self.path("l0.pk"), "-g", snap0, "tree"], cwd=self.tmp, check=True)
        wait_for_next_second()
        for p in paths[::100]:
            with open(p, "ab") as f:
                f.write(b"changed")
        restore = lambda: shutil.copyfile(snap0, snap)  # noqa: E731
        t_1, rss = best([self.pelk, "-cf", self.path("l1.pk"), "-g", snap, "tree"], self.a.runs, setup=restore,
                        cwd=self.tmp)
        listed = subprocess.run([self.pelk, "-tf", self.path("l1.pk")], capture_output=True, check=True).stdout
        stored = sum(1 for n in listed.split(b"\n") if n and not n.endswith(b"/"))
        if stored != len(paths[::100]):
            sys.exit("level 1 stored %d files, %d changed" % (stored, len(paths[::100])))
        t_p, _ = self.plain_create()
        return report("level1", t_1, rss, "plain -c", t_p, "<= 0.4")

    def patterns(self):
        n = self.npatterns // 4
        pats = []
        for i in range(n):
            pats += ["*.nomatch%d" % i, "nodir%d/*" % i, "noname%d" % i, "*zz%d*" % i]
        return pats

    def case_exclude(self):
        self.tree()
        args = []
        for p in self.patterns():
            args += ["--exclude", p]
        out = self.path("excl.pk")
        for loc in ("C", "C.UTF-8"):
            env = {"LC_ALL": loc}
            t_e, rss = best([self.pelk, "-cf", out, *args, "tree"], self.a.runs, cwd=self.tmp, env=env)
            t_p, _ = best([self.pelk, "-cf", out, "tree"], self.a.runs, cwd=self.tmp, env=env)
            report("exclude " + loc, t_e, rss, "no patterns", t_p, "<= 1.5")

    def case_names(self):
        arch = self.archive()
        listed = subprocess.run([self.pelk, "-tf", arch], capture_output=True, check=True).stdout.split(b"\n")
        files = [n for n in listed if n and not n.endswith(b"/")]
        step = max(1, len(files) // self.nnames)
        with open(self.path("names.lst"), "wb") as f:
            f.write(b"\n".join(files[::step][:self.nnames]) + b"\n")
        t_n, rss = best([self.pelk, "-tf", arch, "-T", self.path("names.lst")], self.a.runs)
        t_t, _ = best([self.pelk, "-tf", arch], self.a.runs)
        report("names", t_n, rss, "pelk -t", t_t, "<= 1.3, 16 MiB")


    def case_create(self):
        self.tree()
        out = self.path("create.pk")
        cat = ["sh", "-c", "find tree -type f -print0 | xargs -0 cat >/dev/null"]
        t_c, _ = best(cat, self.a.runs, cwd=self.tmp)
        t_p, rss = best([self.pelk, "-cf", out, "tree"], self.a.runs, cwd=self.tmp)
        report("create", t_p, rss, "find|xargs cat", t_c, "<= 0.6")

    def case_zstd(self):
        if not shutil.which("zstd"):
            print("zstd           skipped: no zstd")
            return
        big = self.path("big")
        os.makedirs(big, exist_ok=True)
        size = (1 << 20) if self.a.quick else (32 << 20)
        letters = bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))
        for i in range(8):
            with open(os.path.join(big, "f%d" % i), "wb") as f:
                f.write(os.urandom(size).translate(letters))
        plain = self.path("big.pk")
        subprocess.run([self.pelk, "-cf", plain, "big"], cwd=self.tmp, check=True)
        out = self.path("big.pk.zst")
        t_z, rss = best([self.pelk, "--zstd", "-cf", out, "big"], self.a.runs, cwd=self.tmp)
        t_0, _ = best(["sh", "-c", "zstd -q -f -T0 big.pk -o big2.zst"], self.a.runs, cwd=self.tmp)
        report("zstd", t_z, rss, "zstd -T0", t_0, "<= 1.2")


    def case_nested(self):
        levels = 500 if self.a.quick else 10000
        chain, flat = self.path("chain"), self.path("flat")
        os.makedirs(chain)
        os.makedirs(flat)
        fd = os.open(chain, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(levels):
            os.mkdir("d", dir_fd=fd)
            sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
        os.close(fd)
        for i in range(levels):
            os.mkdir(os.path.join(flat, "d%d" % i))
        out = self.path("nested.pk")
        t_n, rss = best([self.pelk, "-cf", out, "d"], self.a.runs, cwd=chain)
        t_f, _ = best([self.pelk, "-cf", out, "."], self.a.runs, cwd=flat)
        report("nested", t_n, rss, "side by side", t_f, "-")
        # The clean-up of the temporary directory recurses once a level.
        subprocess.run(["rm", "-rf", chain], check=True)


CASES = ["list", "list-v", "level0", "level1", "exclude", "names", "create", "zstd", "nested"]


if __name__ == "__main__":
    run_cases(__doc__, CASES, Bench)
