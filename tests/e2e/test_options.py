"""Bad option values and option conflicts: each case gives the exact standard
error and exit status (64 for the parser's own errors, 2 for usage and fatal
errors)."""

import os
import unittest

from pelktest import PELK, PelkTestCase, archive, member

P = PELK
HINT = "Try `%s --help' or `%s --usage' for more information.\n" % (P, P)


def parser_error(text):
    return ("%s: %s\n" % (P, text) + HINT, 64)


def usage_error(text):
    return ("%s: %s\n" % (P, text) + HINT, 2)


def fatal(text):
    return ("%s: %s\n%s: Error is not recoverable: exiting now\n" % (P, text, P), 2)


# (arguments, (expected stderr, expected status)).  "f" is an existing file,
# "a.pelk" an archive holding it, "snap" a snapshot-file name.
CASES = [
    # Errors of the option parser itself.
    (["-t", "--nosuch=1"], parser_error("unrecognized option '--nosuch=1'")),
    (["-tq"], parser_error("invalid option -- 'q'")),
    (["-t", "--fil=a"], parser_error("option '--fil' is ambiguous")),
    (["-t", "--file"], parser_error("option '--file' requires an argument")),
    (["-t", "--form"], parser_error("option '--form' requires an argument")),
    (["-tf"], parser_error("option '-f' requires an argument")),
    (["--list=1"], parser_error("option '--list' doesn't allow an argument")),
    (["-t3"], parser_error("Options `-[0-7][lmh]' not supported by *this* pelk")),
    (["-t", "-8"], parser_error("option '-8' is not supported")),
    # Numbers.
    (["-t", "-b", "0"], usage_error("0: Invalid blocking factor")),
    (["-t", "-b", "-1"], usage_error("-1: Invalid blocking factor")),
    (["-t", "-b", "20k"], usage_error("20k: Invalid blocking factor")),
    (["-t", "--record-size=1000"], usage_error("Record size must be a multiple of 512.")),
    (["-t", "--record-size=4294967808"], usage_error("4294967808: Invalid record size")),
    (["-t", "--record-size=0"], usage_error("0: Invalid record size")),
    (["-c", "-L", "10k", "f"], usage_error("10k: Invalid tape length")),
    (["-x", "--strip-components=-1"], usage_error("-1: Invalid number of elements")),
    (["-t", "--occurrence=x"], fatal("x: Invalid number")),
    (["-c", "--level=1x", "f"], usage_error("Invalid incremental level value")),
    (["-c", "--sparse-version=1.x", "f"], usage_error("Invalid sparse version value")),
    (["-c", "--sparse-version=1-0", "f"], usage_error("Invalid sparse version value")),
    (["-c", "--sparse-version=.1", "f"], usage_error("Invalid sparse version value")),
    (["-t", "--checkpoint=10x"], fatal("--checkpoint value is not an integer")),
    (["-t", "--checkpoint=-5"], fatal("--checkpoint value is not an integer")),
    (["-t", "--checkpoint-action=sleep=1x"], fatal("sleep=1x: not a valid timeout")),
    (["-t", "--checkpoint-action=beep"], fatal("beep: unknown checkpoint action")),
    # Conflicts between options.
    (["-t", "-z", "-j"], usage_error("Conflicting compression options")),
    (["-c", "-z", "-z"], usage_error("Cowardly refusing to create an empty archive")),
    (["-t", "-I", "gzip", "--lzop"], usage_error("Conflicting compression options")),
    (["-x", "-c"], usage_error("You may not specify more than one `-Acdtrux' or `--test-label' option")),
    (["--delete", "--test-label"],
     usage_error("You may not specify more than one `-Acdtrux' or `--test-label' option")),
    (["-x", "--to-command=a", "--to-command=b"], usage_error("Only one --to-command option allowed")),
    (["-c", "--newer=./f", "--newer-mtime=./f", "f"], usage_error("More than one threshold date")),
    # Values looked up by name.
    (["-c", "-H", "foo", "f"], usage_error("foo: Invalid archive format")),
    (["-c", "--owner=nosuchuser", "f"], fatal("nosuchuser: Invalid owner")),
    (["-c", "--owner=4294967295", "f"], fatal("4294967295: Invalid owner")),
    (["-c", "--group=nosuchgroup", "f"], fatal("nosuchgroup: Invalid group")),
    (["-t", "--totals=SIGFOO"], fatal("Unknown signal name: SIGFOO")),
    (["-t", "-X", "nosuch"], fatal("nosuch: No such file or directory")),
    (["-c", "--mode=a+q", "f"], fatal("Invalid mode given on option")),
    (["-c", "--atime-preserve=sys", "f"],
     fatal("--atime-preserve='system' is not supported on this platform")),
    (["-c", "--atime-preserve=foo", "f"],
     ("%s: invalid argument `foo' for `--atime-preserve'\nValid arguments are:\n"
      "  - `replace'\n  - `system'\n" % P + HINT, 2)),
    (["-x", "--backup=n", "-f", "a.pelk"],
     ("%s: ambiguous argument `n' for `--backup'\nValid arguments are:\n"
      "  - `none', `off'\n  - `simple', `never'\n  - `existing', `nil'\n  - `numbered', `t'\n"
      % P + HINT, 2)),
    (["-c", "--newer=./nosuch", "f"],
     ("%s: ./nosuch: Cannot stat: No such file or directory\n" % P
      + usage_error("Date sample file not found")[0], 2)),
    # The consistency checks after parsing, in their order.
    ([], usage_error("You must specify one of the `-Acdtrux' or `--test-label'  options")),
    (["-c", "--format=ustar", "-S", "f"], usage_error("KUV features wanted on incompatible archive format")),
    (["-c", "--format=v7", "-V", "lbl", "f"], usage_error("KUV features wanted on incompatible archive format")),
    (["-c", "-o", "-G", "f"], usage_error("KUV features wanted on incompatible archive format")),
    (["-c", "--old-archive", "-S", "f"], usage_error("KUV features wanted on incompatible archive format")),
    (["-c", "--portability", "-M", "f"], usage_error("KUV features wanted on incompatible archive format")),
    (["-t", "--occurrence", "-f", "a.pelk"], usage_error("--occurrence is meaningless without a file list")),
    (["-c", "--occurrence=2", "f"],
     usage_error("--occurrence cannot be used in the requested operation mode")),
    (["-t", "-f", "a.pelk", "-f", "b.pelk"], usage_error("Multiple archive files require `-M' option")),
    (["-c", "-g", "snap", "-N", "./f", "f"], usage_error("Cannot combine --listed-incremental with --newer")),
    (["-c", "-V", "x" * 100, "f"], usage_error("%s: Volume label is too long (limit is 99 bytes)" % ("x" * 100))),
    (["-c", "-M", "-V", "x" * 82, "f"],
     usage_error("%s: Volume label is too long (limit is 81 bytes)" % ("x" * 82))),
    (["-c", "-W", "-M", "f"], usage_error("Cannot verify multi-volume archives")),
    (["-c", "-W", "-z", "f"], usage_error("Cannot verify compressed archives")),
    (["-c", "-z", "-M", "f"], usage_error("Cannot use multi-volume compressed archives")),
    (["-r", "-z", "-f", "a.pelk", "f"], usage_error("Cannot update compressed archives")),
    (["--delete", "-j", "-f", "a.pelk", "f"], usage_error("Cannot update compressed archives")),
    (["-A", "-J", "-f", "a.pelk", "b.pelk"], usage_error("Cannot concatenate compressed archives")),
    (["-c", "--pax-option=delete=atime", "--format=ustar", "f"],
     usage_error("--pax-option can be used only on POSIX archives")),
    (["-c", "-L", "1", "f"], usage_error("Volume length cannot be less than record size")),
    (["-c", "-L", "0", "f"], usage_error("Volume length cannot be less than record size")),
    (["-x", "-s", "-g", "snap"], usage_error("--preserve-order is not compatible with --listed-incremental")),
    (["-c"], usage_error("Cowardly refusing to create an empty archive")),
    (["-c", "-f", "a.pelk", "-C", "dir"], usage_error("Cowardly refusing to create an empty archive")),
    (["-r", "-f", "-", "f"], usage_error("Options `-Aru' are incompatible with `-f -'")),
    (["-u", "-f", "a.pelk", "-M", "-f", "-", "f"], usage_error("Options `-Aru' are incompatible with `-f -'")),
    (["-t", "-T", "-"], usage_error("Options `-T' and `-f' both want standard input")),
    (["-t", "-T", "-", "-T", "-"], usage_error("Options `-T' and `-T' both want standard input")),
    (["f"], usage_error("Old option `f' requires an argument.")),
    (["--program-name=other", "-x", "-c"],
     ("other: You may not specify more than one `-Acdtrux' or `--test-label' option\n"
      "Try `other --help' or `other --usage' for more information.\n", 2)),
    (["tvb"], usage_error("Old option `b' requires an argument.")),
]


