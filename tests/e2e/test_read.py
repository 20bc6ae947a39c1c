"""Reading headers: checksums, numeric fields, long names, end of archive,
and archives that are damaged or not archives at all."""

import random
import unittest

from pelktest import (BLOCK, PelkTestCase, archive, base256, base64num, diag, eot, header,
                      long_name_record, member, pax_header)

FAILED = "Exiting with failure status due to previous errors"
FATAL = "Error is not recoverable: exiting now"


def bad_checksum(name="bad"):
    return header(name=name, chksum=b"0000001\0")


class ReadTestCase(PelkTestCase):
    def list(self, data, *options, stdin=False):
        if stdin:
            return self.run_pelk("-t", *options, "-f", "-", stdin=data)
        self.write("a.pk", data)
        return self.run_pelk("-t", *options, "-f", "a.pk")


class Checksums(ReadTestCase):
    def test_bad_first_block_is_no_archive_then_listing_resumes(self):
        r = self.list(archive(bad_checksum(), member("b", "data"), eot()))
        self.assertRun(r, 2, out="b\n",
                       err=diag("This does not look like a pelk archive", "Skipping to next header", FAILED))

    def test_bad_block_in_the_middle_is_skipped(self):
        # A run of bad blocks is reported once.
        r = self.list(archive(member("a", "x"), bad_checksum(), bad_checksum(), member("b"), eot()))
        self.assertRun(r, 2, out="a\nb\n", err=diag("Skipping to next header", FAILED))

    def test_signed_checksum_is_accepted(self):
        r = self.list(archive(member(b"caf\xe9\xff", "x", signed_checksum=True), member("b"), eot()))
        self.assertRun(r, 0, err="")
        self.assertEqual(r.stdout.count("\n"), 2, r)

    def test_checksum_field_of_blanks_fails(self):
        r = self.list(archive(member("a"), header(name="blank", chksum=b" " * 8), member("b"), eot()))
        self.assertRun(r, 2, out="a\nb\n", err=diag("Skipping to next header", FAILED))


class NumericFields(ReadTestCase):
    def test_encodings_that_read_cleanly(self):
        cases = [
            ("octal size", dict(size=5)),
            ("base-256 size", dict(size=base256(5, 12))),
            ("blanks then octal mode", dict(mode=b"    644")),
            ("NUL then octal mode", dict(mode=b"\0" + b"000644")),
            ("trailing blank", dict(mode=b"0000644 ")),
            ("all-NUL uid", dict(uid=b"\0" * 8)),
            ("base-256 uid", dict(uid=b"\x80" + b"\0" * 6 + b"\x01")),
        ]
        for label, fields in cases:
            with self.subTest(label):
                data = b"hello"
                r = self.list(archive(header(name="f", **{"size": 5, **fields}) + data.ljust(BLOCK, b"\0"),
                                      member("g"), eot()))
                self.assertRun(r, 0, out="f\ng\n", err="")

    def test_base64_warns_once_per_run(self):
        r = self.list(archive(member("a", "abc", size=base64num(3, 12)),
                              member("b", "abcd", size=base64num(4, 12)), eot()))
        self.assertRun(r, 0, out="a\nb\n", err=diag("Archive contains obsolescent base-64 headers"))

    def test_unreadable_fields_are_errors(self):
        cases = [
            ("blank mode", dict(mode=b" " * 8), "Blanks in header where numeric mode_t value expected"),
            ("stray letter in size", dict(size=b"12x4"), "Archive contains `12x4' where numeric off_t value expected"),
            ("uid beyond its type", dict(uid=base256(1 << 40, 8)),
             "Archive value 1099511627776 is out of uid_t range 0..4294967295"),
            ("negative size", dict(size=base256(-1, 12)),
             "Archive value -1 is out of off_t range 0..9223372036854775807"),
            ("octal beyond 64 bits", dict(size=b"\x80" + b"\x7f" * 11),
             "Archive base-256 value is out of off_t range"),
        ]
        for label, fields, message in cases:
            with self.subTest(label):
                r = self.list(archive(header(name="f", **fields), member("g"), eot()))
                self.assertRun(r, 2, err=diag(message, FAILED))
                # A size that cannot be read skips no data, so the next member is found.
                self.assertIn("g\n", r.stdout)

    def test_stray_characters_are_quoted_in_the_plain_locale_style(self):
        # The user's extra quoted characters change listings, not this message.
        r = self.list(archive(header(name="f", size=b"12x4"), member("g"), eot()), "--quote-chars=x")
        self.assertRun(r, 2, err=diag("Archive contains `12x4' where numeric off_t value expected", FAILED))


class Names(ReadTestCase):
    def test_long_name(self):
        name = "d/" * 450 + "end-of-name"
        r = self.list(archive(long_name_record(name), member("short-name-ignored", "x"), eot()))
        self.assertRun(r, 0, out=name + "\n", err="")

    def test_second_long_name_replaces_the_first(self):
        r = self.list(archive(long_name_record("first" * 30), long_name_record("second" * 30),
                              member("short"), eot()))
        self.assertRun(r, 0, out="second" * 30 + "\n", err="")

    def test_long_link_target(self):
        target = "t" * 300
        r = self.run_pelk_list_verbose(archive(long_name_record(target, kind="K"),
                                               header(name="sym", typeflag="2", linkname="ignored"), eot()))
        self.assertEqual(r.status, 0, r)
        self.assertIn("sym -> " + target + "\n", r.stdout)

    def run_pelk_list_verbose(self, data):
        self.write("a.pk", data)
        return self.run_pelk("-tvf", "a.pk")

    def test_long_name_cut_short_by_the_end(self):
        record = long_name_record("n" * 3000)
        r = self.list(record[:BLOCK * 3], stdin=True)
        self.assertEqual(r.status, 2, r)
        self.assertIn(diag("Unexpected EOF in archive"), r.stderr)

    def test_prefix_joins_only_in_ustar(self):
        cases = [("ustar", "a/b/c\n"), ("posix", "a/b/c\n"), ("kuv", "c\n")]
        for fmt, out in cases:
            with self.subTest(fmt):
                r = self.list(archive(header(name="c", fmt=fmt, prefix="a/b"), eot()))
                self.assertRun(r, 0, out=out, err="")


