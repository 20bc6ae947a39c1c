"""Files reached through held directory descriptors: an extraction raced by a
process that swaps a directory of the target for a link to elsewhere leaves
that elsewhere alone, trees deeper than any path the system takes whole go
through every operation, and an extraction names no file by a path of
several components."""

import hashlib
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import unittest

from pelktest import PELK, PelkTestCase, is_root

USER = 65534


# ---------------------------------------------------------------------------
# Trees walked by descriptor (a path of a 2,000-level tree is too long for
# the system calls that take one whole).


def snapshot(top, seconds=False):
    """Everything under top, by relative name: the kind, mode, owner, size,
    modification time (in whole seconds if seconds), link target and a
    digest of the data.  Walked by descriptor, without following links, and
    without recursion."""
    unit = 10**9 if seconds else 1
    seen = {}
    root = os.open(top, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    st = os.fstat(root)
    seen["."] = ("d", stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_mtime_ns // unit)
    stack = [(root, "")]
    while stack:
        fd, prefix = stack.pop()
        try:
            for name in sorted(os.listdir(fd)):
                rel = prefix + name
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                mode = stat.S_IMODE(st.st_mode)
                if stat.S_ISDIR(st.st_mode):
                    seen[rel] = ("d", mode, st.st_uid, st.st_gid, st.st_mtime_ns // unit)
                    sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                    stack.append((sub, rel + "/"))
                elif stat.S_ISLNK(st.st_mode):
                    seen[rel] = ("l", os.readlink(name, dir_fd=fd))
                elif stat.S_ISREG(st.st_mode):
                    f = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
                    with os.fdopen(f, "rb") as fh:
                        digest = hashlib.sha1(fh.read()).hexdigest()
                    seen[rel] = ("f", mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns // unit, digest)
                else:
                    seen[rel] = ("o", stat.S_IFMT(st.st_mode), mode, st.st_mtime_ns // unit)
        finally:
            os.close(fd)
    return seen


def make_chain(top, names, leaf=b"deep\n"):
    """Makes the directories names[0]/names[1]/... under top by descriptor,
    with a file "f" holding leaf and a link "l" to it in the innermost one;
    returns the member name of the file."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        os.mkdir(name, dir_fd=fd)
        sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = sub
    f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, leaf)
    os.close(f)
    os.symlink("f", "l", dir_fd=fd)
    os.utime("f", ns=(10**18, 10**18), dir_fd=fd)
    os.close(fd)
    return "/".join(names) + "/f"


def open_parent(top, member):
    """A descriptor of the directory holding member under top, opened one
    component at a time."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for name in member.split("/")[:-1]:
        sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = sub
    return fd


def remove_deep(top):
    """Removes top however deep it goes (the shared clean-up recurses and
    takes whole paths), by descriptor and without following links."""
    if not os.path.lexists(top):
        return
    parent = os.open(os.path.dirname(top) or ".", os.O_RDONLY | os.O_DIRECTORY)
    stack = [(parent, os.path.basename(top), None)]
    while stack:
        at, name, fd = stack[-1]
        if fd is None:
            try:
                os.unlink(name, dir_fd=at)
                stack.pop()
                continue
            except IsADirectoryError:
                pass
            except PermissionError:
                pass
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=at)
            os.chmod(fd, 0o700)
            stack[-1] = (at, name, fd)
            entries = os.listdir(fd)
            for entry in entries:
                stack.append((fd, entry, None))
            if entries:
                continue
        os.close(fd)
        os.rmdir(name, dir_fd=at)
        stack.pop()
    os.close(parent)


def chown_tree(top, uid):
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, uid, follow_symlinks=False)
    os.chown(top, uid, uid)


# ---------------------------------------------------------------------------
# The race: a process swaps the target's directory d for a link to a
# directory outside and back, as long as the extraction runs.


def swap_forever(target, uid, go):
    """In a child: once a byte comes on the descriptor go, swaps target/d
    with the link target/lnk and back, without end."""
    os.read(go, 1)
    if uid is not None:
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
    d = os.path.join(target, "d")
    aside = os.path.join(target, "d.aside")
    lnk = os.path.join(target, "lnk")
    while True:
        try:
            os.rename(d, aside)
        except OSError:
            continue
        try:
            os.rename(lnk, d)
        except OSError:
            pass
        else:
            try:
                os.rename(d, lnk)
            except OSError:
                pass
        try:
            os.rename(aside, d)
        except OSError:
            pass


FILES = 100
RUNS = int(os.environ.get("PELK_RACE_RUNS", "30"))


class SwappedDirectory(PelkTestCase):
    """Whatever the interleaving, nothing outside the target is written,
    removed or changed.  Each option set runs RUNS times as root and as many
    times as an ordinary user (PELK_RACE_RUNS sets the count)."""

    def setUp(self):
        super().setUp()
        src = self.path("src")
        os.makedirs(os.path.join(src, "d", "s"))
        for i in range(FILES):
            self.write("src/d/f%03d" % i, "new %d\n" % i)
        self.write("src/d/s/x", "new x\n")
        os.chmod(os.path.join(src, "d"), 0o750)
        self.assertEqual(self.run_pelk("-cf", self.path("a.pelk"), "-C", src, "d").status, 0)
        snar = self.path("snar")
        r = self.run_pelk("-cf", self.path("inc.pelk"), "-g", snar, "-C", src, "d")
        self.assertEqual(r.status, 0, r)
        os.chmod(self.path("a.pelk"), 0o644)
        os.chmod(self.path("inc.pelk"), 0o644)

    def populate(self, top, uid):
        """A tree with the names the archive holds and some it does not, so
        that a removal through the link would show outside."""
        os.makedirs(os.path.join(top, "s"))
        for i in range(FILES):
            with open(os.path.join(top, "f%03d" % i), "w") as f:
                f.write("old %d\n" % i)
        for i in range(5):
            with open(os.path.join(top, "extra%d" % i), "w") as f:
                f.write("extra\n")
        with open(os.path.join(top, "s", "x"), "w") as f:
            f.write("old x\n")
        if uid is not None:
            chown_tree(top, uid)

    def race(self, args, archive="a.pelk", as_user=False):
        uid = USER if as_user and is_root() else None
        for run in range(RUNS):
            work = self.path("run")
            if os.path.lexists(work):
                shutil.rmtree(work)
            outside = os.path.join(work, "outside")
            target = os.path.join(work, "tgt")
            os.makedirs(outside)
            os.makedirs(target)
            self.populate(outside, uid)
            self.populate(os.path.join(target, "d"), uid)
            os.symlink(outside, os.path.join(target, "lnk"))
            if uid is not None:
                for p in (work, target):
                    os.chown(p, uid, uid)
                os.chown(os.path.join(target, "lnk"), uid, uid, follow_symlinks=False)
            before = snapshot(outside)
            go_read, go_write = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    os.close(go_write)
                    swap_forever(target, uid, go_read)
                finally:
                    os._exit(0)
            os.close(go_read)
            # A link that is at d when the extraction starts was there
            # before it and is followed, as the user's own links are: the
            # swaps begin once the first member is under way.
            cmd = [PELK, "-xvf", self.path(archive)] + args
            if uid is not None:
                cmd = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups"] + cmd
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
            for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
                if key in os.environ:
                    env[key] = os.environ[key]
            try:
                proc = subprocess.Popen(cmd, cwd=target, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                first = proc.stdout.readline()
                os.write(go_write, b"g")
                out, err = proc.communicate(timeout=120)
            finally:
                os.close(go_write)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            result = (proc.returncode, first + out, err)
            self.assertEqual(first, b"d/\n", result)
            self.assertIn(proc.returncode, (0, 2), result)
            self.assertEqual(snapshot(outside), before, "run %d: %r" % (run, result))

    def test_options(self):
        for args in ([], ["-U"], ["--recursive-unlink"], ["--overwrite"], ["-k"], ["-p"]):
            for as_user in (False, True):
                with self.subTest(args=args, as_user=as_user):
                    self.race(args, as_user=as_user)

    def test_incremental_restore_with_purge(self):
        for as_user in (False, True):
            with self.subTest(as_user=as_user):
                self.race(["-g", "/dev/null"], archive="inc.pelk", as_user=as_user)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class DirectoryReplacedBeforeItsStatus(PelkTestCase):
    def test_status_goes_to_the_directory_made_or_nowhere(self):
        # d/s is made, then, while the run is stopped, another directory
        # takes its name: the status of the member d/s is not given to it.
        # (The one made has moved away with its name: it keeps what it has.)
        src = self.tree({"d": {"s": {"f": "x\n"}}}, under="src")
        os.utime(os.path.join(src, "d", "s"), ns=(10**18, 10**18))
        os.chmod(os.path.join(src, "d", "s"), 0o700)
        archive = self.path("a.pelk")
        self.assertEqual(self.run_pelk("-cf", archive, "-C", src, "d").status, 0)
        out = self.path("out")
        os.makedirs(out)

        def swap():
            os.rename(os.path.join(out, "d", "s"), os.path.join(out, "s.made"))
            os.mkdir(os.path.join(out, "d", "s"), 0o755)

        # The run stops as the file f takes its name, after d/s was made and
        # before the directories get their status.
        status, _, err = self.run_stopped(["-xf", archive], "linkat,renameat,renameat2", 1, swap, out)
        self.assertEqual(status, 0, err)
        other = os.stat(os.path.join(out, "d", "s"))
        self.assertNotEqual(other.st_mtime_ns, 10**18)
        self.assertEqual(stat.S_IMODE(other.st_mode), 0o755)


class LinkMadeJustBefore(PelkTestCase):
    def test_link_made_just_before_the_run_is_followed(self):
        # A link the user made an instant before extracting is one that was
        # there: the archive's d/f goes through it into real/, every time.
        self.write("src/d/f", "data\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-C", "src", "d"))
        for run in range(20):
            with self.subTest(run=run):
                t = self.path("t%d" % run)
                os.makedirs(os.path.join(t, "real"))
                os.symlink("real", os.path.join(t, "d"))
                self.assertRun(self.run_pelk("-xf", "a.pelk", "-C", t), 0, err="")
                with open(os.path.join(t, "real", "f")) as f:
                    self.assertEqual(f.read(), "data\n")


class DeepTrees(PelkTestCase):
    """A path of 4,300 bytes and a tree of 2,000 levels through create, list,
    extract, compare and incremental dumps."""

    def setUp(self):
        super().setUp()
        self.addCleanup(remove_deep, self.dir)
        os.makedirs(self.path("src"))
        self.long_member = make_chain(self.path("src"), ["%02d" % i + "x" * 98 for i in range(43)])
        self.deep_member = make_chain(self.path("src"), ["d"] * 2000, leaf=b"bottom\n")
        self.assertGreater(len(self.long_member), 4300)
        self.assertEqual(self.deep_member.count("/"), 2000)

    def listing(self, archive, *args):
        r = self.run_pelk("-tf", archive, *args)
        self.assertEqual(r.status, 0, r)
        return r.stdout.splitlines()

    def test_formats(self):
        expected = None
        for fmt in ("posix", "kuv"):
            with self.subTest(fmt=fmt):
                archive = self.path(fmt + ".pelk")
                self.assertEqual(self.run_pelk("-cf", archive, "-H", fmt, "-C", "src", ".").status, 0)
                names = self.listing(archive)
                self.assertIn("./" + self.long_member, names)
                self.assertIn("./" + self.deep_member, names)
                self.assertIn("./" + self.deep_member[:-1] + "l", names)
                self.assertEqual(len(names), 1 + 43 + 2 + 2000 + 2)
                out = self.path("out-" + fmt)
                os.makedirs(out)
                r = self.run_pelk("-xpf", archive, "-C", out)
                self.assertEqual(r.status, 0, r)
                tree = snapshot(out, seconds=True)
                if expected is None:
                    expected = snapshot(self.path("src"), seconds=True)
                    del expected["."]
                del tree["."]
                self.assertEqual(tree, expected)
                r = self.run_pelk("-df", archive, "-C", out)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""))
                # A change at the bottom is found.
                self._touch_bottom(out)
                r = self.run_pelk("-df", archive, "-C", out)
                self.assertEqual(r.status, 1, r)
                self.assertIn(self.deep_member + ": Mod time differs", r.stdout)

    def test_deeper_than_the_stack(self):
        # Far more levels than the stack the program starts with has frames
        # for: the walk of create must not run out of it.
        os.makedirs(self.path("tall"))
        member = make_chain(self.path("tall"), ["d"] * 6000, leaf=b"bottom\n")
        archive = self.path("tall.pelk")
        r = self.run_pelk("-cf", archive, "-C", self.path("tall"), "d")
        self.assertEqual((r.status, r.stderr), (0, ""))
        names = self.listing(archive)
        self.assertEqual(len(names), 6000 + 2)
        self.assertIn(member, names)
        out = self.path("tall-out")
        os.makedirs(out)
        self.assertRun(self.run_pelk("-xf", archive, "-C", out), 0, err="")
        self.assertRun(self.run_pelk("-df", archive, "-C", out), 0, out="", err="")

    def test_removing_a_tree_deeper_than_the_descriptors(self):
        # --recursive-unlink puts a file where the 2,000-level tree stood,
        # with far fewer descriptors to hold than the tree has levels.
        os.makedirs(self.path("flat"))
        with open(self.path("flat", "d"), "w") as f:
            f.write("flat\n")
        archive = self.path("flat.pelk")
        self.assertEqual(self.run_pelk("-cf", archive, "-C", self.path("flat"), "d").status, 0)
        few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))
        r = self.run_pelk("-xf", archive, "--recursive-unlink", "-C", self.path("src"), preexec_fn=few)
        self.assertRun(r, 0, out="", err="")
        with open(self.path("src", "d")) as f:
            self.assertEqual(f.read(), "flat\n")

    def _touch_bottom(self, top):
        fd = open_parent(top, self.deep_member)
        os.utime("f", ns=(0, 0), dir_fd=fd)
        os.close(fd)

    def test_incremental_levels(self):
        src = self.path("src")
        deep = self.deep_member
        snar = self.path("snar")
        r = self.run_pelk("-cf", self.path("l0.pelk"), "-g", snar, "-C", src, ".")
        self.assertEqual(r.status, 0, r)
        fd = open_parent(src, deep)
        f = os.open("f", os.O_WRONLY | os.O_TRUNC, dir_fd=fd)
        os.write(f, b"changed\n")
        os.close(f)
        os.unlink("l", dir_fd=fd)
        os.close(fd)
        r = self.run_pelk("-cf", self.path("l1.pelk"), "-g", snar, "-C", src, ".")
        self.assertEqual(r.status, 0, r)
        names = self.listing(self.path("l1.pelk"))
        self.assertIn("./" + deep, names)
        self.assertNotIn("./" + deep[:-1] + "l", names)
        # Both levels restored in turn give the tree as it is now: the link
        # removed since level 0 is purged at level 1.
        out = self.path("out")
        os.makedirs(out)
        for level in ("l0.pelk", "l1.pelk"):
            r = self.run_pelk("-xpf", self.path(level), "-g", "/dev/null", "-C", out)
            self.assertEqual(r.status, 0, r)
        tree = snapshot(out, seconds=True)
        expected = snapshot(src, seconds=True)
        for t in (tree, expected):
            del t["."]
        self.assertEqual(tree, expected)


