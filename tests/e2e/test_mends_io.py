"""Archive input and output under faults: opening with --verify and with
backups, what --remove-files may remove and when, closed standard
descriptors, and global records when adding to an archive."""

import os
import resource
import subprocess
import unittest

from pelktest import PELK, PelkTestCase, diag

FATAL = "Error is not recoverable: exiting now"


def members(result):
    return result.stdout.splitlines()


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
        """The rename is undone when the new archive cannot be opened: here
        the descriptor limit leaves none for it (the index file takes the
        last one)."""
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))

        def one_spare_descriptor():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        # The leak checker needs descriptors of its own at exit.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        proc = subprocess.run([PELK, "-cvf", "a.pelk", "--backup", "--index-file=idx", "g"],
                              cwd=self.dir, env=env, preexec_fn=one_spare_descriptor,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 2, proc)
        self.assertEqual(proc.stderr.decode(),
                         diag("a.pelk: Cannot open: Too many open files", FATAL), proc)
        self.assertFalse(os.path.exists(self.path("a.pelk~")))
        with open(self.path("idx")) as f:
            self.assertEqual(f.read(), "Renaming `a.pelk' to `a.pelk~'\n"
                                       "Renaming `a.pelk~' back to `a.pelk'\n")
        self.assertRun(self.run_pelk("-tf", "a.pelk"), out="f\n")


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