class BadOptions(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("f", "data")
        self.write("a.pelk", archive(member("f", "data")))

    def test_messages_and_status(self):
        for args, (err, status) in CASES:
            with self.subTest(args=args):
                r = self.run_pelk(*args)
                self.assertRun(r, status=status, out="", err=err)

    def test_index_file_that_cannot_be_created(self):
        r = self.run_pelk("-tf", "a.pelk", "--index-file=nodir/list")
        self.assertRun(r, status=2, out="", err=fatal("nodir/list: Cannot open: No such file or directory")[0])


class AcceptedValues(PelkTestCase):
    """Values at the edge of what is accepted: the run goes on to the next
    check, which here is the refusal to create an empty archive."""

    def test_values_reach_the_later_checks(self):
        empty = usage_error("Cowardly refusing to create an empty archive")
        cases = [
            ["-b", " +20"], ["-b", "4194303"], ["--record-size=1024"], ["-L", "10"],
            ["--sparse-version=1.0"], ["--sparse-version=2"], ["--level=0", "-g", "snap"],
            ["--owner=0"], ["--group=0"], ["--owner=root"], ["--mode=u+x,go-w"],
            ["--atime-preserve"], ["--atime-preserve=rep"], ["--checkpoint=.100"],
            ["--checkpoint=0x10"], ["--checkpoint=010"], ["--checkpoint-action=echo=\"%s %u\""],
            ["--checkpoint-action=ttyout='\\r%u'"], ["--checkpoint-action=sleep=0"],
            ["--totals=USR1"], ["--totals=SIGHUP"], ["-H", "pax"], ["--format=oldkuv", "-S"],
            ["--old-archive"], ["--portability"], ["--posix", "--pax-option=delete=atime"],
            ["--backup=t"], ["--suffix=.bak"], ["-z", "--gzip", "--gunzip"], ["--quoting-style=c"],
            ["--quote-chars=ab", "--no-quote-chars=a"], ["-V", "x" * 99], ["-M", "-V", "x" * 81],
            ["--format=posix", "-V", "x" * 200],
        ]
        for extra in cases:
            with self.subTest(extra=extra):
                self.assertRun(self.run_pelk("-c", *extra), status=empty[1], out="", err=empty[0])


if __name__ == "__main__":
    unittest.main()
