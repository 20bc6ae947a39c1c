"""Command-line syntax and the member loop: old-style arguments, PELK_OPTIONS,
-T lists, standard-input arbitration, the reading loop's handling of zero and
bad blocks, and the end of the run."""

import os
import signal
import subprocess
import unittest

from pelktest import PELK, BLOCK, PelkTestCase, archive, header, long_name_record, member, run

P = PELK
HINT = "Try `%s --help' or `%s --usage' for more information.\n" % (P, P)
FATAL = "%s: Error is not recoverable: exiting now\n" % P
FAILED = "%s: Exiting with failure status due to previous errors\n" % P
ZERO = b"\0" * BLOCK


class Syntax(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("a.pelk", archive(member("a", "one", mtime=1700000000),
                                     member("b", "two", mtime=1800000000)))

    def test_old_style_first_argument(self):
        want = self.run_pelk("-t", "-v", "-f", "a.pelk")
        self.assertRun(want, out=None, err="")
        self.assertIn("a\n", want.stdout)
        for args in (["tvf", "a.pelk"], ["tvbf", "20", "a.pelk"], ["", "-tvf", "a.pelk"],
                     ["tv", "-f", "a.pelk"]):
            with self.subTest(args=args):
                self.assertRun(self.run_pelk(*args), out=want.stdout, err="")

    def test_operands_and_options_interleave(self):
        self.assertRun(self.run_pelk("-f", "a.pelk", "b", "-t"), out="b\n", err="")
        self.assertRun(self.run_pelk("--list", "--blocking=20", "--file=a.pelk", "a"), out="a\n", err="")
        # "--" ends the options; later words are names.
        self.assertRun(self.run_pelk("-tf", "a.pelk", "--", "-v"), status=2, out="",
                       err="%s: -v: Not found in archive\n" % P + FAILED)
        # An optional argument given as a separate word is a name.
        self.assertRun(self.run_pelk("-tf", "a.pelk", "--occurrence", "a"), out="a\n", err="")

    def test_posixly_correct_ends_options_at_first_operand(self):
        r = self.run_pelk("-tf", "a.pelk", "a", "-v", env={"POSIXLY_CORRECT": "1"})
        self.assertRun(r, status=2, out="a\n", err="%s: -v: Not found in archive\n" % P + FAILED)

    def test_same_subcommand_twice(self):
        r = self.run_pelk("-t", "--list", "-f", "a.pelk")
        self.assertEqual(r.status, 0, r)
        self.assertIn(" a\n", r.stdout)  # two -t make the long listing

    def test_pelk_options_come_first(self):
        self.write("s.pelk", archive(member("a b", "x"), member("c", "y")))
        env = {"PELK_OPTIONS": " -v  --exclude=a\\ b "}
        r = self.run_pelk("-tf", "s.pelk", env=env)
        self.assertRun(r, err="")
        self.assertEqual(len(r.stdout.splitlines()), 1, r)
        self.assertTrue(r.stdout.endswith(" c\n"), r)
        # Words of the variable are not an old-style bundle.
        r = self.run_pelk("-tf", "s.pelk", env={"PELK_OPTIONS": "t"})
        self.assertRun(r, status=2, err=None)
        self.assertIn("t: Not found in archive", r.stderr)

    def test_show_defaults_and_version(self):
        self.assertRun(self.run_pelk("--show-defaults"), err="",
                       out="--format=kuv -f- -b20 --quoting-style=escape "
                           "--tapd-command=/usr/local/libexec/tapd --rsh-command=/usr/bin/rsh\n")
        # --show-defaults exits before the later checks can complain.
        self.assertRun(self.run_pelk("-x", "-c", "--show-defaults"), status=2, out="", err=None)
        r = self.run_pelk("--version")
        self.assertRun(r, err="")
        self.assertEqual(r.stdout.splitlines()[0], "pelk (KUV pelk) 1.23")

    def test_help_texts(self):
        r = self.run_pelk("--help")
        self.assertRun(r, err="")
        out = r.stdout
        self.assertTrue(out.startswith("Usage: %s [OPTION...] [FILE]...\n" % P), out[:200])
        for text in ["KUV `pelk' saves many files together",
                     "  pelk -xf archive.pelk          # Extract all files from archive.pelk.\n",
                     "filter the archive through bzip2", "filter the archive through xz",
                     "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.",
                     "  never, simple   always make simple backups\n",
                     "Valid arguments for the --quoting-style option are:\n\n  literal\n",
                     "\n*This* pelk defaults to:\n--format=kuv -f- -b20"]:
            self.assertIn(text, out)
        self.assertLess(out.index("Main operation mode:"), out.index("Other options:"))

    def test_threshold_date_from_file(self):
        self.write("stamp", "")
        os.utime(self.path("stamp"), (1750000000, 1750000000))
        self.assertRun(self.run_pelk("-tf", "a.pelk", "-N", "./stamp"), out="b\n", err="")
        self.assertRun(self.run_pelk("-tf", "a.pelk", "--newer-mtime", self.path("stamp")),
                       out="b\n", err="")

    def test_textual_dates(self):
        r = self.run_pelk("-tf", "a.pelk", "--newer-mtime=2020-01-01", "-v")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stderr, "%s: Option --newer-mtime: Treating date `2020-01-01' as "
                                   "2020-01-01 00:00:00\n" % P)
        r = self.run_pelk("-tf", "a.pelk", "--newer=no such date at all")
        self.assertRun(r, out="a\nb\n", err="%s: Substituting 1970-01-01 00:00 for unknown date "
                                            "format `no such date at all'\n" % P)

    def test_pax_option_accepted_when_listing(self):
        self.assertRun(self.run_pelk("-tf", "a.pelk", "--format=ustar", "--pax-option=delete=atime"),
                       out="a\nb\n", err="")

    def test_utc_gives_long_listing(self):
        r = self.run_pelk("-tf", "a.pelk", "--utc")
        self.assertRun(r, err="")
        self.assertIn("2023-11-14 22:13 a\n", r.stdout)
        # It takes back no -v given beyond the long listing: the third level
        # still shows the contents of a dump directory.
        self.write("d.pelk", archive(member("d/", "Yfile\0\0", typeflag="D", mode=0o755)))
        r = self.run_pelk("-tvvGf", "d.pelk", "--utc")
        self.assertRun(r, err="")
        self.assertTrue(r.stdout.endswith(" d/\nY file\n\n"), r)

    def test_index_file_takes_the_listing(self):
        # -O moves the listing off standard output only when extracting.
        self.assertRun(self.run_pelk("-tOf", "a.pelk"), out="a\nb\n", err="")
        r = self.run_pelk("-tf", "a.pelk", "--index-file=idx")
        self.assertRun(r, out="", err="")
        with open(self.path("idx")) as f:
            self.assertEqual(f.read(), "a\nb\n")
        # A listing lost on its way to the index file is an error.
        r = self.run_pelk("-tf", "a.pelk", "--index-file=/dev/full")
        self.assertRun(r, status=2, out="", err=None)
        # The system's text follows when the failure is seen at the close.
        self.assertRegex(r.stderr, "^%s: /dev/full: Cannot write(: No space left on device)?\n%s$"
                         % (P, FAILED))

    def test_totals_signal_form_prints_nothing_at_the_end(self):
        self.assertRun(self.run_pelk("-tf", "a.pelk", "--totals=USR1"), out="a\nb\n", err="")
        r = self.run_pelk("-tf", "a.pelk", "--totals")
        self.assertTrue(r.stderr.startswith("Total bytes read: 10240 "), r)

    def test_totals_on_a_signal(self):
        # The checkpoint lines show when the first record has been read and
        # the program waits for the second, so the signal finds the handler.
        record = b"".join(member("m%d" % i, "x") for i in range(10))
        proc = subprocess.Popen([P, "-t", "--totals=SIGUSR1", "--checkpoint=1", "-f", "-"],
                                cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env={"LC_ALL": "C", "PATH": os.environ["PATH"]})
        try:
            proc.stdin.write(record)
            proc.stdin.flush()
            self.assertEqual(proc.stderr.readline().decode(), "%s: Read checkpoint 1\n" % P)
            self.assertEqual(proc.stderr.readline().decode(), "%s: Read checkpoint 2\n" % P)
            proc.send_signal(signal.SIGUSR1)
            # A signal that lands while the message routine is finishing its
            # newline can make the stream repeat that newline.
            line = proc.stderr.readline().decode()
            if line == "\n":
                line = proc.stderr.readline().decode()
            self.assertTrue(line.startswith("Total bytes read: 10240 "), line)
            proc.stdin.write(b"\0" * (2 * BLOCK))
        finally:
            proc.stdin.close()
            out = proc.stdout.read().decode()
            rest = proc.stderr.read().decode()
            proc.wait(timeout=60)
        self.assertEqual(proc.returncode, 0, rest)
        self.assertEqual(out, "".join("m%d\n" % i for i in range(10)))
        self.assertNotIn("Total bytes", rest)

    def test_level_without_snapshot_is_a_warning(self):
        self.assertRun(self.run_pelk("-tf", "a.pelk", "--level=0"), out="a\nb\n",
                       err="%s: --level is meaningless without --listed-incremental\n" % P)

    def test_write_error_on_standard_output(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([P, "-tf", "a.pelk"], cwd=self.dir, stdout=full,
                                  stderr=subprocess.PIPE, env={"LC_ALL": "C", "PATH": os.environ["PATH"]})
        self.assertEqual(proc.returncode, 2)
        # The system's text follows when the failure is seen at the close.
        self.assertRegex(proc.stderr.decode(), "^%s: write error(: No space left on device)?\n$" % P)


    def test_closed_standard_descriptors(self):
        # A closed standard output is reopened so that writing to it fails
        # cleanly; a closed standard input does not disturb reading a file.
        r = self.run_pelk("-c", 'exec "$0" -tf a.pelk >&-', P, program="/bin/sh")
        self.assertEqual(r.status, 2, r)
        self.assertRegex(r.stderr, "^%s: write error" % P)
        r = self.run_pelk("-c", 'exec "$0" -tf a.pelk <&-', P, program="/bin/sh")
        self.assertRun(r, out="a\nb\n", err="")


class NameFiles(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("a.pelk", archive(member("a", "1"), member("a\nb", "2"), member("-d", "3"),
                                     member("c", "4")))

    def test_list_lines_are_parsed_as_words(self):
        # -C takes the next line as its directory; -v is an option.
        os.mkdir(self.path("somewhere"))
        self.write("list", "-C\nsomewhere\n\nc\n-v\n")
        r = self.run_pelk("-tf", "a.pelk", "-T", "list")
        self.assertRun(r, err="")
        self.assertTrue(r.stdout.endswith(" c\n"), r)
        self.assertEqual(len(r.stdout.splitlines()), 1, r)
        # Names before an option line keep their place before it; with
        # POSIXLY_CORRECT the first name ends the options, in a list too.
        self.write("list", "c\n--anchored\n-C\nsomewhere\n")
        self.assertRun(self.run_pelk("-tf", "a.pelk", "-T", "list"), out="c\n", err="")
        self.write("list", "c\n-v\n")
        r = self.run_pelk("-tf", "a.pelk", "-T", "list", env={"POSIXLY_CORRECT": "1"})
        self.assertRun(r, status=2, out="c\n", err="%s: -v: Not found in archive\n" % P + FAILED)

    def test_names_from_standard_input(self):
        self.assertRun(self.run_pelk("-tf", "a.pelk", "-T", "-", stdin="c\na\n"), out="a\nc\n", err="")

    def test_nul_in_newline_list(self):
        # What comes before the NUL is one name, newlines included; the rest
        # is NUL-separated, and a name beginning with "-" stays a name.
        self.write("list", b"a\nb\0-d\0\0c")
        r = self.run_pelk("-tf", "a.pelk", "-T", "list")
        self.assertRun(r, out="a\\nb\n-d\nc\n",
                       err="%s: list: file name read contains nul character\n" % P)
        r = self.run_pelk("-tf", "a.pelk", "--warning=no-filename-with-nuls", "-T", "list")
        self.assertRun(r, out="a\\nb\n-d\nc\n", err="")

    def test_null_terminated_list(self):
        self.write("list", b"-d\0c\0-C\0")
        r = self.run_pelk("-tf", "a.pelk", "--null", "-T", "list")
        self.assertRun(r, status=2, out="-d\nc\n", err="%s: -C: Not found in archive\n" % P + FAILED)
        # --no-null restores newline-separated lists.
        self.write("list2", "c\n")
        r = self.run_pelk("-tf", "a.pelk", "--null", "--no-null", "-T", "list2")
        self.assertRun(r, out="c\n", err="")

    def test_list_naming_itself(self):
        self.write("list", "a\n-T\nlist\n")
        r = self.run_pelk("-tf", "a.pelk", "-T", "list")
        self.assertRun(r, status=2, out="", err="%s: list: file list already read\n" % P + FATAL)
        # The same file under another name is still the same list.
        self.write("l2", "a\n")
        os.link(self.path("l2"), self.path("l3"))
        r = self.run_pelk("-tf", "a.pelk", "-T", "l2", "-T", "./l3")
        self.assertRun(r, status=2, out="", err="%s: ./l3: file list already read\n" % P + FATAL)

    def test_missing_list(self):
        r = self.run_pelk("-tf", "a.pelk", "-T", "nosuch")
        self.assertRun(r, status=2, out="",
                       err="%s: nosuch: Cannot stat: No such file or directory\n" % P + FATAL)

    def test_standard_input_claimed_twice(self):
        r = self.run_pelk("-t", "-f", "-", "-T", "-", stdin="a\n")
        self.assertRun(r, status=2, out="",
                       err="%s: Options `-T' and `-f' both want standard input\n" % P + HINT)

    def test_list_counts_as_names_for_create(self):
        # An empty list still names the files to archive: no "Cowardly" refusal.
        self.write("empty", "")
        r = self.run_pelk("-cf", "new.pelk", "-T", "empty")
        self.assertNotIn("Cowardly", r.stderr)


class MemberLoop(PelkTestCase):
    def test_lone_zero_block(self):
        self.write("z.pelk", member("a", "hello") + ZERO)
        self.assertRun(self.run_pelk("-tf", "z.pelk"), out="a\n",
                       err="%s: A lone zero block at 3\n" % P)
        self.assertRun(self.run_pelk("-tf", "z.pelk", "--warning=no-alone-zero-block"), out="a\n", err="")
        r = self.run_pelk("-tf", "z.pelk", "-R", "--warning=no-alone-zero-block")
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.stdout.endswith("block 2: ** Block of NULs **\n"), r)
        # The block after the zero block, even when a long name follows it.
        self.write("z.pelk", archive(member("a", "hello"), ZERO, long_name_record("n" * 600),
                                     member("n" * 100, "x")))
        self.assertRun(self.run_pelk("-tf", "z.pelk"), out="a\n",
                       err="%s: A lone zero block at 3\n" % P)

    def test_two_zero_blocks_end_quietly(self):
        self.write("z.pelk", archive(member("a", "x"), ZERO * 2, member("b", "y")))
        self.assertRun(self.run_pelk("-tf", "z.pelk"), out="a\n", err="")

    def test_ignore_zeros_reads_to_the_end(self):
        self.write("z.pelk", archive(member("a", "x"), ZERO * 3, member("b", "y"), ZERO, member("c", "z")))
        self.assertRun(self.run_pelk("-tf", "z.pelk", "-i"), out="a\nb\nc\n", err="")

    def test_bad_first_block(self):
        bad = bytearray(member("a", "hi"))
        bad[148:156] = b"0000000\0"
        self.write("bad.pelk", archive(bytes(bad), member("b", "x")))
        r = self.run_pelk("-tf", "bad.pelk")
        self.assertRun(r, status=2, out="b\n",
                       err="%s: This does not look like a pelk archive\n"
                           "%s: Skipping to next header\n" % (P, P) + FAILED)

    def test_bad_block_after_a_member(self):
        bad = bytearray(header("b", size=0))
        bad[148:156] = b"0000000\0"
        self.write("bad.pelk", archive(member("a", "x"), bytes(bad), bytes(bad), member("c", "y")))
        r = self.run_pelk("-tf", "bad.pelk", "-R")
        self.assertEqual(r.status, 2, r)
        self.assertEqual(r.stderr, "%s: Skipping to next header\n" % P + FAILED)
        self.assertIn("block 2: ", r.stdout)

    def test_bad_header_numbered_at_its_long_name(self):
        # The number is that of the first long-name record before the bad
        # header, never one left over from the member before it.
        bad = bytearray(header("b", size=0))
        bad[148:156] = b"0000000\0"
        cases = [
            ([member("a", "x"), long_name_record("n" * 600), bytes(bad)], "block 2: block 6: c"),
            ([long_name_record("n" * 600), member("n" * 100, "x"), bytes(bad)], "block 5: block 6: c"),
        ]
        for parts, want in cases:
            with self.subTest(want=want):
                self.write("bad.pelk", archive(*parts, member("c", "y")))
                r = self.run_pelk("-tf", "bad.pelk", "-R")
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.stdout.splitlines()[1], want, r)

    def test_foreign_data(self):
        self.write("junk", b"this is not an archive\n" * 100)
        r = self.run_pelk("-tf", "junk")
        self.assertRun(r, status=2, out="",
                       err="%s: This does not look like a pelk archive\n"
                           "%s: Skipping to next header\n" % (P, P) + FAILED)

    def test_omitted_directories(self):
        self.write("d.pelk", archive(member("d/", typeflag="5", mode=0o755), member("d/f", "x"), member("g", "y")))
        self.assertRun(self.run_pelk("-tf", "d.pelk", "--show-omitted-dirs", "g"), out="g\n",
                       err="%s: d: Omitting\n" % P)


if __name__ == "__main__":
    unittest.main()