class MemberData(ReadTestCase):
    def test_hard_link_with_size_skips_no_data(self):
        r = self.list(archive(member("a", "x"), header(name="l", typeflag="1", linkname="a", size=4096),
                              member("b"), eot()))
        self.assertRun(r, 0, out="a\nl\nb\n", err="")

    def test_extended_headers_are_consumed(self):
        big = [("comment", "c" * 12000)]
        r = self.list(archive(pax_header([("comment", "global")], typeflag="g"),
                              pax_header(big), member("m", "x", fmt="posix"),
                              pax_header([("comment", "y")], typeflag="X"), member("n", fmt="posix"), eot()))
        self.assertRun(r, 0, out="m\nn\n", err="")

    def test_extended_header_then_end_of_file(self):
        # The member it was meant for is gone: the archive was cut.
        r = self.list(archive(member("a"), pax_header([("comment", "x")]), pad=False))
        self.assertRun(r, 2, out="a\n", err=diag("%s: Archive ends at byte 1536 with no end-of-archive block; "
                                                 "it seems truncated" % "a.pk", FAILED))

    def test_extended_header_cut_short_is_fatal(self):
        r = self.list(pax_header([("comment", "c" * 3000)])[:BLOCK * 2], stdin=True)
        self.assertEqual(r.status, 2, r)
        self.assertIn(diag("Unexpected EOF in archive"), r.stderr)

    def test_truncated_member_data(self):
        cut = member("a", b"x" * 100000)[:BLOCK * 30]
        # The header that claims the missing data sits in a short last record.
        in_short_record = member("z", "x") + header(name="a", size=100000) + b"\0" * BLOCK
        cases = [("seekable file", cut, False, "a\n"), ("standard input", cut, True, "a\n"),
                 ("header in the short record", in_short_record, False, "z\na\n"),
                 ("header in the short record, standard input", in_short_record, True, "z\na\n")]
        for label, data, stdin, out in cases:
            with self.subTest(label):
                r = self.list(data, stdin=stdin)
                self.assertRun(r, 2, out=out, err=diag("Unexpected EOF in archive", FATAL))

    def test_large_member_is_skipped_alike_with_and_without_seeking(self):
        data = archive(member("small", "x"), member("big", b"y" * (1 << 20)), member("after", "z"), eot())
        for options in [(), ("--no-seek",), ("-b", "7")]:
            with self.subTest(options=options):
                r = self.list(data, *options)
                self.assertRun(r, 0, out="small\nbig\nafter\n", err="")


class EndOfArchive(ReadTestCase):
    def test_lone_zero_block(self):
        data = member("a", "x") + eot(1)
        r = self.list(data)
        self.assertRun(r, 0, out="a\n", err=diag("A lone zero block at 3"))
        r = self.list(data, "--warning=no-alone-zero-block")
        self.assertRun(r, 0, out="a\n", err="")

    def test_ignore_zeros_reads_to_the_physical_end(self):
        data = archive(member("a"), eot(), member("b"), eot(3), member("c"), eot())
        self.assertRun(self.list(data), 0, out="a\n", err="")
        self.assertRun(self.list(data, "-i"), 0, out="a\nb\nc\n", err="")

    def test_empty_or_tiny_archive_is_no_archive(self):
        for label, data, stdin in [("empty file", b"", False), ("100 bytes", b"x" * 100, False),
                                   ("empty input", b"", True)]:
            with self.subTest(label):
                r = self.list(data, stdin=stdin)
                self.assertRun(r, 2, out="",
                               err=diag("This does not look like a pelk archive", FAILED))


class CorruptCorpus(ReadTestCase):
    """Damaged archives must be refused with a message, never a crash or hang."""

    def corpus(self):
        rng = random.Random(1234)
        good = archive(long_name_record("L" * 700), member("a", b"a" * 3000),
                       pax_header([("path", "p" * 200)]), member("b", "b", fmt="posix"),
                       member("c", b"c" * 20000, size=base256(20000, 12)), eot())
        yield "random bytes", bytes(rng.randrange(256) for _ in range(BLOCK * 25))
        for i in range(12):
            damaged = bytearray(good)
            for _ in range(rng.randrange(1, 40)):
                damaged[rng.randrange(len(damaged))] = rng.randrange(256)
            yield "flipped bytes %d" % i, bytes(damaged)
        for cut in (100, BLOCK, BLOCK * 2 + 7, BLOCK * 5, len(good) - BLOCK * 3):
            yield "cut at %d" % cut, good[:cut]

    def test_corpus_is_rejected_cleanly(self):
        for label, data in self.corpus():
            for stdin in (False, True):
                with self.subTest(label, stdin=stdin):
                    r = self.list(data, stdin=stdin)
                    self.assertIn(r.status, (0, 2), r)
                    if r.status == 2:
                        self.assertTrue(r.stderr, r)


if __name__ == "__main__":
    unittest.main()
