"""Diagnostics seen from the command line: --warning keywords, quoting of
names in messages and listings, and the safe-name and --strip-components
rewriting of member names read from an archive."""

import unittest

import pelktest
from pelktest import PelkTestCase, archive, eot, header, member

KEYWORDS = [
    "alone-zero-block", "bad-dumpdir", "cachedir", "contiguous-cast", "file-changed",
    "file-ignored", "file-removed", "file-shrank", "file-unchanged", "filename-with-nuls",
    "ignore-archive", "ignore-newer", "new-directory", "rename-directory", "symlink-cast",
    "timestamp", "unknown-cast", "unknown-keyword", "xattr-read", "xattr-record", "xattr-write",
    "xdev", "all",
]

VALID_LIST = "Valid arguments are:\n" + "".join("  - `%s'\n" % k for k in KEYWORDS)


class WarningOption(PelkTestCase):
    def lone_zero_block_archive(self):
        # One member, then a single zero block and the end of the file.
        return self.write("a.pelk", archive(member("a"), eot(1), pad=False))

    def test_bad_keywords_list_the_valid_ones(self):
        self.write("a.pelk", archive(member("a"), eot()))
        for arg, problem in [("foo", "invalid"), ("no-none", "invalid"),
                             ("file", "ambiguous"), ("no-a", "ambiguous")]:
            with self.subTest(arg=arg):
                r = self.run_pelk("--warning=" + arg, "-tf", "a.pelk")
                self.assertEqual(r.status, 2, r)
                head = "%s: %s argument `%s' for `--warning'\n%s" % (
                    pelktest.PELK, problem, arg, VALID_LIST)
                self.assertTrue(r.stderr.startswith(head), r)
                self.assertTrue(r.stderr[len(head):].startswith("Try `"), r)
                self.assertEqual(r.stdout, "")

    def test_lone_zero_block_is_gated_in_command_line_order(self):
        self.lone_zero_block_archive()
        shown = self.run_pelk("-tf", "a.pelk")
        self.assertRun(shown, 0, out="a\n")
        self.assertRegex(shown.stderr, r"\A%s: A lone zero block at \d+\n\Z" % pelktest.PELK)
        for args, visible in [
            (["--warning=no-alone"], False),
            (["--warning=no-alone-zero-block"], False),
            (["--warning=none"], False),
            (["--warning=none", "--warning=alone-zero-block"], True),
            (["--warning=alone", "--warning=none"], False),
            (["--warning=no-all", "--warning=all"], True),
            (["--warning=none", "--warning=file-changed"], False),
        ]:
            with self.subTest(args=args):
                r = self.run_pelk(*args, "-tf", "a.pelk")
                self.assertRun(r, 0, out="a\n", err=shown.stderr if visible else "")


