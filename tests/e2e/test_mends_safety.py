"""Hostile archive contents and results that once came out wrong: modes an
archive does not validly give, crafted continuation offsets, metadata set
through names that changed, short writes, member selection by the stored
name, and directory status when an archive scatters a directory's members."""

import os
import resource
import shutil
import signal
import stat
import subprocess
import time
import unittest

from pelktest import (PELK, PelkTestCase, archive, base256, diag, eot, header, is_root, member)

T1 = 1000000000  # 2001-09-09
FAIL = "Exiting with failure status due to previous errors"


class Case(PelkTestCase):
    def extract(self, *parts, args=(), where="out", as_user=False):
        """Extracts an archive of the parts (end blocks added) into where."""
        os.chmod(self.write("a.pelk", archive(*parts, eot())), 0o644)
        os.makedirs(self.path(where), exist_ok=True)
        if as_user and is_root():
            for d in (self.dir, self.path(where)):
                os.chown(d, 65534, 65534)
        return self.run_pelk("-xf", self.path("a.pelk"), *args, cwd=self.path(where), as_user=as_user)


class HeaderFields(Case):
    def test_unreadable_mode_grants_no_bits(self):
        cases = (
            (b"0x04755\0", "Archive contains `0x04755' where numeric mode_t value expected"),
            (b"\xff" * 8, "Archive value -1 is out of mode_t range 0..16777215"),
            (b"\x80\0\0\0\x01\0\x0f\xff", "Archive value 16781311 is out of mode_t range 0..16777215"),
        )
        for i, (field, message) in enumerate(cases):
            with self.subTest(message=message):
                where = "out%d" % i
                r = self.extract(member("f", data="x", mode=field), args=("-p",), where=where)
                self.assertRun(r, status=2, out="", err=diag(message, FAIL))
                self.assertEqual(stat.S_IMODE(os.lstat(self.path(where, "f")).st_mode), 0)

    def test_continuation_offset_that_overflows_differs(self):
        self.write("f", "0123456789")
        m = header("f", typeflag="M", size=10, offset=base256(2 ** 63 - 1, 12)) + b"0123456789".ljust(512, b"\0")
        self.write("a.pelk", archive(m, eot()))
        r = self.run_pelk("-df", "a.pelk")
        self.assertRun(r, status=1, out="f: Size differs\n", err="")