# ---------------------------------------------------------------------------
# What an extraction hands the system: every name is one component below a
# descriptor (or a name the user typed, or the system's own files).

TRACED = ("open", "openat", "openat2", "creat", "unlink", "unlinkat", "rmdir", "chmod", "fchmodat",
          "chown", "lchown", "fchownat", "utimensat", "utimes", "mkdir", "mkdirat", "rename",
          "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "mknod", "mknodat",
          "stat", "lstat", "newfstatat", "statx", "readlink", "readlinkat", "access", "faccessat",
          "faccessat2")
CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)$")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class SystemCallNames(PelkTestCase):
    def test_extraction_names_one_component(self):
        src = self.tree({"a": {"b": {"c": {"f": "data\n", "l": ("symlink", "f"), "fifo": ("fifo",)}}},
                         "g": "top\n"}, under="src")
        os.link(os.path.join(src, "a", "b", "c", "f"), os.path.join(src, "a", "b", "h"))
        os.symlink("../../../g", os.path.join(src, "a", "b", "up"))  # made at the end, as a delayed link
        archive = self.path("a.pelk")
        self.assertEqual(self.run_pelk("-cf", archive, "-C", src, "a", "g").status, 0)
        out = self.path("out")
        trace = self.path("trace")
        # The leak check of a sanitizer build cannot run under a tracer.
        env = dict(os.environ, LC_ALL="C")
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        for args in ([], ["--recursive-unlink"], ["--overwrite"]):
            with self.subTest(args=args):
                if os.path.lexists(out):
                    shutil.rmtree(out)
                os.makedirs(os.path.join(out, "a", "b", "c"))
                with open(os.path.join(out, "a", "b", "c", "f"), "w") as f:
                    f.write("old\n")  # removed and made again
                r = subprocess.run(["strace", "-f", "-qq", "-s", "4096", "-o", trace,
                                    "-e", "trace=" + ",".join(TRACED), PELK] + args +
                                   ["-xpf", archive, "-C", "out"],
                                   cwd=self.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(trace) as f:
                    lines = f.read().splitlines()
                calls = 0
                for line in lines:
                    m = CALL.match(line)
                    if not m or m.group(1) not in TRACED:
                        continue
                    calls += 1
                    names = STRING.findall(m.group(2))
                    if m.group(1) in ("symlink", "symlinkat"):
                        names = names[1:]  # the first is the link's text
                    elif m.group(1) in ("readlink", "readlinkat"):
                        names = names[:1]  # the second is what was read
                    for name in names:
                        if "/" not in name.rstrip("/") or name == archive:
                            continue
                        if re.match(r"^/(etc|lib|lib64|usr|proc|dev|sys)/", name):
                            continue
                        self.fail("%s takes a path of several components: %s" % (m.group(1), line))
                self.assertGreater(calls, 20)
                self.assertEqual(os.readlink(os.path.join(out, "a", "b", "up")), "../../../g")


if __name__ == "__main__":
    unittest.main()
