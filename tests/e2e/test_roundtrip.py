"""Round trips of random trees: every member kind, long and non-ASCII names,
hard links, odd modes, owners and times, created, listed, compared and
extracted in every writable format, plain and through gzip, and the
extracted tree checked against the source exactly.

The trees come from a seed that changes from run to run; a failure names it
as PELK_ROUNDTRIP_SEED=N, and setting that variable replays the same trees.
"""

import collections
import os
import random
import shutil
import stat
import unittest

from pelktest import PelkTestCase, is_root

SEED_VARIABLE = "PELK_ROUNDTRIP_SEED"

# What each format can hold.  name: longest member name (directories with
# their slash), or None for any; split: longer names fit as a prefix and a
# name split at a slash (155 and 100 bytes); link: longest link target (of a
# symbolic or a hard link); special: FIFOs and devices; times: the range of
# modification times; ns: whether nanoseconds survive.
Caps = collections.namedtuple("Caps", "name split link special times ns")
OCTAL_TIMES = (0, 8 ** 11 - 1)
WIDE_TIMES = (-(1 << 33), 1 << 34)
FORMATS = {
    "v7": Caps(99, False, 99, False, OCTAL_TIMES, False),
    "ustar": Caps(100, True, 100, True, OCTAL_TIMES, False),
    "oldkuv": Caps(None, False, None, True, WIDE_TIMES, False),
    "kuv": Caps(None, False, None, True, WIDE_TIMES, False),
    "posix": Caps(None, False, None, True, WIDE_TIMES, True),
}

# Name components: plain, awkward for a shell or a listing, non-ASCII, and
# a byte that is no character at all (kept through surrogateescape).
COMPONENTS = ["a", "file", "README", "with space", "-dash", "dot.d", "back\\slash", "tab\there",
              "ünïcödé", "日本語", "emoji\U0001f600", "raw\udcff", "tail~", "#hash", "100%", "'q'\""]
FILE_MODES = [0o644, 0o600, 0o755, 0o751, 0o640, 0o444, 0o4755, 0o2755, 0o1644, 0o6711, 0o7777, 0o000]
DIR_MODES = [0o755, 0o700, 0o711, 0o2775, 0o1777, 0o555, 0o500, 0o3750]
SPECIAL_MODES = [0o644, 0o600, 0o666, 0o640, 0o604]
SIZES = [0, 1, 511, 512, 513, 10240, 10241]


def fits(caps, member_name):
    raw = os.fsencode(member_name)
    if caps.name is None or len(raw) <= caps.name:
        return True
    if not caps.split:
        return False
    # A prefix of at most 155 bytes and a name of at most 100, split at a
    # slash (a directory's own trailing slash stays with its name).
    body = raw[:-1] if raw.endswith(b"/") else raw
    for i in range(len(body)):
        if body[i:i + 1] == b"/" and i <= 155 and 0 < len(raw) - i - 1 <= 100:
            return True
    return False


