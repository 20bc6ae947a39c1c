"""Runs that used to end in silent success or lose members: concatenating the
archive into itself, a cut-off archive, appending over what follows the
end-of-archive blocks, a file-size limit, totals to a full standard error,
a --to-command killed by a signal, and --delete with --verify."""

import os
import resource
import shutil
import signal
import subprocess
import unittest

from pelktest import BLOCK, PELK, PelkTestCase, archive, diag, eot, member

FAIL = "Exiting with failure status due to previous errors"
FATAL = "Error is not recoverable: exiting now"
USAGE = "Try `%s --help' or `%s --usage' for more information.\n" % (PELK, PELK)
RECORD = 20 * BLOCK


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ConcatenateItselfCase(PelkTestCase):
    def test_archive_is_not_concatenated_into_itself(self):
        """By its own name, a hard link or a symbolic link: the archive is
        recognised by device and inode and left as it was."""
        self.write("big", os.urandom(3 * RECORD))
        self.assertRun(self.run_pelk("-cf", "b.pelk", "big"))
        os.link(self.path("b.pelk"), self.path("hard.pelk"))
        os.symlink("b.pelk", self.path("soft.pelk"))
        before = read(self.path("b.pelk"))
        for name in ("b.pelk", "hard.pelk", "soft.pelk"):
            with self.subTest(name=name):
                r = self.run_pelk("-Af", "b.pelk", name)
                self.assertRun(r, 0, err=diag("%s: file is the archive; not dumped" % name))
                self.assertEqual(read(self.path("b.pelk")), before)
                self.assertRun(self.run_pelk("-tif", "b.pelk"), out="big\n")

    def test_other_archives_are_still_added(self):
        self.write("f", "first\n")
        self.write("g", "second\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))
        self.assertRun(self.run_pelk("-cf", "o.pelk", "g"))
        r = self.run_pelk("-Af", "a.pelk", "a.pelk", "o.pelk", "--warning=no-ignore-archive")
        self.assertRun(r, 0, err="")
        self.assertRun(self.run_pelk("-tif", "a.pelk"), out="f\ng\n")


class TruncatedArchiveCase(PelkTestCase):
    """Two members of one data block each: the first ends at byte 1024, the
    second at 2048, and the end-of-archive blocks follow."""

    def setUp(self):
        super().setUp()
        self.whole = archive(member("a", data="first\n"), member("b", data="second\n"), eot())

    def cut(self, size):
        return self.write("cut.pelk", self.whole[:size])

    def test_cut_archive_is_reported(self):
        cases = [
            # (bytes kept, members listed, message)
            (1024, "a\n", "cut.pelk: Archive ends at byte 1024 with no end-of-archive block; "
                          "it seems truncated"),
            (1300, "a\n", "cut.pelk: Archive ends at byte 1300 inside a block; it seems truncated"),
            (2048, "a\nb\n", "cut.pelk: Archive ends at byte 2048 with no end-of-archive block; "
                             "it seems truncated"),
            (2100, "a\nb\n", "cut.pelk: Archive ends at byte 2100 inside a block; it seems truncated"),
        ]
        for size, listed, message in cases:
            with self.subTest(size=size):
                self.cut(size)
                self.assertRun(self.run_pelk("-tf", "cut.pelk"), 2, out=listed, err=diag(message, FAIL))
                self.assertRun(self.run_pelk("-tif", "cut.pelk"), 2, out=listed, err=diag(message, FAIL))

    def test_extract_and_compare_report_it_too(self):
        self.cut(1024)
        message = ("cut.pelk: Archive ends at byte 1024 with no end-of-archive block; "
                   "it seems truncated")
        os.mkdir(self.path("out"))
        self.assertRun(self.run_pelk("-xf", "../cut.pelk", cwd=self.path("out")), 2,
                       err=diag(message.replace("cut.pelk", "../cut.pelk"), FAIL))
        self.assertEqual(read(self.path("out", "a")), b"first\n")
        self.assertRun(self.run_pelk("-df", "../cut.pelk", cwd=self.path("out")), 2,
                       err=diag(message.replace("cut.pelk", "../cut.pelk"), FAIL))

    def test_standard_input_is_reported(self):
        r = self.run_pelk("-tf", "-", stdin=self.whole[:1300])
        self.assertRun(r, 2, out="a\n",
                       err=diag("-: Archive ends at byte 1300 inside a block; it seems truncated", FAIL))

    def test_complete_endings_say_nothing_more(self):
        lone = self.whole[:2048] + eot(1)
        cases = [
            ("whole", self.whole, 0, ""),
            ("end blocks, no record padding", self.whole[:3072], 0, ""),
            ("one zero block", lone, 0, diag("A lone zero block at 5")),
            ("one zero block, warning off", lone, 0, ""),
        ]
        for label, data, status, err in cases:
            with self.subTest(label):
                self.write("a.pelk", data)
                extra = ["--warning=no-alone-zero-block"] if "off" in label else []
                self.assertRun(self.run_pelk("-tf", "a.pelk", *extra), status, out="a\nb\n", err=err)

    def test_names_found_before_the_cut(self):
        """With --occurrence reading stops once every named member is
        found: the cut is never reached."""
        self.cut(1300)
        self.assertRun(self.run_pelk("-tf", "cut.pelk", "--occurrence", "a"), 0, out="a\n", err="")


class AppendOverTrailingDataCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("f", "first\n")
        self.write("g", "second\n")
        self.write("h", "third\n")
        self.assertRun(self.run_pelk("-cf", "one.pelk", "f"))
        self.assertRun(self.run_pelk("-cf", "two.pelk", "g"))
        self.joined = read(self.path("one.pelk")) + read(self.path("two.pelk"))

    def test_joined_archives_are_refused(self):
        self.assertRun(self.run_pelk("-cf", "other.pelk", "h"))
        message = ("j.pelk: Data after the end-of-archive blocks at byte %d; nothing written "
                   "(use -i to append after the last member)" % RECORD)
        for mode, operand in (("-r", "h"), ("-u", "h"), ("-A", "other.pelk")):
            with self.subTest(mode=mode):
                self.write("j.pelk", self.joined)
                self.assertRun(self.run_pelk(mode + "f", "j.pelk", operand), 2, err=diag(message, FAIL))
                self.assertEqual(read(self.path("j.pelk")), self.joined)

    def test_stray_byte_far_behind_the_end_is_refused(self):
        data = read(self.path("one.pelk")) + b"\0" * (3 * RECORD + 7) + b"x" + b"\0" * 100
        self.write("j.pelk", data)
        r = self.run_pelk("-rf", "j.pelk", "h")
        self.assertRun(r, 2, err=diag("j.pelk: Data after the end-of-archive blocks at byte %d; "
                                      "nothing written (use -i to append after the last member)"
                                      % (4 * RECORD + 7), FAIL))
        self.assertEqual(read(self.path("j.pelk")), data)

    def test_zero_tail_is_appended_over(self):
        """Zeros alone after the end blocks (a longer record, a preallocated
        file) are no data: the new member goes over the end blocks."""
        self.write("j.pelk", read(self.path("one.pelk")) + b"\0" * (2 * RECORD + 100))
        self.assertRun(self.run_pelk("-rf", "j.pelk", "h"), 0, err="")
        self.assertRun(self.run_pelk("-tf", "j.pelk"), out="f\nh\n")

    def test_ignore_zeros_appends_after_the_last_member(self):
        for mode, operand in (("-r", "h"), ("-u", "h"), ("-A", "other.pelk")):
            with self.subTest(mode=mode):
                self.assertRun(self.run_pelk("-cf", "other.pelk", "h"))
                self.write("j.pelk", self.joined)
                self.assertRun(self.run_pelk(mode + "if", "j.pelk", operand), 0, err="")
                self.assertRun(self.run_pelk("-tif", "j.pelk"), out="f\ng\nh\n")
                # The second archive's end blocks were written over: its
                # last member and the new one are read as one archive.
                self.assertEqual(read(self.path("j.pelk"))[RECORD:RECORD + 2 * BLOCK],
                                 read(self.path("two.pelk"))[:2 * BLOCK])
                self.assertEqual(read(self.path("j.pelk"))[RECORD + 2 * BLOCK:RECORD + 3 * BLOCK],
                                 read(self.path("other.pelk"))[:BLOCK])
                os.mkdir(self.path("out"))
                self.assertRun(self.run_pelk("-xif", "../j.pelk", cwd=self.path("out")))
                self.assertEqual([read(self.path("out", n)) for n in "fgh"],
                                 [b"first\n", b"second\n", b"third\n"])
                shutil.rmtree(self.path("out"))


class FileSizeLimitCase(PelkTestCase):
    def run_limited(self, args, limit, cwd=None):
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        proc = subprocess.run([PELK] + args, cwd=cwd or self.dir, env=env, preexec_fn=limited,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertGreaterEqual(proc.returncode, 0, "killed by signal %d: %r" % (-proc.returncode, proc))
        return proc

    def test_extraction_goes_on_after_a_file_too_large(self):
        self.write("big", b"b" * (8 * RECORD))
        self.write("small", "small\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "big", "small"))
        os.mkdir(self.path("out"))
        proc = self.run_limited(["-xf", "../a.pelk"], 4 * RECORD, cwd=self.path("out"))
        self.assertEqual(proc.returncode, 2, proc)
        lines = proc.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, proc)
        self.assertRegex(lines[0], r"^%s: big: (Cannot write: File too large|Wrote only \d+ of \d+ bytes)"
                         % PELK)
        self.assertEqual(lines[1], diag(FAIL).rstrip("\n"))
        self.assertEqual(read(self.path("out", "small")), b"small\n")
        self.assertFalse(os.path.exists(self.path("out", "big")))

    def test_archive_too_large_is_a_write_error(self):
        self.write("big", b"b" * (8 * RECORD))
        proc = self.run_limited(["-cf", "a.pelk", "big"], 4 * RECORD)
        self.assertEqual(proc.returncode, 2, proc)
        self.assertEqual(proc.stderr.decode(), diag("a.pelk: Cannot write: File too large", FATAL), proc)

    def test_programs_started_keep_the_default_signal(self):
        """Only the archiver's own processes ignore the file-size signal: a
        command run for the user and a filter program start with the
        default."""
        self.write("f", "first\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))
        record = "grep ^SigIgn: /proc/self/status > "
        filt = self.write("filter", "#!/bin/sh\n%s filter.ignored\nexec gzip \"$@\"\n" % record)
        os.chmod(filt, 0o755)
        runs = [("command.ignored", ["-xf", "a.pelk", "--to-command", "cat >/dev/null; %s command.ignored" % record]),
                ("filter.ignored", ["-cf", "b.pelk.gz", "-I", filt, "f"])]
        for ignored, args in runs:
            with self.subTest(ignored):
                self.assertRun(self.run_pelk(*args))
                with open(self.path(ignored)) as f:
                    mask = int(f.read().split()[1], 16)
                self.assertFalse(mask & (1 << (signal.SIGXFSZ - 1)), hex(mask))


class TotalsToFullStandardErrorCase(PelkTestCase):
    def test_lost_totals_fail_the_run(self):
        self.write("f", "first\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))
        for args in (["-tf", "a.pelk"], ["-cf", "b.pelk", "f"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    proc = subprocess.run([PELK, "--totals"] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=full, timeout=120,
                                          env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
                self.assertEqual(proc.returncode, 2, proc)
                # Without --totals nothing goes to standard error.
                with open("/dev/full", "wb") as full:
                    proc = subprocess.run([PELK] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=full, timeout=120,
                                          env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
                self.assertEqual(proc.returncode, 0, proc)


class CommandKilledCase(PelkTestCase):
    def extract(self, command, *options):
        self.write("a.pelk", archive(member("f", data=b"x" * 300000), member("g", data="after\n"), eot()))
        return self.run_pelk("-xf", "a.pelk", "--to-command", command, *options)

    def messages(self, result, text):
        """The lines of standard error that end with text, the child's
        process id taken out."""
        out = []
        for line in result.stderr.splitlines():
            if line.endswith(text):
                pid = line[len(PELK) + 2:-len(text) - 2]
                self.assertTrue(pid.isdigit(), line)
                out.append(text)
        return out

    def test_killed_command_fails_its_member(self):
        r = self.extract("kill -9 $$")
        self.assertEqual(self.messages(r, "Child terminated on signal 9"), ["Child terminated on signal 9"] * 2)
        self.assertEqual(r.stderr.splitlines()[-1], diag(FAIL).rstrip("\n"))
        self.assertEqual(r.status, 2, r)

    def test_later_members_still_reach_their_command(self):
        r = self.extract('if [ "$PELK_FILENAME" = f ]; then kill -9 $$; fi; cat >> got')
        self.assertEqual(r.status, 2, r)
        self.assertEqual(read(self.path("got")), b"after\n")

    def test_what_stays_a_success(self):
        cases = [
            # A command that needs only the variables: it never reads.
            ("exit 0", (), ""),
            ("cat >/dev/null", (), ""),
        ]
        for command, options, err in cases:
            with self.subTest(command=command):
                self.assertRun(self.extract(command, *options), 0, err=err)

    def test_ignore_command_error_keeps_the_warning(self):
        r = self.extract("kill -9 $$", "--ignore-command-error")
        self.assertEqual(self.messages(r, "Child terminated on signal 9"), ["Child terminated on signal 9"] * 2)
        self.assertEqual(len(r.stderr.splitlines()), 2, r)
        self.assertEqual(r.status, 0, r)


class DeleteVerifyCase(PelkTestCase):
    def test_delete_with_verify_is_refused(self):
        self.write("f", "first\n")
        self.write("g", "second\n")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f", "g"))
        before = read(self.path("a.pelk"))
        for options in (["--delete", "--verify"], ["--verify", "--delete"], ["--delete", "-W"]):
            with self.subTest(options=options):
                r = self.run_pelk(*options, "-f", "a.pelk", "f")
                self.assertRun(r, 2, out="", err=diag("Cannot verify archives rewritten by --delete") + USAGE)
                self.assertEqual(read(self.path("a.pelk")), before)


if __name__ == "__main__":
    unittest.main()
