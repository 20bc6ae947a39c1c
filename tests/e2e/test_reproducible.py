"""Reproducible archives: --sort, --clamp-mtime, the extended header's date,
and the documented options giving byte-identical archives of the same tree
made twice."""

import json
import os
import shutil
import subprocess
import sys
import unittest

import pelktest
from pelktest import BLOCK, PelkTestCase, diag, is_root, run

N = 1700000000
FORMATS = ("v7", "ustar", "oldkuv", "kuv", "posix")
# The options the README and the manual give.
REPRODUCIBLE = ["--sort=name", "--mtime=@%d" % N, "--clamp-mtime", "--owner=0", "--group=0",
                "--numeric-owner"]
PAX_RECIPE = "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime"
LONG_DIR = "d" * 60
LONG_FILE = "f" * 60
OLD = (N - 86400) * 10**9 + 250000000  # older than N: keeps its own time, fraction and all


def members(result):
    return [json.loads(line) for line in result.stdout.splitlines()]


# ---------------------------------------------------------------------------
# The two trees, made inside a mount namespace on two file systems of their
# own: there the directory order follows the creation order, which differs
# between the trees, and so do the inodes and the devices.

# (path, kind, data): in creation order for the first tree.
COMMON = [
    ("src", "dir", None),
    ("src/b", "dir", None),
    ("src/b/one", "file", b"1\n"),
    ("src/b/two", "file", b"2" * 3000),
    ("src/b/three", "file", b""),
    ("src/a", "file", b"alpha\n"),
    ("src/c", "dir", None),
    ("src/c/x", "file", b"x\n"),
    ("src/c/y", "symlink", "../a"),
    ("src/c/z", "link", "src/a"),
    ("src/e", "dir", None),
    ("src/d", "file", b"d" * 700),
]
# What the v7 format cannot hold: long names, a FIFO.
EXTRA = [
    ("extra", "dir", None),
    ("extra/" + LONG_DIR, "dir", None),
    ("extra/" + LONG_DIR + "/" + LONG_FILE, "file", b"long\n"),
    ("extra/caf\u00e9", "file", b"cafe\n"),
    ("extra/fifo", "fifo", None),
    ("extra/old", "file", b"old\n"),
    ("extra/q", "file", b"q\n"),
]


def build_tree(root, order, base_ns, owner):
    """Makes COMMON and EXTRA under root in the given order (1 or -1 for the
    leaf entries of each directory), then gives every entry a time of its
    own after base_ns, but extra/old its fixed OLD time."""
    entries = COMMON + EXTRA
    dirs = [e for e in entries if e[1] == "dir"]
    # Hard links come last, when what they link to is there.
    leaves = [e for e in entries if e[1] not in ("dir", "link")]
    leaves = leaves[::order] + [e for e in entries if e[1] == "link"]
    for path, _, _ in dirs[::order]:
        os.makedirs(os.path.join(root, path), exist_ok=True)
    for path, kind, data in leaves:
        full = os.path.join(root, path)
        if kind == "file":
            with open(full, "wb") as f:
                f.write(data)
        elif kind == "symlink":
            os.symlink(data, full)
        elif kind == "link":
            os.link(os.path.join(root, data), full)
        elif kind == "fifo":
            os.mkfifo(full)
    for i, (path, kind, _) in enumerate(sorted(entries, reverse=True)):
        full = os.path.join(root, path)
        if kind != "symlink":
            os.chmod(full, 0o755 if kind == "dir" else 0o644)
        os.lchown(full, owner, owner)
        ns = OLD if path == "extra/old" else base_ns + i * 1000000007
        os.utime(full, ns=(ns, ns), follow_symlinks=False)


def make_archives(pelk, top):
    """Runs inside the namespace: builds the trees in top/one and top/two
    and archives each in every format, plain and through gzip -n."""
    for name, order, base, owner in (("one", 1, (N + 1000) * 10**9, 0),
                                     ("two", -1, (N + 9000000) * 10**9 + 123456789, 65534)):
        root = os.path.join(top, name)
        build_tree(root, order, base, owner)
        for fmt in FORMATS:
            opts = REPRODUCIBLE + ["--format=" + fmt] + ([PAX_RECIPE] if fmt == "posix" else [])
            names = ["src"] + ([] if fmt == "v7" else ["extra"])
            for suffix, more in (("", []), (".gz", ["-I", "gzip -n"])):
                out = os.path.join(top, "%s-%s.pelk%s" % (name, fmt, suffix))
                r = run(["-c", "-f", out] + opts + more + names, cwd=root, program=pelk)
                if r.status != 0 or r.err:
                    sys.exit("%s %s: %r" % (name, fmt, r))
        # Without the options, the directory order shows through.
        r = run(["-c", "-f", os.path.join(top, name + "-unsorted.pelk"), "src"], cwd=root, program=pelk)
        if r.status != 0:
            sys.exit("unsorted: %r" % r)