class Tree:
    """A random tree under root/t and what it holds, made from rng."""

    def __init__(self, rng, caps, root):
        self.rng = rng
        self.caps = caps
        self.root = root
        self.as_root = is_root()
        self.dirs = []       # relative names, parents first
        self.files = []      # relative names of regular files
        self.members = []    # every member name as the archive lists it
        self.meta = {}       # relative name -> (mode, mtime_ns, uid, gid)
        os.mkdir(self.path("t"))
        self.dirs.append("t")
        self.members.append("t/")
        self.kinds_made = set()
        self.fill("t", depth=0)
        self.deep_chain()
        for kind in self.kinds():
            if kind not in self.kinds_made:
                self.make(kind, self.rng.choice(self.dirs), 3)
        self.add_hard_links()
        self.apply_status()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def name_in(self, parent, is_dir=False):
        """A new name in parent that the format can hold; None if none fits."""
        rng = self.rng
        for _ in range(20):
            component = rng.choice(COMPONENTS)
            if rng.random() < 0.25:
                # Long names: past the 100 bytes of the name field.
                component = component + "-" + "long" * rng.randint(5, 30)
            component += "%d" % rng.randint(0, 99)
            rel = parent + "/" + component
            if os.path.lexists(self.path(rel)):
                continue
            if fits(self.caps, rel + ("/" if is_dir else "")):
                return rel
        return None

    def mtime_ns(self):
        low, high = self.caps.times
        seconds = self.rng.randint(low, high)
        return seconds * 10 ** 9 + (self.rng.randint(0, 10 ** 9 - 1) if self.caps.ns else 0)

    def owner(self):
        if not self.as_root:
            return os.getuid(), os.getgid()
        return self.rng.choice([0, 1, 2, 1234, 54321]), self.rng.choice([0, 1, 4321, 60000])

    def file_mode(self):
        modes = FILE_MODES if self.as_root else [m for m in FILE_MODES if m & 0o400]
        return self.rng.choice(modes)

    def kinds(self):
        kinds = ["file", "dir", "symlink"]
        if self.caps.special:
            kinds += ["fifo"] + (["device"] if self.as_root else [])
        return kinds

    def fill(self, parent, depth):
        kinds = [k for k in self.kinds() for _ in range({"file": 5, "dir": 3 if depth < 3 else 0,
                                                         "symlink": 2}.get(k, 1))]
        for _ in range(self.rng.randint(3, 7)):
            self.make(self.rng.choice(kinds), parent, depth)

    def deep_chain(self):
        """Directories nested as deep as the format's names allow (past 256
        bytes where names have no limit), with a file at the bottom."""
        parent = "t"
        for _ in range(6):
            rel = parent + "/" + "deep-" + "d" * self.rng.randint(30, 60)
            if not fits(self.caps, rel + "/"):
                break
            self.make("dir", parent, 3, rel)
            parent = rel
        self.make("file", parent, 3)

    def make(self, kind, parent, depth, rel=None):
        rng = self.rng
        rel = rel or self.name_in(parent, kind == "dir")
        if rel is None:
            return
        path = self.path(rel)
        self.kinds_made.add(kind)
        if kind == "dir":
            os.mkdir(path)
            self.dirs.append(rel)
            self.members.append(rel + "/")
            self.meta[rel] = (rng.choice(DIR_MODES), self.mtime_ns()) + self.owner()
            if depth < 3:
                self.fill(rel, depth + 1)
            return
        if kind == "file":
            with open(path, "wb") as f:
                f.write(rng.randbytes(rng.choice(SIZES + [rng.randint(0, 30000)])))
            self.files.append(rel)
            self.meta[rel] = (self.file_mode(), self.mtime_ns()) + self.owner()
        elif kind == "symlink":
            os.symlink(self.link_target(parent), path)
            self.meta[rel] = (None, None) + self.owner()
        elif kind == "fifo":
            os.mkfifo(path)
            self.meta[rel] = (rng.choice(SPECIAL_MODES), self.mtime_ns()) + self.owner()
        else:
            kind_bit = rng.choice([stat.S_IFCHR, stat.S_IFBLK])
            os.mknod(path, kind_bit | 0o600, os.makedev(rng.randint(1, 250), rng.randint(0, 255)))
            self.meta[rel] = (rng.choice(SPECIAL_MODES), self.mtime_ns()) + self.owner()
        self.members.append(rel)

    def link_target(self, parent):
        rng = self.rng
        choices = ["a", "../" + rng.choice(COMPONENTS), "/nonexistent/" + rng.choice(COMPONENTS),
                   rng.choice(self.files) if self.files else "dangling", "ünï/日本"]
        if self.caps.link is None:
            choices.append("../" * rng.randint(20, 60) + "far")
        target = rng.choice(choices)
        if self.caps.link is not None and len(os.fsencode(target)) > self.caps.link:
            target = "short"
        return target

    def add_hard_links(self):
        """Gives some files more names, each in a random directory; every
        name of a group fits a link target, whichever is archived first."""
        rng = self.rng
        limit = self.caps.link
        candidates = [f for f in self.files if limit is None or len(os.fsencode(f)) <= limit]
        for source in rng.sample(candidates, min(len(candidates), 3)):
            for _ in range(rng.randint(1, 2)):
                rel = self.name_in(rng.choice(self.dirs))
                if rel is None or (limit is not None and len(os.fsencode(rel)) > limit):
                    continue
                os.link(self.path(source), self.path(rel))
                self.members.append(rel)

    def apply_status(self):
        """Owners, modes and times, once everything exists: deepest first,
        so that no later change inside a directory moves its time."""
        names = sorted(self.meta, key=lambda rel: rel.count("/"), reverse=True) + ["t"]
        self.meta["t"] = (0o755, self.mtime_ns()) + self.owner()
        for rel in names:
            mode, mtime_ns, uid, gid = self.meta[rel]
            path = self.path(rel)
            if self.as_root:
                os.chown(path, uid, gid, follow_symlinks=False)
            if mode is not None:
                os.chmod(path, mode)
                os.utime(path, ns=(mtime_ns, mtime_ns))


