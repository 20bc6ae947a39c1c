"""Archive input and output under faults: opening with --verify and with
backups, what --remove-files may remove and when, closed standard
descriptors, and global records when adding to an archive."""

import os
import resource
import shutil
import subprocess
import unittest

from pelktest import BLOCK, PELK, PelkTestCase, diag

FATAL = "Error is not recoverable: exiting now"


def members(result):
    return result.stdout.splitlines()


def typeflags(data):
    """The typeflags of the headers of an archive, in order."""
    kinds, offset = [], 0
    while offset + BLOCK <= len(data) and data[offset:offset + BLOCK] != b"\0" * BLOCK:
        block = data[offset:offset + BLOCK]
        kinds.append(block[156:157].decode())
        size = int(block[124:136].strip(b"\0 ") or b"0", 8)
        offset += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    return kinds


class OpeningCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("f", "first\n")
        self.write("g", "second\n")
        self.write("h", "third\n")

    def test_adding_with_verify_keeps_the_old_members(self):
        """Appending, updating and concatenating read the archive to its end
        before writing, with --verify as without; the verify pass then reads
        the whole archive back."""
        self.assertRun(self.run_pelk("-cf", "other.pelk", "h"))
        cases = [("-r", "g", ["f", "g"]),
                 ("-u", "g", ["f", "g"]),
                 ("-A", "other.pelk", ["f", "h"])]
        for mode, operand, expected in cases:
            with self.subTest(mode=mode):
                self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))
                r = self.run_pelk(mode + "Wvf", "a.pelk", operand)
                self.assertRun(r, 0, err="")
                # The verify pass compares every member, old ones included.
                self.assertIn("Verify f\n", r.stdout)
                self.assertRun(self.run_pelk("-tf", "a.pelk", "-i"), out="".join(n + "\n" for n in expected))

    def test_create_backs_up_the_archive(self):
        """An existing archive is renamed before a new one is written, also
        when the new one is verified."""
        cases = [(["--backup=numbered"], "a.pelk.~1~"),
                 (["--suffix=.old"], "a.pelk.old"),
                 (["--backup=simple", "-W"], "a.pelk~")]
        for options, backup in cases:
            with self.subTest(options=options):
                self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))
                self.assertRun(self.run_pelk("-cf", "a.pelk", *options, "g"))
                self.assertRun(self.run_pelk("-tf", backup), out="f\n")
                self.assertRun(self.run_pelk("-tf", "a.pelk"), out="g\n")
                os.unlink(self.path(backup))

    def test_backup_is_put_back_when_the_archive_cannot_be_made(self):
        """The backup is undone when the new archive cannot be opened: here
        the descriptor limit leaves none for it (the index file and the old
        archive, locked before its backup is made, take the last two)."""
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))

        def two_spare_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5))

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        # The leak checker needs descriptors of its own at exit.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        proc = subprocess.run([PELK, "-cvf", "a.pelk", "--backup", "--index-file=idx", "g"],
                              cwd=self.dir, env=env, preexec_fn=two_spare_descriptors,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 2, proc)
        self.assertEqual(proc.stderr.decode(),
                         diag("a.pelk: Cannot open: Too many open files", FATAL), proc)
        self.assertFalse(os.path.exists(self.path("a.pelk~")))
        with open(self.path("idx")) as f:
            self.assertEqual(f.read(), "Renaming `a.pelk' to `a.pelk~'\n"
                                       "Renaming `a.pelk~' back to `a.pelk'\n")
        self.assertRun(self.run_pelk("-tf", "a.pelk"), out="f\n")