class SameBytes(PelkTestCase):
    def test_same_tree_twice_gives_the_same_archive_in_every_format(self):
        if not is_root() or not shutil.which("unshare") or not shutil.which("gzip"):
            self.skipTest("needs the super-user, unshare and gzip")
        os.makedirs(self.path("one"))
        os.makedirs(self.path("two"))
        here = os.path.dirname(os.path.abspath(__file__))
        child = ("import sys; sys.path.insert(0, %r); import test_reproducible as t; "
                 "t.make_archives(sys.argv[1], sys.argv[2])" % here)
        script = ('mount -t tmpfs -o size=4m none one && mount -t tmpfs -o size=4m none two || exit 99; '
                  'exec "$@"')
        r = run(["-m", "sh", "-c", script, "sh", sys.executable, "-c", child,
                 os.path.abspath(pelktest.PELK), self.dir], program="unshare", cwd=self.dir)
        if r.status == 99:
            self.skipTest("cannot mount a file system here")
        self.assertRun(r, 0, err="")

        def read(name):
            with open(self.path(name), "rb") as f:
                return f.read()

        # The trees really differ in directory order.
        lists = [self.run_pelk("-tf", name + "-unsorted.pelk").stdout.splitlines() for name in ("one", "two")]
        self.assertEqual(sorted(lists[0]), sorted(lists[1]))
        self.assertNotEqual(lists[0], lists[1])
        for fmt in FORMATS:
            for suffix in ("", ".gz"):
                with self.subTest(format=fmt, gzip=bool(suffix)):
                    a, b = read("one-%s.pelk%s" % (fmt, suffix)), read("two-%s.pelk%s" % (fmt, suffix))
                    self.assertTrue(a == b, "the archives differ")
        posix = read("one-posix.pelk")
        self.assertIn(b"extra/PaxHeaders/caf", posix)
        self.assertNotIn(b"PaxHeaders.", posix)
        listed = {m["name"]: m for m in members(self.run_pelk("-tf", "one-posix.pelk", "--list-format=json"))}
        self.assertEqual((listed["extra/old"]["mtime_sec"], listed["extra/old"]["mtime_nsec"]),
                         divmod(OLD, 10**9))
        self.assertEqual((listed["src/b/one"]["mtime_sec"], listed["src/b/one"]["mtime_nsec"]), (N, 0))
        self.assertEqual(listed["src/c/z"]["type"], "hardlink")
        self.assertEqual(listed["extra/fifo"]["type"], "fifo")


# ---------------------------------------------------------------------------
# --sort


class Sort(PelkTestCase):
    WALK = ["top/", "top/B", "top/a/", "top/a/x", "top/a-b/", "top/a-b/y", "top/a.c", "top/z/", "top/z/0",
            "top/z/1", "top/\u00e9"]

    def setUp(self):
        super().setUp()
        # Created out of order; the order the directory gives does not matter.
        self.tree({"top": {"z": {"1": "", "0": ""}, "\u00e9": "", "a.c": "", "a-b": {"y": ""},
                           "B": "", "a": {"x": ""}}})

    def listing(self, name):
        r = self.run_pelk("-tf", name, "--quoting-style=literal")
        self.assertRun(r, 0, err="")
        return r.stdout.splitlines()

    def test_walk_command_line_and_name_file_give_one_order(self):
        self.assertRun(self.run_pelk("-cf", "walk.pelk", "--sort=name", "top"), 0, err="")
        shuffled = [n.rstrip("/") for n in self.WALK[3:] + self.WALK[:3]][::-1]
        self.assertRun(self.run_pelk("-cf", "args.pelk", "--sort=name", "--no-recursion", *shuffled), 0, err="")
        self.write("list", "".join(n + "\n" for n in shuffled))
        self.assertRun(self.run_pelk("-cf", "list.pelk", "--sort=name", "--no-recursion", "-T", "list"), 0,
                       err="")
        # -T of the directories only, expanded by the walk.
        self.write("dirs", "top/z\ntop/a\n")
        self.assertRun(self.run_pelk("-cf", "dirs.pelk", "--sort=name", "-T", "dirs"), 0, err="")
        for name in ("walk.pelk", "args.pelk", "list.pelk"):
            with self.subTest(name=name):
                self.assertEqual(self.listing(name), self.WALK)
        self.assertEqual(self.listing("dirs.pelk"), ["top/a/", "top/a/x", "top/z/", "top/z/0", "top/z/1"])

    def test_names_stay_between_their_directory_changes(self):
        self.tree({"b": "", "a": ""})
        r = self.run_pelk("-cf", "c.pelk", "--sort=name", "b", "a", "-C", "top", "z", "B")
        self.assertRun(r, 0, err="")
        self.assertEqual(self.listing("c.pelk"), ["a", "b", "B", "z/", "z/0", "z/1"])

    def test_append_and_update_sort_too(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "--sort=name", "top/a.c"), 0, err="")
        self.assertRun(self.run_pelk("-rf", "a.pelk", "--sort=name", "top/z", "top/B"), 0, err="")
        self.assertEqual(self.listing("a.pelk"), ["top/a.c", "top/B", "top/z/", "top/z/0", "top/z/1"])
        self.assertRun(self.run_pelk("-uf", "a.pelk", "--sort=name", "top/a-b", "top/a"), 0, err="")
        self.assertEqual(self.listing("a.pelk")[5:], ["top/a/", "top/a/x", "top/a-b/", "top/a-b/y"])

    def test_inode_order(self):
        r = self.run_pelk("-cf", "i.pelk", "--sort=inode", "top")
        self.assertRun(r, 0, err="")
        entries = sorted(os.listdir(self.path("top")), key=lambda n: os.lstat(self.path("top", n)).st_ino)
        got = [n[len("top/"):] for n in (m.rstrip("/") for m in self.listing("i.pelk")) if n.count("/") == 1]
        self.assertEqual(got, entries)

    def test_unknown_order_is_refused(self):
        r = self.run_pelk("-cf", "x.pelk", "--sort=size", "top")
        self.assertEqual(r.status, 2, r)
        self.assertTrue(r.stderr.startswith(diag("invalid argument `size' for `--sort'")), r)
        self.assertFalse(os.path.exists(self.path("x.pelk")))