def snapshot(top):
    """Everything the round trip must keep, per name under top: type, mode,
    owner, modification time (not of symbolic links, whose times are not
    restored), contents, link target, device number, and which names share
    one file."""
    entries = {}
    inodes = collections.defaultdict(list)
    for root, dirs, files in os.walk(top):
        for name in sorted(dirs + files) + ([""] if root == top else []):
            path = os.path.join(root, name) if name else root
            rel = os.path.relpath(path, top)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            entry = {"type": kind, "uid": st.st_uid, "gid": st.st_gid}
            if kind == stat.S_IFLNK:
                entry["target"] = os.readlink(path)
            else:
                entry["mode"] = oct(stat.S_IMODE(st.st_mode))
                entry["mtime_ns"] = st.st_mtime_ns
            if kind == stat.S_IFREG:
                with open(path, "rb") as f:
                    entry["data"] = f.read()
                inodes[st.st_ino].append(rel)
            if kind in (stat.S_IFCHR, stat.S_IFBLK):
                entry["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
            entries[rel] = entry
    links = sorted(sorted(group) for group in inodes.values() if len(group) > 1)
    return entries, links


class RoundTrip(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.seed = int(os.environ.get(SEED_VARIABLE) or random.SystemRandom().randrange(1 << 32))

    def test_every_format_plain_and_through_gzip(self):
        if not shutil.which("gzip"):
            self.skipTest("gzip not installed")
        for n, (fmt, caps) in enumerate(FORMATS.items()):
            with self.subTest(fmt=fmt, **{SEED_VARIABLE: self.seed}):
                src = self.path("src-" + fmt)
                os.mkdir(src)
                tree = Tree(random.Random(self.seed * 8 + n), caps, src)
                expected = snapshot(os.path.join(src, "t"))
                for gzip in (False, True):
                    with self.subTest(gzip=gzip):
                        self.round_trip(fmt, gzip, tree, expected)

    def round_trip(self, fmt, gzip, tree, expected):
        name = self.path("a.%s%s" % (fmt, ".gz" if gzip else ""))
        z = ["-z"] if gzip else []
        # Times far from now would only bring warnings.
        quiet = ["--warning=no-timestamp"]
        self.assertRun(self.run_pelk("-c", *z, "--format=" + fmt, "-f", name, "t", cwd=tree.root), 0,
                       out="", err="")
        listed = self.run_pelk("-t", *z, "--quoting-style=literal", "-f", name)
        self.assertRun(listed, 0, err="")
        self.assertEqual(sorted(listed.stdout.splitlines()), sorted(tree.members))
        self.assertRun(self.run_pelk("-d", *z, *quiet, "-f", name, cwd=tree.root), 0, out="", err="")
        out = self.path("out-%s-%d" % (fmt, gzip))
        os.mkdir(out)
        self.assertRun(self.run_pelk("-x", *z, "-p", *quiet, "-f", name, cwd=out), 0, out="", err="")
        got = snapshot(os.path.join(out, "t"))
        self.assertEqual(sorted(got[0]), sorted(expected[0]), "names")
        for rel, entry in expected[0].items():
            self.assertEqual(got[0][rel], entry, rel)
        self.assertEqual(got[1], expected[1], "hard links")


if __name__ == "__main__":
    unittest.main()
