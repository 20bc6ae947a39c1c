"""Features used together as a demanding user would: incremental dumps with
verification and file removal, multi-volume sets with deleting, remote
archives with filters."""

import os
import shutil
import time
import unittest

from pelktest import PELK, PelkTestCase, TAPD
from test_remote import FAULTY_SERVER

USAGE = "Try `%s --help' or `%s --usage' for more information.\n" % (PELK, PELK)


def wait_for_next_second():
    """Files made before this return are older, to the second, than any run
    started after it."""
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.01)


class IncrementalWithVerify(PelkTestCase):
    """Verifying an incremental dump compares each dumpdir with what the run
    wrote, and a dump that verifies leaves its snapshot for the next level."""

    def test_levels_verify_and_keep_the_snapshot(self):
        self.tree({"src": {"a": "alpha\n", "d": {"b": "beta\n", "e": {"c": "gamma\n"}}}})
        wait_for_next_second()
        self.assertRun(self.run_pelk("-cWf", "l0.pelk", "-g", "snap", "src"), out="", err="")
        with open(self.path("snap"), "rb") as f:
            self.assertTrue(f.read().startswith(b"KUV pelk-"))

        wait_for_next_second()
        self.write("src/d/new", "new\n")
        self.assertRun(self.run_pelk("-cWf", "l1.pelk", "-g", "snap", "src"), out="", err="")
        # The snapshot of level 0 made level 1 hold the new file alone.
        listing = self.run_pelk("-tf", "l1.pelk")
        self.assertRun(listing, out="src/\nsrc/d/\nsrc/d/e/\nsrc/d/new\n")

    def test_dump_without_snapshot_verifies(self):
        self.tree({"src": {"a": "alpha\n", "d": {"b": "beta\n"}}})
        self.assertRun(self.run_pelk("-cWf", "g.pelk", "-G", "src"), out="", err="")


class IncrementalWithRemoveFiles(PelkTestCase):
    """A directory's dumpdir is written before its files, yet the directory
    is removed once its files are."""

    def test_whole_tree_goes(self):
        for what, options in [("snapshot", ["-g", "../snap"]), ("no snapshot", ["-G"])]:
            with self.subTest(what):
                top = self.tree({"src": {"a": "alpha\n", "d": {"b": "beta\n", "e": {"c": "gamma\n"}}}},
                                under=what)
                self.assertRun(self.run_pelk("-cf", "../a.pelk", "--remove-files", *options, "src",
                                             cwd=top), out="", err="")
                self.assertEqual(os.listdir(top), [])
                self.assertRun(self.run_pelk("-xf", "../a.pelk", "-G", cwd=top))
                with open(os.path.join(top, "src/d/e/c")) as f:
                    self.assertEqual(f.read(), "gamma\n")


class CompareWithSnapshot(PelkTestCase):
    """Comparing reads the snapshot for the state of the directories; it
    never empties it, whatever level the command line names."""

    def test_level_zero_keeps_the_snapshot(self):
        self.tree({"src": {"a": "alpha\n", "d": {"b": "beta\n"}}})
        self.assertRun(self.run_pelk("-cf", "l0.pelk", "-g", "snap", "src"))
        with open(self.path("snap"), "rb") as f:
            before = f.read()
        self.assertRun(self.run_pelk("-df", "l0.pelk", "-g", "snap", "--level=0"), out="", err="")
        with open(self.path("snap"), "rb") as f:
            self.assertEqual(f.read(), before)


class SnapshotIsTheArchive(PelkTestCase):
    """A snapshot file that is the archive being written would be written
    over the finished archive: the run stops instead of reporting success."""

    def test_refused(self):
        self.tree({"src": {"a": "alpha\n"}})
        for what, snapshot in [("same name", "a.pelk"), ("another name", "./a.pelk")]:
            with self.subTest(what):
                result = self.run_pelk("-cf", "a.pelk", "-g", snapshot, "src")
                self.assertRun(result, status=2,
                               err="%s: %s: Cannot use the archive as the snapshot file\n"
                                   "%s: Error is not recoverable: exiting now\n"
                                   % (PELK, snapshot, PELK))

    def test_later_volume_kept(self):
        for i in range(1, 3):
            self.write("src/f%d" % i, os.urandom(9000))
        volumes = ["-M", "-L", "20", "-f", "v1", "-f", "v2"]
        result = self.run_pelk("-c", *volumes, "-g", "v2", "src")
        self.assertRun(result, status=2,
                       err="%s: v2: Cannot use the archive as the snapshot file\n"
                           "%s: Exiting with failure status due to previous errors\n" % (PELK, PELK))
        self.assertRun(self.run_pelk("-t", *volumes), out="src/\nsrc/f1\nsrc/f2\n")


class VolumeNumberFileIsAVolume(PelkTestCase):
    """The volume-number file is written at the end; one that is a volume of
    the archive is left alone, with an error, instead of written over."""

    def test_volume_kept(self):
        for i in range(1, 3):
            self.write("f%d" % i, os.urandom(9000))
        cases = [("single archive", ["-f", "a1"]),
                 ("first of two volumes", ["-M", "-L", "20", "-f", "v1", "-f", "v2"])]
        for what, archive in cases:
            with self.subTest(what):
                first = archive[archive.index("-f") + 1]
                result = self.run_pelk("-c", *archive, "--volno-file=" + first, "f1", "f2")
                self.assertRun(result, status=2,
                               err="%s: %s: Cannot use an archive volume as the volume-number file\n"
                                   "%s: Exiting with failure status due to previous errors\n"
                                   % (PELK, first, PELK))
                self.assertRun(self.run_pelk("-t", *archive), out="f1\nf2\n")