class FileMetadata(Case):
    @unittest.skipUnless(is_root() and shutil.which("unshare") and shutil.which("mount"),
                         "hiding /proc/self/fd needs root, unshare and mount")
    def test_metadata_follows_the_file_not_its_name(self):
        # The file (under its temporary name) is swapped for a link to
        # another file while its data is still arriving: its owner, mode and
        # times go to the file written.  A file made with no name offers
        # nothing to swap; an ordinary user who cannot reach /proc/self/fd
        # makes none, and falls back on the temporary name.
        self.write("victim", "precious")
        os.chmod(self.path("victim"), 0o600)
        os.utime(self.path("victim"), (T1 + 5, T1 + 5))
        os.makedirs(self.path("out"))
        for p in (self.path("victim"), self.path("out")):
            os.chown(p, 65534, 65534)
        data = b"x" * 1024
        m = member("f", data=data, mode=0o751, mtime=T1)
        no_proc = ('mount -t tmpfs -o mode=000 none /proc/$$/fd && '
                   'exec setpriv --reuid=65534 --regid=65534 --clear-groups "$0" "$@"')
        proc = subprocess.Popen(["unshare", "-m", "sh", "-c", no_proc, PELK, "-xB", "-b1", "-f", "-"],
                                cwd=self.path("out"),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
        try:
            proc.stdin.write(m[:1024])  # the header and the first data block
            proc.stdin.flush()
            deadline = time.monotonic() + 60
            while True:
                temps = [n for n in os.listdir(self.path("out")) if n.startswith(".pelk-")]
                target = self.path("out", temps[0]) if temps else None
                if target and os.lstat(target).st_size == 512:
                    break
                self.assertLess(time.monotonic(), deadline, "the first block never arrived")
                time.sleep(0.01)
            os.rename(target, self.path("out", "f.moved"))
            os.symlink("../victim", target)
            out, err = proc.communicate(m[1024:] + eot())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual((proc.returncode, out, err), (0, b"", b""))
        st = os.lstat(self.path("victim"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o600, T1 + 5))
        st = os.lstat(self.path("out", "f.moved"))
        self.assertEqual((stat.S_IMODE(st.st_mode) & 0o700, st.st_mtime, st.st_size), (0o700, T1, 1024))

    def limited_extract(self, *args, limit=4096):
        """Extracts a.pelk into out with files limited to limit bytes."""
        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        proc = subprocess.run([PELK, "-xf", self.path("a.pelk")] + list(args), cwd=self.path("out"),
                              preexec_fn=limit_files, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_short_write_fails_the_member(self):
        big = member("f", data=b"y" * 8192, mtime=T1)
        self.write("a.pelk", archive(big, member("g", data="ok", mtime=T1), eot()))
        message = PELK + ": f: Wrote only 4096 of 8192 bytes: File too large\n"
        with self.subTest("backup put back"):
            self.write("out/f", "old")
            status, out, err = self.limited_extract("--backup")
            self.assertEqual((status, out, err), (2, "", message + PELK + ": " + FAIL + "\n"))
            self.assertEqual(sorted(os.listdir(self.path("out"))), ["f", "g"])
            with open(self.path("out", "f")) as f:
                self.assertEqual(f.read(), "old")
        with self.subTest("no half-written file"):
            os.unlink(self.path("out", "f"))
            status, out, err = self.limited_extract()
            self.assertEqual((status, out, err), (2, "", message + PELK + ": " + FAIL + "\n"))
            self.assertEqual(sorted(os.listdir(self.path("out"))), ["g"])

    def test_member_cut_short_leaves_nothing(self):
        self.write("a.pelk", header("f", size=4096, mode=0o600, mtime=T1) + b"z" * 1024)
        os.makedirs(self.path("out"))
        r = self.run_pelk("-xf", self.path("a.pelk"), cwd=self.path("out"))
        self.assertEqual(r.status, 2, r)
        self.assertIn("Unexpected EOF in archive", r.stderr)
        # Nothing partial takes the member's name.
        self.assertEqual(os.listdir(self.path("out")), [])


def directory(name, mode=0o755, mtime=T1):
    return member(name, typeflag="5", mode=mode, mtime=mtime)


class ScatteredDirectories(Case):
    # Archives do not always keep a directory's members together; a
    # directory's times and mode still hold once everything inside it exists.
    def test_status_is_set_again_after_a_late_member(self):
        cases = (
            ("late file", (directory("d/"), directory("d/sub/"), member("d/x", data="x", mtime=T1),
                           member("d/sub/f", data="f", mtime=T1)), ("d", "d/sub")),
            ("late directory", (directory("d/"), directory("d/sub/"), member("e", data="e", mtime=T1),
                                member("d/sub/new/g", data="g", mtime=T1), directory("d/sub/new/")),
             ("d", "d/sub", "d/sub/new")),
        )
        for i, (label, parts, dirs) in enumerate(cases):
            with self.subTest(label):
                where = "out%d" % i
                self.assertRun(self.extract(*parts, where=where), out="", err="")
                for d in dirs:
                    self.assertEqual(os.lstat(self.path(where, d)).st_mtime, T1, d)

    def test_read_only_directory_takes_its_late_members(self):
        r = self.extract(directory("d/"), directory("d/ro/", mode=0o555), member("d/x", data="x", mtime=T1),
                         member("d/ro/f", data="f", mtime=T1), member("d/ro/g", data="g", mtime=T1),
                         as_user=True)
        self.assertRun(r, out="", err="")
        st = os.lstat(self.path("out", "d", "ro"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_mtime), (0o555, T1))
        self.assertEqual(sorted(os.listdir(self.path("out", "d", "ro"))), ["f", "g"])


class DotDotSelection(Case):
    def test_member_selected_only_through_dot_dot_is_not_extracted(self):
        parts = (directory("etc/"), member("etc/motd", data="motd"), member("etc/motd/../../x", data="evil"),
                 member("etc/a/../b", data="b"))
        skipped = lambda name: diag("%s: Member selected only through a directory that `..' leaves; "
                                    "not extracted" % name)
        removing = lambda prefix: diag("Removing leading `%s' from member names" % prefix)
        cases = (
            (("etc/motd",), removing("etc/motd/../../") + skipped("etc/motd/../../x") + removing("etc/a/../"),
             ["etc", "etc/motd"]),
            (("etc",), removing("etc/motd/../../") + skipped("etc/motd/../../x") + removing("etc/a/../") +
             skipped("etc/a/../b"), ["etc", "etc/motd"]),
            (("etc/motd/../../x",), removing("etc/motd/../../") + removing("etc/a/../"), ["x"]),
            ((), removing("etc/motd/../../") + removing("etc/a/../"), ["b", "etc", "etc/motd", "x"]),
        )
        for i, (names, err, made) in enumerate(cases):
            with self.subTest(names=names):
                where = "out%d" % i
                r = self.extract(*parts, args=names, where=where)
                self.assertRun(r, out="", err=err)
                found = sorted(os.path.relpath(os.path.join(root, n), self.path(where))
                               for root, dirs, files in os.walk(self.path(where)) for n in dirs + files)
                self.assertEqual(found, made)


if __name__ == "__main__":
    unittest.main()