class QuotingInMessages(PelkTestCase):
    def test_colon_and_newline_in_a_file_name_keep_the_message_on_one_line(self):
        r = self.run_pelk("-tf", "./no:such\nfile")
        self.assertEqual(r.status, 2, r)
        first = r.stderr.split("\n")[0]
        self.assertEqual(first, "%s: ./no\\:such\\nfile: Cannot open: No such file or directory"
                         % pelktest.PELK)

    def test_unknown_quoting_style_is_fatal(self):
        for name in ["help", "Shell", "c-"]:
            with self.subTest(name=name):
                r = self.run_pelk("--quoting-style=" + name, "-tf", "a.pelk")
                self.assertRun(r, 2, out="", err=(
                    "%s: Unknown quoting style `%s'. Try `pelk --quoting-style=help' to get a list.\n"
                    "%s: Error is not recoverable: exiting now\n") % (pelktest.PELK, name, pelktest.PELK))

    def test_styles_and_quote_chars_reach_the_listing(self):
        self.write("a.pelk", archive(member("a b\n"), member("it's"), member("abc"), eot()))
        for args, out in [
            ([], "a b\\n\nit's\nabc\n"),
            (["--quoting-style=shell"], "'a b\n'\n'it'\\''s'\nabc\n"),
            (["--quoting-style=c"], "\"a b\\n\"\n\"it's\"\n\"abc\"\n"),
            (["--quoting-style=literal"], "a b\n\nit's\nabc\n"),
            (["--quote-chars=ab", "--no-quote-chars=b"], "\\a b\\n\nit's\n\\abc\n"),
        ]:
            with self.subTest(args=args):
                self.assertRun(self.run_pelk(*args, "-tf", "a.pelk"), 0, out=out, err="")

    def test_every_style_lists_newlines_colons_backslashes_and_high_bytes(self):
        self.write("a.pelk", archive(member(b"a\nb"), member("c:d"), member("e\\f"),
                                     member(b"g\xe9h"), eot()))
        for style, out in [
            ("literal", b"a\nb\nc:d\ne\\f\ng\xe9h\n"),
            ("shell", b"'a\nb'\nc:d\n'e\\f'\ng\xe9h\n"),
            ("shell-always", b"'a\nb'\n'c:d'\n'e\\f'\n'g\xe9h'\n"),
            ("c", b'"a\\nb"\n"c:d"\n"e\\\\f"\n"g\\351h"\n'),
            ("c-maybe", b'"a\\nb"\nc:d\ne\\f\n"g\\351h"\n'),
            ("escape", b"a\\nb\nc:d\ne\\\\f\ng\\351h\n"),
            ("locale", b"`a\\nb'\n`c:d'\n`e\\\\f'\n`g\\351h'\n"),
            ("clocale", b'"a\\nb"\n"c:d"\n"e\\\\f"\n"g\\351h"\n'),
        ]:
            with self.subTest(style=style):
                r = self.run_pelk("--quoting-style=" + style, "-tf", "a.pelk")
                self.assertRun(r, 0, out=out, err=b"")

    def test_multibyte_names_follow_the_locale(self):
        # A printable UTF-8 character passes in a UTF-8 locale and is octal
        # bytes in the C locale; a stray byte is octal in both.
        self.write("a.pelk", archive(member(b"caf\xc3\xa9\xff"), eot()))
        for locale, out in [("C", "caf\\303\\251\\377\n"), ("C.UTF-8", "caf\u00e9\\377\n")]:
            with self.subTest(locale=locale):
                r = self.run_pelk("-tf", "a.pelk", env={"LC_ALL": locale})
                self.assertRun(r, 0, out=out, err="")


class SafeMemberNames(PelkTestCase):
    def crafted(self):
        return self.write("a.pelk", archive(
            member("/etc/x", "x"),
            member("/etc/y", "y"),
            member("//z"),
            member("../../up"),
            member("a/../b"),
            member("a/..b"),
            header(name="h", typeflag="1", linkname="/etc/x"),
            header(name="s", typeflag="2", linkname="/abs/../t"),
            eot()))

    STORED = "/etc/x\n/etc/y\n//z\n../../up\na/../b\na/..b\nh\ns\n"

    def test_leading_prefixes_are_removed_once_each(self):
        self.crafted()
        p = pelktest.PELK
        warnings = (
            "%s: Removing leading `/' from member names\n"
            "%s: Removing leading `//' from member names\n"
            "%s: Removing leading `../../' from member names\n"
            "%s: Removing leading `a/../' from member names\n"
            "%s: Removing leading `/' from hard link targets\n") % (p, p, p, p, p)
        # The listing shows the names as stored unless asked otherwise.
        self.assertRun(self.run_pelk("-tf", "a.pelk"), 0, out=self.STORED, err=warnings)
        self.assertRun(self.run_pelk("--show-transformed-names", "-tf", "a.pelk"), 0,
                       out="etc/x\netc/y\nz\nup\nb\na/..b\nh\ns\n", err=warnings)

    def test_absolute_names_keep_everything(self):
        self.crafted()
        self.assertRun(self.run_pelk("-P", "--show-transformed-names", "-tf", "a.pelk"), 0,
                       out=self.STORED, err="")

    def test_strip_components_after_the_safe_name(self):
        self.write("a.pelk", archive(
            member("a/b/c"), member("a//b//c"), member("/x/y/z"), member("../p/q/r"), eot()))
        for count, out in [("1", "b/c\nb//c\ny/z\nq/r\n"), ("2", "c\nc\nz\nr\n")]:
            with self.subTest(count=count):
                r = self.run_pelk("--strip-components=" + count, "--show-transformed-names",
                                  "-tf", "a.pelk")
                self.assertRun(r, 0, out=out)

if __name__ == "__main__":
    unittest.main()
