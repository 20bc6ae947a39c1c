"""Interrupted and starved runs lose nothing: extraction over an existing
tree, the snapshot of -g, --delete, -c over an archive (through a filter
too) and concurrent writers, killed at seeded points (a chosen system call,
by strace), a full disk, and filters that fail.

The kill points come from a seed printed at the start; PELK_KILL_SEED=N
replays them, PELK_KILL_POINTS=N changes how many each case tries."""

import collections
import fcntl
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import unittest

from pelktest import PELK, PelkTestCase, diag, is_root, run

SEED = int(os.environ.get("PELK_KILL_SEED") or random.SystemRandom().randrange(1 << 32))
POINTS = int(os.environ.get("PELK_KILL_POINTS") or 25)
# The calls a kill may come at: every one that changes a file, and reads.
KILL_CALLS = ["openat", "read", "write", "pwrite64", "lseek", "fchown", "fchmod", "utimensat", "close",
              "rename", "renameat", "renameat2", "unlink", "unlinkat", "fsync", "copy_file_range",
              "ftruncate", "flock", "mkdir"]
TEMPORARY = re.compile(r"\.pelk-[a-z0-9]{10}\Z")
T1 = 1700000000
# The leak checker of a sanitizer build cannot run under a tracer.
TRACED_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))}


def setUpModule():
    sys.stderr.write("kill points from seed %d (PELK_KILL_SEED=%d replays them)\n" % (SEED, SEED))