class RemoveFilesCase(PelkTestCase):
    """--remove-files removes a file only once its member is complete, the
    file was unchanged, and the archive holding it was closed without
    fault."""

    def setUp(self):
        super().setUp()
        # Each file fills more than a record, so records are written (and
        # checkpoints run) while the files are being archived.
        self.tree({"d": {"a": "a" * 30000, "b": "b" * 30000, "c": "c" * 30000}})
        self.files = [self.path("d", n) for n in "abc"]

    def script(self, name, body):
        path = self.write(name, "#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def assertKept(self, kept=True):
        for path in self.files:
            self.assertEqual(os.path.exists(path), kept, path)

    def test_file_that_grew_while_read_is_kept(self):
        """A checkpoint command makes the file larger while it is read: its
        member keeps the starting size and the file stays."""
        grow = "exec=echo more >>" + self.path("grow")
        self.write("grow", "g" * 30000)
        r = self.run_pelk("-cf", "a.pelk", "--remove-files", "--checkpoint=1",
                          "--checkpoint-action=" + grow, "grow", "d")
        self.assertRun(r, 1, err=diag("grow: file changed as we read it"))
        with open(self.path("grow")) as f:
            self.assertTrue(f.read().startswith("g" * 30000 + "more\n"))
        self.assertFalse(os.path.exists(self.path("d")))
        self.assertIn(" 30000 ", self.run_pelk("-tvf", "a.pelk", "grow").stdout)

    def test_nothing_removed_when_the_filter_fails(self):
        """Records handed to a filter are not yet in the archive: a filter
        that takes everything and then fails leaves every file in place."""
        failing = self.script("fail.sh", "cat >/dev/null; exit 3\n")
        r = self.run_pelk("-cf", "a.pelk.gz", "-I", failing, "--remove-files", "d")
        self.assertRun(r, 2, err=diag("Child returned status 3", FATAL))
        self.assertKept()

    @unittest.skipUnless(shutil.which("gzip"), "gzip not installed")
    def test_nothing_removed_when_the_compressed_archive_cannot_be_written(self):
        r = self.run_pelk("-czf", "/dev/full", "--remove-files", "d")
        self.assertEqual(r.status, 2, r)
        self.assertKept()

    def test_nothing_removed_when_verifying_finds_a_difference(self):
        """The member of d/a is changed on disk once its record is written:
        verifying reports it, and no file is removed; without a fault
        everything goes, after the verify pass has seen it."""
        # d/a is 60 blocks with its header, exactly three records: the third
        # checkpoint comes when d/b begins.
        change = "exec=chmod 600 " + self.files[0]
        r = self.run_pelk("-cWf", "a.pelk", "--remove-files", "--checkpoint=3",
                          "--checkpoint-action=" + change, "d/a", "d/b", "d/c")
        self.assertRun(r, 1, out="d/a: Mode differs\n", err="")
        self.assertKept()
        self.assertRun(self.run_pelk("-cWf", "b.pelk", "--remove-files", "d"), 0, out="", err="")
        self.assertFalse(os.path.exists(self.path("d")))

    def test_append_removes_every_archived_file(self):
        self.write("x", "x\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "x"))
        self.assertRun(self.run_pelk("-rf", "a.pelk", "--remove-files", "d"), 0, out="", err="")
        self.assertFalse(os.path.exists(self.path("d")))
        r = self.run_pelk("-tf", "a.pelk")
        self.assertRun(r, 0, err="")
        self.assertEqual(sorted(members(r)), ["d/", "d/a", "d/b", "d/c", "x"])


class GlobalRecordsCase(PelkTestCase):
    def test_global_records_go_at_the_append_point(self):
        """The global header of --pax-option comes after the old members and
        applies to the new ones only; an archive of another format cannot
        carry it, which is said."""
        self.write("f", "first\n")
        self.write("g", "second\n")
        cases = [("-r", "posix", "bob"), ("-u", "posix", "bob"), ("-r", "kuv", "root")]
        for mode, fmt, owner in cases:
            with self.subTest(mode=mode, fmt=fmt):
                self.assertRun(self.run_pelk("-cf", "a.pelk", "--format=" + fmt, "f"))
                r = self.run_pelk(mode + "f", "a.pelk", "--pax-option=uname=bob", "g")
                warning = "" if fmt == "posix" else diag(
                    "a.pelk: Global records need a POSIX archive; not written")
                self.assertRun(r, 0, out="", err=warning)
                r = self.run_pelk("-tvf", "a.pelk")
                self.assertRun(r, 0, err="")
                self.assertEqual([line.split()[1].split("/")[0] + " " + line.split()[-1]
                                  for line in members(r)], ["root f", owner + " g"])
                with open(self.path("a.pelk"), "rb") as f:
                    kinds = [k for k in typeflags(f.read()) if k != "x"]
                # f's member, then the global header, then g's member.
                self.assertEqual(kinds, ["0", "g", "0"] if fmt == "posix" else ["0", "0"])


class ClosedDescriptorCase(PelkTestCase):
    def test_closed_standard_descriptor_makes_its_use_fail(self):
        """A closed standard input or output is opened in the direction that
        makes its use fail: the archive is not silently lost (nor taken for
        the null device), and nothing is removed."""
        self.tree({"d": {"x": "x" * 3000}})
        self.assertRun(self.run_pelk("-cf", "a.pelk", "d"))
        cases = [(">&-", ["-cf", "-", "--remove-files", "d"], "-: Cannot write: Bad file descriptor"),
                 ("<&-", ["-tf", "-"], "-: Cannot read: Bad file descriptor")]
        for redirection, args, message in cases:
            with self.subTest(redirection=redirection):
                r = self.run_pelk("-c", 'exec "$0" "$@" ' + redirection, PELK, *args, program="/bin/sh")
                expected = [message] + (["At beginning of tape, quitting now"] if "<" in redirection else [])
                self.assertRun(r, 2, out="", err=diag(*expected, FATAL))
                self.assertTrue(os.path.exists(self.path("d", "x")))


if __name__ == "__main__":
    unittest.main()