# ---------------------------------------------------------------------------
# --clamp-mtime and the extended header's date


class ClampMtime(PelkTestCase):
    # name: its own time in nanoseconds
    FILES = {"old": (N - 100) * 10**9, "oldfrac": (N - 100) * 10**9 + 250000000, "same": N * 10**9,
             "new": (N + 100) * 10**9, "newfrac": N * 10**9 + 500000000}

    def setUp(self):
        super().setUp()
        self.tree({"d": {name: name for name in self.FILES}})
        for name, ns in self.FILES.items():
            os.utime(self.path("d", name), ns=(ns, ns))
        os.utime(self.path("d"), ns=((N + 5) * 10**9,) * 2)

    def stored(self, fmt, *opts):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "--format=" + fmt, *opts, "d"), 0, err="")
        return {m["name"]: (m["mtime_sec"], m["mtime_nsec"])
                for m in members(self.run_pelk("-tf", "a.pelk", "--list-format=json"))}

    def test_table(self):
        own = dict(self.FILES, **{"d/": (N + 5) * 10**9})
        own = {("d/" + k if k != "d/" else k): v for k, v in own.items()}
        clamped = {k: (v if v <= N * 10**9 else N * 10**9) for k, v in own.items()}
        cases = [([], own), (["--mtime=@%d" % N], {k: N * 10**9 for k in own}),
                 (["--mtime=@%d" % N, "--clamp-mtime"], clamped),
                 (["--clamp-mtime", "--mtime=@%d" % N], clamped)]
        for fmt in ("ustar", "posix"):
            for opts, want in cases:
                with self.subTest(format=fmt, opts=opts):
                    # Outside posix the fraction of a second is not stored.
                    expect = {k: divmod(v, 10**9) if fmt == "posix" else (v // 10**9, 0) for k, v in want.items()}
                    self.assertEqual(self.stored(fmt, *opts), expect)

    def test_clamp_needs_a_date(self):
        r = self.run_pelk("-cf", "a.pelk", "--clamp-mtime", "d")
        self.assertEqual(r.status, 2, r)
        self.assertTrue(r.stderr.startswith(diag("--clamp-mtime needs a date given with --mtime")), r)

    def test_extended_header_dated_like_its_member(self):
        name = "n" * 120
        self.tree({name: "x"})

        def xdate(*opts):
            self.assertRun(self.run_pelk("-cf", "x.pelk", "--format=posix", *opts, name), 0, err="")
            with open(self.path("x.pelk"), "rb") as f:
                block = f.read(BLOCK)
            self.assertEqual(block[156:157], b"x")
            return int(block[136:147], 8)

        for own, opts, want in [(N + 100, [], N + 100),
                                (N + 100, ["--mtime=@%d" % N], N),
                                (N + 100, ["--mtime=@%d" % N, "--clamp-mtime"], N),
                                (N - 100, ["--mtime=@%d" % N, "--clamp-mtime"], N - 100),
                                (N - 100, ["--mtime=@%d" % N], N)]:
            with self.subTest(own=own, opts=opts):
                os.utime(self.path(name), (own, own))
                self.assertEqual(xdate(*opts), want)


if __name__ == "__main__":
    unittest.main()