def filter_script(case, name, body):
    """A filter program of the test's own in its scratch directory."""
    path = case.write(name, "#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def temporary_names(top):
    return sorted(n for n in os.listdir(top) if TEMPORARY.match(n))


def files_under(top):
    """Relative path -> (bytes, mode, mtime) of every regular file below top;
    the temporary names separately."""
    found, temps = {}, []
    for root, dirs, names in os.walk(top):
        for n in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            p = os.path.join(root, n)
            rel = os.path.relpath(p, top)
            if TEMPORARY.match(n):
                temps.append(rel)
                continue
            st = os.lstat(p)
            with open(p, "rb") as f:
                found[rel] = (f.read(), stat.S_IMODE(st.st_mode), int(st.st_mtime))
    return found, temps


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class KillPoints(PelkTestCase):
    def kill_points(self, args, prepare, cwd):
        """The seeded kill points of this case: (call, n) pairs, each the nth
        call of its kind in an uninterrupted run of pelk with args."""
        prepare()
        trace = self.path("trace")
        r = run(["-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(KILL_CALLS), PELK] + args,
                program="strace", cwd=cwd, env=TRACED_ENV)
        self.assertEqual(r.status, 0, r)
        counts = collections.Counter()
        with open(trace) as f:
            for line in f:
                m = re.match(r"(?:\d+ +)?([a-z0-9_]+)\(", line)
                if m:
                    counts[m.group(1)] += 1
        os.unlink(trace)
        # Reads and seeks outnumber the calls that change files: three
        # points in four go to the others.
        rng = random.Random("%d %s" % (SEED, self.id()))
        points = []
        for kinds, share in ((lambda n: n not in ("read", "lseek"), POINTS - POINTS // 4),
                             (lambda n: n in ("read", "lseek"), POINTS // 4)):
            every = sorted((name, n) for name, c in counts.items() if kinds(name) for n in range(1, c + 1))
            points += rng.sample(every, min(share, len(every)))
        return points

    def setUp(self):
        super().setUp()
        # Kills that did not happen would leave the old state and prove
        # nothing: most points must end the run by the signal.
        self.endings = []
        self.addCleanup(self.check_runs_were_killed)

    def check_runs_were_killed(self):
        if self.endings:
            killed = sum(1 for status in self.endings if status == -signal.SIGKILL)
            self.assertGreaterEqual(2 * killed, len(self.endings), self.endings)

    def run_killed(self, args, point, cwd):
        call, n = point
        r = run(["-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                 "-e", "inject=%s:signal=KILL:when=%d" % (call, n), PELK] + args,
                program="strace", cwd=cwd, env=TRACED_ENV)
        self.endings.append(r.status)
        return r

    def remove_temporary_file(self):
        """After a kill, at most one temporary file is left beside what was
        being replaced; it is removed for the next kill point."""
        temps = [n for n in os.listdir(self.dir) if TEMPORARY.match(n)]
        self.assertLessEqual(len(temps), 1, temps)
        for t in temps:
            os.unlink(self.path(t))

    def test_extraction_over_an_existing_tree(self):
        new = {"a": b"", "b": b"B" * 3000, "c": os.urandom(40000), "d/e": os.urandom(100000), "d/f": b"f" * 700}
        old = {"a": b"old a", "b": b"old b", "c": b"old c" * 9000, "d/e": b"old e", "d/f": b"old f" * 500,
               "keep": b"not in the archive"}
        src = self.path("src")
        for name, data in new.items():
            self.write("src/" + name, data)
            os.chmod(os.path.join(src, name), 0o640)
            os.utime(os.path.join(src, name), (T1, T1))
        # A hard link over an old file is replaced in one step as well.
        os.link(os.path.join(src, "b"), os.path.join(src, "hl"))
        new["hl"] = new["b"]
        old["hl"] = b"old hl"
        self.assertRun(self.run_pelk("-cf", "new.pk", "-C", "src", "a", "b", "c", "d", "hl"))
        out = self.path("out")

        def prepare():
            shutil.rmtree(out, ignore_errors=True)
            for name, data in old.items():
                self.write("out/" + name, data)

        args = ["-xf", self.path("new.pk")]
        for point in self.kill_points(args, prepare, out):
            with self.subTest(seed=SEED, point=point):
                prepare()
                self.run_killed(args, point, out)
                found, temps = files_under(out)
                self.assertLessEqual(len(temps), 1, temps)
                self.assertEqual(sorted(found), sorted(old))
                for name, (data, mode, mtime) in found.items():
                    if name in new and data == new[name] and data != old[name]:
                        # Replaced: completely, metadata included.
                        self.assertEqual((mode, mtime), (0o640, T1), name)
                    else:
                        self.assertEqual(data, old[name], name)

    def snapshot_case(self, level_args):
        self.tree({"top": {"f": "x", "sub": {"g": "y", "deeper": {"h": "z"}}, "other": {}}})
        self.assertRun(self.run_pelk("-cf", "zero.pk", "-g", "snap", "top"))
        with open(self.path("snap"), "rb") as f:
            old = f.read()
        self.write("top/sub/new", "new")

        def prepare():
            with open(self.path("snap"), "wb") as f:
                f.write(old)

        args = ["-cf", "next.pk", "-g", "snap"] + level_args + ["top"]
        for point in self.kill_points(args, prepare, self.dir):
            with self.subTest(seed=SEED, point=point):
                prepare()
                self.run_killed(args, point, self.dir)
                self.remove_temporary_file()
                with open(self.path("snap"), "rb") as f:
                    now = f.read()
                if now != old:
                    # The new snapshot, whole: it has the new file, and a
                    # later level reads it cleanly.
                    self.assertIn(b"top/sub\0Ddeeper\0Yg\0Ynew\0", now)
                    shutil.copyfile(self.path("snap"), self.path("check"))
                    self.assertRun(self.run_pelk("-cf", "/dev/null", "-g", "check", "top"), 0, err="")

    def test_snapshot_level_0(self):
        self.snapshot_case(["--level=0"])

    def test_snapshot_level_1(self):
        self.snapshot_case([])

    def test_delete(self):
        members = {"m%d" % i: bytes([65 + i]) * (i * 150000 + 100) for i in range(6)}
        for name, data in members.items():
            self.write("src/" + name, data)
        self.assertRun(self.run_pelk("-cf", "master.pk", "-b", "4", "-C", "src", *sorted(members)))
        old_names = sorted(members)
        new_names = [n for n in old_names if n not in ("m1", "m4")]

        def prepare():
            shutil.copyfile(self.path("master.pk"), self.path("work.pk"))

        args = ["--delete", "-b", "4", "-f", "work.pk", "m1", "m4"]
        for point in self.kill_points(args, prepare, self.dir):
            with self.subTest(seed=SEED, point=point):
                prepare()
                self.run_killed(args, point, self.dir)
                self.remove_temporary_file()
                r = self.run_pelk("-tf", "work.pk")
                self.assertEqual(r.status, 0, r)
                self.assertIn(r.stdout.split(), (old_names, new_names))
                shutil.rmtree(self.path("x"), ignore_errors=True)
                os.makedirs(self.path("x"))
                self.assertRun(self.run_pelk("-xf", self.path("work.pk"), cwd=self.path("x")), 0, err="")
                found, _ = files_under(self.path("x"))
                self.assertEqual({n: v[0] for n, v in found.items()}, {n: members[n] for n in r.stdout.split()})


    def create_over_case(self, options):
        # The name holds the whole old archive or the whole new one, with
        # the old one's mode, and nothing but a temporary file beside it.
        old = {"o%d" % i: os.urandom(i * 30000 + 5) for i in range(3)}
        new = {"n%d" % i: os.urandom(i * 50000 + 7) for i in range(4)}
        for name, data in list(old.items()) + list(new.items()):
            self.write("src/" + name, data)
        self.assertRun(self.run_pelk("-c", *options, "-f", "master.pk", "-C", "src", *sorted(old)))
        os.chmod(self.path("master.pk"), 0o640)

        def prepare():
            shutil.copy2(self.path("master.pk"), self.path("a.pk"))

        args = ["-c"] + options + ["-f", "a.pk", "-b", "4", "-C", "src"] + sorted(new)
        for point in self.kill_points(args, prepare, self.dir):
            with self.subTest(seed=SEED, point=point):
                prepare()
                self.run_killed(args, point, self.dir)
                self.remove_temporary_file()
                self.assertEqual(stat.S_IMODE(os.stat(self.path("a.pk")).st_mode), 0o640)
                r = self.run_pelk("-tf", "a.pk")
                self.assertEqual(r.status, 0, r)
                names = r.stdout.split()
                self.assertIn(names, (sorted(old), sorted(new)))
                shutil.rmtree(self.path("x"), ignore_errors=True)
                os.makedirs(self.path("x"))
                self.assertRun(self.run_pelk("-xf", self.path("a.pk"), cwd=self.path("x")), 0, err="")
                found, _ = files_under(self.path("x"))
                every = dict(old, **new)
                self.assertEqual({n: v[0] for n, v in found.items()}, {n: every[n] for n in names})

    def test_create_over_an_existing_archive(self):
        self.create_over_case([])

    @unittest.skipUnless(shutil.which("gzip"), "gzip is not installed")
    def test_create_through_a_filter_over_an_existing_archive(self):
        # The kills come in the filter's process too.
        self.create_over_case(["-z"])

    def test_two_appenders(self):
        # One appender is killed at a seeded point while another appends
        # at the same time.  The archive lists and extracts the old members
        # and, of each appender's members, all or none; the other appender
        # either keeps its members or refuses to write after what the
        # killed one left.
        old = {"old%d" % i: b"o%d" % i * (i * 3000 + 1) for i in range(2)}
        new = {w: {"%s%d" % (w, i): os.urandom(i * 20000 + 10) for i in range(3)} for w in "ab"}
        for name, data in list(old.items()) + [kv for w in "ab" for kv in new[w].items()]:
            self.write("src/" + name, data)
        self.assertRun(self.run_pelk("-cf", "master.pk", "-b", "2", "-C", "src", *sorted(old)))

        def prepare():
            shutil.copyfile(self.path("master.pk"), self.path("a.pk"))

        args = {w: ["-rf", "a.pk", "-b", "2", "-C", "src"] + sorted(new[w]) for w in "ab"}
        for point in self.kill_points(args["a"], prepare, self.dir):
            with self.subTest(seed=SEED, point=point):
                prepare()
                other = subprocess.Popen([PELK] + args["b"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
                self.run_killed(args["a"], point, self.dir)
                out, err = other.communicate(timeout=60)
                self.assertIn(other.returncode, (0, 2), err)
                if other.returncode:
                    self.assertIn(b"Data after the end-of-archive blocks", err)
                r = self.run_pelk("-tf", "a.pk")
                self.assertEqual(r.status, 0, r)
                names = r.stdout.split()
                self.assertEqual(names[:len(old)], sorted(old))
                groups = [sorted(new["a"]), sorted(new["b"])]
                rest = names[len(old):]
                self.assertIn(rest, [[], groups[0], groups[1], groups[0] + groups[1], groups[1] + groups[0]])
                if other.returncode == 0:
                    self.assertTrue(set(new["b"]) <= set(rest), rest)
                shutil.rmtree(self.path("x"), ignore_errors=True)
                os.makedirs(self.path("x"))
                self.assertRun(self.run_pelk("-xf", self.path("a.pk"), cwd=self.path("x")), 0, err="")
                found, _ = files_under(self.path("x"))
                every = dict(old, **new["a"], **new["b"])
                self.assertEqual({n: v[0] for n, v in found.items()}, {n: every[n] for n in names})


class Snapshots(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"t": {"d": {"f": "x"}}})
        self.assertRun(self.run_pelk("-cf", "0.pk", "-g", "snap", "-C", "t", "d"))
        os.chmod(self.path("snap"), 0o640)
        with open(self.path("snap"), "rb") as f:
            self.old = f.read()

    def test_failed_level_0_keeps_the_snapshot(self):
        r = self.run_pelk("-cf", "/dev/full", "-g", "snap", "--level=0", "-C", "t", "d")
        self.assertEqual(r.status, 2, r)
        with open(self.path("snap"), "rb") as f:
            self.assertEqual(f.read(), self.old)

    def test_replaced_where_it_was_named(self):
        # Named relative to where pelk started, after -C, through a link:
        # the file the link leads to is replaced, with its mode.
        os.symlink("snap", self.path("link"))
        self.write("t/d/g", "new")
        self.assertRun(self.run_pelk("-cf", "1.pk", "-g", "link", "-C", "t", "d"), 0, err="")
        self.assertEqual(os.readlink(self.path("link")), "snap")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("snap")).st_mode), 0o640)
        # f is stored again or not as the clock stood against the level-0
        # run; g is new either way.
        with open(self.path("snap"), "rb") as f:
            self.assertRegex(f.read(), rb"[NY]f\0Yg\0")
        self.assertEqual(sorted(os.listdir(self.path("t"))), ["d"])
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if TEMPORARY.match(n)), [])


class ArchiveNamedByALink(PelkTestCase):
    def test_dangling_link_leads_to_the_new_archive(self):
        # Writing through a link that leads nowhere yet makes the file it
        # names; the link stays a link, with or without a filter.
        self.write("f", "data\n")
        for opts, name in ((["-c"], "plain.pk"), (["-cz"], "packed.pk.gz")):
            with self.subTest(opts=opts):
                os.symlink(name, self.path("link-" + name))
                self.assertRun(self.run_pelk(*opts, "-f", "link-" + name, "f"), 0, err="")
                self.assertTrue(os.path.islink(self.path("link-" + name)))
                self.assertTrue(os.path.isfile(self.path(name)))
                self.assertRun(self.run_pelk("-tf", name), 0, out="f\n", err="")


class ThroughFilter(PelkTestCase):
    def test_walk_passes_over_the_temporary_file(self):
        # The archive inside the tree it is made of: the walk meets the old
        # archive at its name, a file like any other, and not the new one
        # being written beside it.
        prog = filter_script(self, "cat.sh", "exec cat\n")
        self.write("d/x", "x")
        self.assertRun(self.run_pelk("-c", "-I", prog, "-f", "d/a.pk", "d"))
        with open(self.path("d/a.pk"), "rb") as f:
            old = f.read()
        r = self.run_pelk("-c", "-I", prog, "--sort=name", "-f", "d/a.pk", "d")
        self.assertRun(r, 0, out="", err="")
        self.assertRun(self.run_pelk("-tf", "d/a.pk"), 0, out="d/\nd/a.pk\nd/x\n", err="")
        self.assertEqual(self.run_pelk("-xOf", "d/a.pk", "d/a.pk").out, old)

    def test_signal_keeps_the_old_archive(self):
        # SIGTERM while the filter runs (it says so, then waits to be let
        # go): pelk removes the new archive it had begun and dies of the
        # signal, and the old archive stays.
        self.write("src/big", os.urandom(200 * 1024))
        self.assertRun(self.run_pelk("-cf", "a.pk", "-C", "src", "big"))
        with open(self.path("a.pk"), "rb") as f:
            before = f.read()
        go = self.path("go")
        os.mkfifo(go)
        prog = filter_script(self, "held.sh", 'echo ready >&2; read line < "%s"; exec cat\n' % go)
        p = subprocess.Popen([PELK, "-c", "-I", prog, "-f", "a.pk", "-C", "src", "big"], cwd=self.dir,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        self.assertEqual(p.stderr.readline(), b"ready\n")
        p.terminate()
        self.assertEqual(p.wait(timeout=60), -signal.SIGTERM)
        with open(go, "w") as f:
            f.write("go\n")
        self.assertEqual(p.communicate(timeout=60), (b"", b""))
        with open(self.path("a.pk"), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(temporary_names(self.dir), [])

    def test_failing_filter_keeps_the_old_archive(self):
        # The filter writes part of an archive and fails, or dies, while
        # pelk writes to it or once it has closed the pipe: the message and
        # the status say so, the old archive keeps its bytes and its mode,
        # a new name gets nothing, and no temporary file is left.
        self.write("src/old", "old member")
        self.write("src/big", os.urandom(300 * 1024))
        self.write("src/small", "small")
        self.assertRun(self.run_pelk("-cf", "a.pk", "-C", "src", "old"))
        os.chmod(self.path("a.pk"), 0o640)
        with open(self.path("a.pk"), "rb") as f:
            before = f.read()
        cases = [
            ("exits 1 at the end", "printf partial; cat >/dev/null; exit 1\n", "Child returned status 1"),
            ("kills itself", "printf partial; head -c 20000 >/dev/null; kill -KILL $$\n",
             "Child died with signal %d" % signal.SIGKILL),
            ("exits 3 without reading", "printf partial; exit 3\n", "Child returned status 3"),
        ]
        for what, body, message in cases:
            prog = filter_script(self, "filter.sh", body)
            for member in ("small", "big"):
                with self.subTest(what, member=member):
                    r = self.run_pelk("-c", "-I", prog, "-f", "a.pk", "-C", "src", member)
                    self.assertRun(r, 2, out="", err=diag(message, "Error is not recoverable: exiting now"))
                    with open(self.path("a.pk"), "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("a.pk")).st_mode), 0o640)
                    r = self.run_pelk("-c", "-I", prog, "-f", "new.pk", "-C", "src", member)
                    self.assertEqual(r.status, 2, r)
                    self.assertFalse(os.path.lexists(self.path("new.pk")))
                    self.assertEqual(temporary_names(self.dir), [])


class Writers(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("src/old", "old member")
        for w in "ab":
            for i in range(3):
                self.write("src/%s%d" % (w, i), "%s%d " % (w, i) * (i * 900 + 1))
        self.assertRun(self.run_pelk("-cf", "a.pk", "-C", "src", "old"))

    def held_lock(self):
        f = open(self.path("a.pk"), "rb")
        fcntl.flock(f, fcntl.LOCK_EX)
        self.addCleanup(f.close)
        return f

    def test_appenders_wait_for_each_other(self):
        # Both start while the archive is locked, say they wait, and go one
        # after the other once it is free: every member is kept.
        lock = self.held_lock()
        procs = []
        for w in "ab":
            p = subprocess.Popen([PELK, "-rf", self.path("a.pk"), "-C", self.path("src")] +
                                 ["%s%d" % (w, i) for i in range(3)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
            self.addCleanup(lambda p=p: (p.poll() is None and p.kill(), p.wait()))
            procs.append(p)
            line = p.stderr.readline().decode()
            self.assertEqual(line, "%s: %s: Waiting for another process writing to this archive\n"
                             % (PELK, self.path("a.pk")))
        lock.close()
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual((p.returncode, out, err), (0, b"", b""))
        r = self.run_pelk("-tf", "a.pk")
        self.assertEqual(r.status, 0, r)
        names = r.stdout.split()
        self.assertEqual(names[0], "old")
        self.assertEqual(sorted(names), sorted(["old"] + ["%s%d" % (w, i) for w in "ab" for i in range(3)]))
        os.makedirs(self.path("x"))
        self.assertRun(self.run_pelk("-xf", self.path("a.pk"), cwd=self.path("x")), 0, err="")
        for n in names:
            with open(self.path("x", n), "rb") as f, open(self.path("src", n), "rb") as g:
                self.assertEqual(f.read(), g.read(), n)

    def test_writers_through_filters_wait_for_each_other(self):
        # The first writer's filter says it runs and then waits to be let
        # go: by then the first writer holds the lock, and the second one,
        # through a filter too, says that it waits.  It goes on once the
        # first one has put its archive in place, and writes over that.
        go = self.path("go")
        os.mkfifo(go)
        held = filter_script(self, "held.sh", 'echo ready >&2; read line < "%s"; exec cat\n' % go)
        free = filter_script(self, "free.sh", "exec cat\n")

        def start(w, prog):
            p = subprocess.Popen([PELK, "-c", "-I", prog, "-f", self.path("a.pk"), "-C", self.path("src")] +
                                 ["%s%d" % (w, i) for i in range(3)],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
            self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
            return p

        procs = [start("a", held)]
        self.assertEqual(procs[0].stderr.readline(), b"ready\n")
        procs.append(start("b", free))
        self.assertEqual(procs[1].stderr.readline().decode(),
                         "%s: %s: Waiting for another process writing to this archive\n"
                         % (PELK, self.path("a.pk")))
        with open(go, "w") as f:
            f.write("go\n")
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual((p.returncode, out, err), (0, b"", b""))
        self.assertRun(self.run_pelk("-tf", "a.pk"), 0, out="b0\nb1\nb2\n", err="")
        self.assertEqual(temporary_names(self.dir), [])

    def test_no_wait_lock_refuses(self):
        with open(self.path("a.pk"), "rb") as f:
            before = f.read()
        self.held_lock()
        message = "%s: a.pk: Another process is writing to this archive; not waiting (--no-wait-lock)\n" % PELK
        cases = [
            ("append", ["-rf", "a.pk", "-C", "src", "a0"]),
            ("update", ["-uf", "a.pk", "-C", "src", "a0"]),
            ("concatenate", ["-Af", "a.pk", "a.pk"]),
            ("delete", ["--delete", "-f", "a.pk", "old"]),
            ("create over it", ["-cf", "a.pk", "-C", "src", "a0"]),
            ("create over it through a filter", ["-c", "-I", filter_script(self, "cat.sh", "exec cat\n"),
                                                 "-f", "a.pk", "-C", "src", "a0"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                r = self.run_pelk("--no-wait-lock", *args)
                self.assertRun(r, 2, out="", err=message + "%s: Error is not recoverable: exiting now\n" % PELK)
                with open(self.path("a.pk"), "rb") as f:
                    self.assertEqual(f.read(), before)
        with self.subTest("readers do not lock"):
            self.assertRun(self.run_pelk("--no-wait-lock", "-tf", "a.pk"), 0, out="old\n", err="")


@unittest.skipUnless(is_root() and shutil.which("unshare") and shutil.which("mount"),
                     "a private tmpfs needs root, unshare and mount")
class FullDisk(PelkTestCase):
    def on_small_disk(self, script, size="256k"):
        """Runs the shell script with ./disk a tmpfs of size, in a mount
        namespace of its own; returns its Result."""
        os.makedirs(self.path("disk"), exist_ok=True)
        body = "set -e; mount -t tmpfs -o size=%s tmpfs disk; %s" % (size, script)
        return run(["-m", "sh", "-c", body], program="unshare", cwd=self.dir,
                   env={"PELK": PELK}, clear_env=True)

    def test_extraction_keeps_the_old_file(self):
        self.write("src/big", os.urandom(200 * 1024))
        self.write("src/small", "small new")
        self.assertRun(self.run_pelk("-cf", "a.pk", "-C", "src", "small", "big"))
        old = os.urandom(120 * 1024)
        self.write("old-big", old)
        # The tmpfs holds the old file and the small one, not the new big
        # one beside the old: the old one must survive.
        r = self.on_small_disk(
            'cp old-big disk/big; echo "small old" > disk/small; '
            'status=0; "$PELK" -xf a.pk -C disk 2>err || status=$?; echo "$status" > status; '
            'cp -a disk result')
        self.assertEqual(r.status, 0, r)
        with open(self.path("status")) as f:
            self.assertEqual(f.read(), "2\n")
        with open(self.path("err")) as f:
            self.assertIn("big: ", f.read())
        found, temps = files_under(self.path("result"))
        self.assertEqual(temps, [])
        self.assertEqual(found["big"][0], old)
        self.assertEqual(found["small"][0], b"small new")

    def test_delete_without_room_for_a_new_file_leaves_the_archive(self):
        # No inode is left for the file beside the archive: that failure is
        # reported, and the archive is not rewritten in place after it.
        self.write("src/a", "first")
        self.write("src/b", "second")
        self.assertRun(self.run_pelk("-cf", "a.pk", "-C", "src", "a", "b"))
        with open(self.path("a.pk"), "rb") as f:
            old = f.read()
        os.makedirs(self.path("disk"), exist_ok=True)
        body = ("set -e; mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs disk; cp a.pk disk/a.pk; "
                'status=0; "$PELK" --delete -f disk/a.pk a 2>err || status=$?; echo "$status" > status; '
                "cp disk/a.pk result.pk")
        r = run(["-m", "sh", "-c", body], program="unshare", cwd=self.dir, env={"PELK": PELK}, clear_env=True)
        self.assertEqual(r.status, 0, r)
        with open(self.path("status")) as f:
            self.assertEqual(f.read(), "2\n")
        with open(self.path("result.pk"), "rb") as f:
            self.assertEqual(f.read(), old)

    def test_delete_keeps_the_old_archive(self):
        # The new archive does not fit beside the old one.
        self.write("src/a", os.urandom(60 * 1024))
        self.write("src/b", "small")
        self.write("src/c", os.urandom(90 * 1024))
        self.assertRun(self.run_pelk("-cf", "a.pk", "-C", "src", "a", "b", "c"))
        with open(self.path("a.pk"), "rb") as f:
            old = f.read()
        self.assertEqual(self.starved_writer("--delete -f disk/a.pk b", "200k"), old)

    def starved_writer(self, args, size):
        """Runs pelk with args on a copy of a.pk in a tmpfs of size, where it
        must fail for want of room leaving nothing but disk/a.pk: returns
        what that holds then."""
        r = self.on_small_disk(
            'cp a.pk disk/a.pk; status=0; "$PELK" %s 2>err || status=$?; echo "$status" > status; '
            'cp disk/a.pk result.pk; ls -a disk > left' % args, size=size)
        self.assertEqual(r.status, 0, r)
        with open(self.path("status")) as f:
            self.assertEqual(f.read(), "2\n")
        with open(self.path("err")) as f:
            self.assertIn("No space left on device", f.read())
        with open(self.path("left")) as f:
            self.assertEqual(f.read().split(), [".", "..", "a.pk"])
        with open(self.path("result.pk"), "rb") as f:
            return f.read()

    def test_create_and_append_keep_the_old_archive(self):
        # Neither the new archive beside the old one nor the members
        # appended to it fit: the old archive stays as it was and reads
        # cleanly, and nothing else is left.
        self.write("src/a", os.urandom(60 * 1024))
        self.write("src/b", os.urandom(100 * 1024))
        self.write("src/c", os.urandom(150 * 1024))
        self.assertRun(self.run_pelk("-cf", "a.pk", "-C", "src", "a", "b"))
        with open(self.path("a.pk"), "rb") as f:
            old = f.read()
        cases = [("create over it", "-cf disk/a.pk -C src a b c"),
                 ("create over it through a filter", "-czf disk/a.pk -C src a b c"),
                 ("append", "-rf disk/a.pk -C src c"),
                 ("create a new one", "-cf disk/new.pk -C src c b"),
                 ("create a new one through a filter", "-czf disk/new.pk -C src c b")]
        for what, args in cases:
            with self.subTest(what):
                if "-z" in args and not shutil.which("gzip"):
                    self.skipTest("gzip is not installed")
                now = self.starved_writer(args, "240k")
                if what == "append":
                    # What the append wrote lies at and after the old end
                    # blocks, which it writes last.
                    end = 2 * 512 + (60 + 100) * 1024
                    self.assertEqual(now[:end], old[:end])
                else:
                    self.assertEqual(now, old)
                self.assertRun(self.run_pelk("-tf", "result.pk"), 0, out="a\nb\n", err="")

    def test_snapshot_write_keeps_the_old_snapshot(self):
        self.tree({"top": {"f": "x", "sub": {"g": "y"}}})
        # Level 0 makes the snapshot; the disk is then filled, so that
        # neither level 0 nor level 1 can write a new one.
        r = self.on_small_disk(
            '"$PELK" -cf /dev/null -g disk/snap top; cp disk/snap old-snap; '
            'head -c 1M /dev/zero > disk/fill 2>/dev/null || true; '
            'mkdir -p top/many; i=0; while [ $i -lt 200 ]; do mkdir top/many/directory-with-a-long-name-$i; '
            'i=$((i+1)); done; '
            'for level in 0 1; do status=0; "$PELK" -cf /dev/null -g disk/snap --level=$level top 2>err-$level '
            '|| status=$?; echo $status > status-$level; cp disk/snap snap-$level; done; '
            'ls -a disk > left')
        self.assertEqual(r.status, 0, r)
        with open(self.path("old-snap"), "rb") as f:
            old = f.read()
        for level in "01":
            with self.subTest(level=level):
                with open(self.path("status-" + level)) as f:
                    self.assertEqual(f.read(), "2\n")
                with open(self.path("err-" + level)) as f:
                    self.assertIn("No space left on device", f.read())
                with open(self.path("snap-" + level), "rb") as f:
                    self.assertEqual(f.read(), old)
        with open(self.path("left")) as f:
            self.assertEqual(f.read().split(), [".", "..", "fill", "snap"])


if __name__ == "__main__":
    unittest.main()