class DeleteWithMultiVolume(PelkTestCase):
    """Deleting rewrites an archive in place, which a set of volumes cannot
    take: it is refused before any volume is touched."""

    def test_refused_and_volumes_kept(self):
        for i in range(1, 4):
            self.write("f%d" % i, os.urandom(9000))
        volumes = ["-f", "v1", "-f", "v2"]
        self.assertRun(self.run_pelk("-cM", "-L", "20", *volumes, "f1", "f2", "f3"))
        before = [open(self.path(v), "rb").read() for v in ("v1", "v2")]
        result = self.run_pelk("--delete", "-M", *volumes, "f1")
        self.assertRun(result, status=2,
                       err="%s: Cannot delete from multi-volume archives\n%s" % (PELK, USAGE))
        self.assertEqual([open(self.path(v), "rb").read() for v in ("v1", "v2")], before)


class VerifyWithDirectories(PelkTestCase):
    """Each member is verified against the file it was read from, in the
    directory that -C had made current for it."""

    def test_each_member_in_its_own_directory(self):
        # d2 holds another x: verified there, x would differ.
        self.tree({"d1": {"x": "one\n"}, "d2": {"x": "two\n", "y": "why\n"}, "z": "zed\n"})
        cases = [
            ("create", ["-cWf", "a.pelk", "-C", "d1", "x", "-C", "../d2", "y"]),
            ("create, back at the start", ["-cWf", "b.pelk", "z", "-C", "d1", "x"]),
            ("create before appending", ["-cf", "c.pelk", "-C", "d2", "y"]),
            # The old member is verified where the first new name is.
            ("append", ["-rWf", "c.pelk", "-C", "d2", "y", "-C", "../d1", "x"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                self.assertRun(self.run_pelk(*args), out="", err="")


# A stand-in remote shell: runs the command it is given here, as the other
# host's shell would.
STANDIN_SHELL = """#!/bin/sh
shift
[ "$1" = -l ] && shift 2
exec /bin/sh -c "$1"
"""


class RemoteWithFilters(PelkTestCase):
    """A compressed archive written to another host arrives in whole records,
    the last one padded; reading it back must not trip over the padding."""

    def test_round_trip(self):
        self.tree({"d": {"a": "alpha\n" * 1000, "b": os.urandom(3000)}})
        shell = self.write("rsh", STANDIN_SHELL)
        os.chmod(shell, 0o755)
        remote = ["--rsh-command=" + shell, "--tapd-command=" + TAPD]
        for option, program in [("-z", "gzip"), ("-J", "xz"), ("--zstd", "zstd")]:
            with self.subTest(option):
                if not shutil.which(program):
                    self.skipTest("%s is not installed" % program)
                name = "localhost:" + self.path("a%s.pelk" % program)
                self.assertRun(self.run_pelk(*remote, option, "-cf", name, "d/a", "d/b"),
                               out="", err="")
                self.assertEqual(os.path.getsize(self.path("a%s.pelk" % program)) % 10240, 0)
                for how in ([option], []):
                    self.assertRun(self.run_pelk(*remote, *how, "-tf", name),
                                   out="d/a\nd/b\n", err="")

    @unittest.skipUnless(shutil.which("zstd"), "zstd is not installed")
    def test_zstd_padding_shorter_than_a_frame_header(self):
        # One-block records; a member size whose compressed archive leaves
        # fewer than 8 bytes of its last record, found by trying sizes.
        data = os.urandom(4000)
        for size in range(3000, 3600):
            self.write("f", data[:size])
            self.assertRun(self.run_pelk("--zstd", "-b1", "-cf", "local.pelk", "f"))
            if os.path.getsize(self.path("local.pelk")) % 512 > 504:
                break
        else:
            self.skipTest("no size leaves a short pad with this zstd")
        shell = self.write("rsh", STANDIN_SHELL)
        os.chmod(shell, 0o755)
        remote = ["--rsh-command=" + shell, "--tapd-command=" + TAPD]
        name = "localhost:" + self.path("r.pelk")
        self.assertRun(self.run_pelk(*remote, "--zstd", "-b1", "-cf", name, "f"))
        self.assertRun(self.run_pelk(*remote, "-b1", "-tf", name), out="f\n", err="")
        os.mkdir(self.path("x"))
        self.assertRun(self.run_pelk(*remote, "-b1", "-xf", name, cwd=self.path("x")), err="")
        with open(self.path("x/f"), "rb") as f:
            self.assertEqual(f.read(), data[:size])


class RemoteWithRemoveFiles(PelkTestCase):
    """The server may still fail to keep what it was sent until it has closed
    the archive: no file goes before that."""

    def test_close_failure_keeps_every_file(self):
        shell = self.write("rsh", STANDIN_SHELL)
        os.chmod(shell, 0o755)
        server = self.write("faulty.py", FAULTY_SERVER)
        # Three records' worth of members, so that records reach the server
        # while later files are still being archived.
        self.tree({"src": {"f%d" % i: os.urandom(6000) for i in range(1, 6)}})
        before = sorted(os.listdir(self.path("src")))
        result = self.run_pelk("--rsh-command=" + shell,
                               "--tapd-command=python3 %s C:error %s" % (server, TAPD),
                               "-cf", "localhost:" + self.path("a.pelk"), "--remove-files", "src")
        self.assertEqual(result.status, 2, result)
        self.assertEqual(sorted(os.listdir(self.path("src"))), before)
