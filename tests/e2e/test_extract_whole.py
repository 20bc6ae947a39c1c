"""An extracted file takes its name only when it is whole: a close that
reports its data lost (made to happen by strace) leaves nothing at the name
or beside it, and what stood there stays; the owner and group of a new file
are those asked for on a file system that gives new files their
directory's group; a short write says why it stopped, whatever other
output failed on the way."""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import unittest

from pelktest import PELK, PelkTestCase, archive, diag, is_root, member, run

FAILED = "Exiting with failure status due to previous errors"
TEMPORARY = re.compile(r"\.pelk-[a-z0-9]{10}\Z")
# The leak checker of a sanitizer build cannot run under a tracer.
TRACED_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))}
# Runs its arguments in a mount namespace where /proc/self/fd cannot be
# searched, as the ordinary user (root could search it all the same), so
# that files are made under a temporary name, not unnamed.  The process
# stays the same one throughout (the mount is a call here, not a child), so
# that strace counts its calls alike on every run.
HIDE_PROC_FD = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.mount(b"none", b"/proc/%d/fd" % os.getpid(), b"tmpfs", 0, b"mode=000") != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
os.execv(sys.argv[1], sys.argv[1:])
"""
CLOSE = re.compile(r"(\d+) +close\((?:\d+<([^>]*)>)?")


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class CloseReportsLostData(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("src/a", "first\n")
        self.write("src/sub/b", b"B" * 20000)
        self.write("src/sub/c", "last\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-C", "src", "a", "sub/b", "sub/c"))

    def traced(self, trace_args, pelk_args, hide_proc):
        chain = []
        if hide_proc:
            chain = ["unshare", "-m", sys.executable, "-c", HIDE_PROC_FD, shutil.which("setpriv"),
                     "--reuid=65534", "--regid=65534", "--clear-groups"]
        return run(["-f", "-qq"] + trace_args + chain + [PELK] + pelk_args, program="strace",
                   cwd=self.path("out"), env=TRACED_ENV)

    def first_close_in(self, directory, pelk_args, hide_proc):
        """The call to fail: the first close of a file in directory, counted
        among the closes of the process that made it."""
        trace = self.path("trace")
        r = self.traced(["-y", "-o", trace, "-e", "trace=close"], pelk_args, hide_proc)
        self.assertEqual(r.status, 0, r)
        counts = {}
        with open(trace) as f:
            for line in f:
                m = CLOSE.match(line)
                if not m:
                    continue
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
                if (m.group(2) or "").startswith(directory + "/"):
                    return counts[m.group(1)]
        self.fail("no close of a file in %s" % directory)

    def prepare(self, old, for_user):
        """out/sub, empty or holding b with old, open to the ordinary user
        when it is to extract there."""
        shutil.rmtree(self.path("out"), ignore_errors=True)
        os.makedirs(self.path("out", "sub"))
        if old is not None:
            self.write("out/sub/b", old)
        if for_user:
            for p in (self.path("out"), self.path("out", "sub")):
                os.chmod(p, 0o777)
            if old is not None:
                os.chown(self.path("out", "sub", "b"), 65534, 65534)

    def test_a_failed_close_leaves_the_name_as_it_was(self):
        sub = self.path("out", "sub")
        cases = [  # (old b, options, what sub/b holds after the failure)
            (None, [], None),
            (b"old b", [], b"old b"),
            (b"old b", ["--overwrite"], None),  # written in place: it cannot be kept
        ]
        for hide_proc in (False, True):
            if hide_proc and not (is_root() and shutil.which("unshare")):
                continue  # hiding /proc/self/fd needs a mount namespace
            for old, options, after in cases:
                with self.subTest(hide_proc=hide_proc, old=old, options=options):
                    args = ["-xf", "../a.pelk"] + options
                    self.prepare(old, hide_proc)
                    n = self.first_close_in(sub, args, hide_proc)
                    self.prepare(old, hide_proc)
                    r = self.traced(["-o", "/dev/null", "-e", "trace=close",
                                     "-e", "inject=close:error=EIO:when=%d" % n], args, hide_proc)
                    self.assertRun(r, 2, err=diag("sub/b: Cannot close: Input/output error", FAILED))
                    self.assertEqual(sorted(os.listdir(sub)), ["c"] if after is None else ["b", "c"])
                    if after is not None:
                        with open(os.path.join(sub, "b"), "rb") as f:
                            self.assertEqual(f.read(), after)
                    with open(self.path("out", "a")) as f:
                        self.assertEqual(f.read(), "first\n")


@unittest.skipUnless(is_root() and shutil.which("unshare") and shutil.which("mkfs.ext4"),
                     "a file system of its own needs root, unshare and mkfs.ext4")
class GroupOfNewFiles(PelkTestCase):
    DIR_GID = 1234

    def extract_on(self, mount_options, as_user, options, ids):
        """The groups of d/f and d/g extracted by root or the ordinary user
        into d (group DIR_GID, mode 0777) on a new ext4 file system."""
        self.write("a.pelk", archive(*(member("d/" + n, data=b"x", uid=ids, gid=ids, uname="", gname="") for n in "fg")))
        user = "setpriv --reuid=65534 --regid=65534 --clear-groups " if as_user else ""
        script = ('set -e; mount -o loop,%s image mnt; rm -rf mnt/d; mkdir mnt/d; chown 0:%d mnt/d; chmod 0777 mnt/d; '
                  'cd mnt; %s"$0" -xf ../a.pelk %s; stat -c %%g d/f d/g'
                  % (mount_options, self.DIR_GID, user, " ".join(options)))
        r = run(["-m", "sh", "-c", script, PELK], program="unshare", cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        return [int(g) for g in r.stdout.split()]

    def test_the_group_asked_for_whatever_the_directory_gives(self):
        with open(self.path("image"), "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.path("image")], check=True, stdout=subprocess.DEVNULL)
        os.mkdir(self.path("mnt"))
        cases = [  # (mount options, as the ordinary user, options, member owner, group of the files)
            ("grpid", False, [], 0, 0),
            ("grpid", False, ["--same-owner"], 0, 0),
            ("grpid", False, ["--no-same-owner"], 0, self.DIR_GID),
            ("grpid", True, ["--same-owner"], 65534, 65534),
            ("grpid", True, [], 65534, self.DIR_GID),
            ("nogrpid", False, [], 0, 0),
            ("nogrpid", False, [], self.DIR_GID, self.DIR_GID),
        ]
        for mount_options, as_user, options, ids, group in cases:
            with self.subTest(mount=mount_options, as_user=as_user, options=options, ids=ids):
                self.assertEqual(self.extract_on(mount_options, as_user, options, ids), [group, group])


class ShortWrites(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("src/big", os.urandom(200000))

    @unittest.skipUnless(is_root() and shutil.which("unshare"), "a small tmpfs needs root and unshare")
    def test_a_full_file_system_is_the_cause(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-C", "src", "big"))
        script = 'set -e; mkdir out; mount -t tmpfs -o size=64k none out; cd out; "$0" -xf ../a.pelk || echo $?'
        r = run(["-m", "sh", "-c", script, PELK], program="unshare", cwd=self.dir)
        self.assertRegex(r.stderr, r"\A%s: big: Wrote only \d+ of \d+ bytes: No space left on device\n%s\Z"
                         % (re.escape(PELK), re.escape(diag(FAILED))))
        self.assertEqual(r.stdout, "2\n")

    def test_the_cause_is_the_write_not_the_listing(self):
        # The volume's size limit cuts a record short; flushing the listing
        # into a full device while the boundary is reported fails too.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (25000, 25000))
        with open("/dev/full", "w") as full:
            proc = subprocess.run([PELK, "-cvM", "-f", "v1", "-f", "v2", "-f", "v3", "-C", "src", "big"],
                                  cwd=self.dir, stdout=full, stderr=subprocess.PIPE, preexec_fn=limited,
                                  env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr.decode()),
                         (2, diag("write did not end on a block boundary",
                                  "v1: Wrote only 4520 of 10240 bytes: File too large",
                                  "Error is not recoverable: exiting now")))


if __name__ == "__main__":
    unittest.main()
