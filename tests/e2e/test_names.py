"""Member selection by names and patterns, the not-found report, and the
exclusion options, seen through listing and extracting crafted archives."""

import os
import unittest

from pelktest import PELK, PelkTestCase, archive, eot, header, member

FAIL = "%s: Exiting with failure status due to previous errors\n" % PELK
WARN_WILDCARDS = ("%s: Pattern matching characters used in file names\n"
                  "%s: Use --wildcards to enable pattern matching, or --no-wildcards"
                  " to suppress this warning\n") % (PELK, PELK)


def msg(text):
    return "%s: %s\n" % (PELK, text)


def not_found(name):
    return msg("%s: Not found in archive" % name)


def members(*names):
    """An archive of empty regular files and (names ending in "/") directories."""
    parts = []
    for name in names:
        if name.endswith("/"):
            parts.append(header(name, typeflag="5", mode=0o755))
        else:
            parts.append(member(name, data=name))
    return archive(*parts, eot())


def skip_unless_built(test, result):
    """Skips a test whose operation (create, extract) this build lacks yet."""
    if "operation not available in this build" in result.stderr:
        test.skipTest("operation not built yet")


# A header whose checksum is wrong: reading on past the members before it
# ends in an error, so a clean run shows that reading stopped earlier.
BAD = header("garbage", chksum="1234567")


class Selection(PelkTestCase):
    def list(self, data, *args, **kw):
        self.write("a.pelk", data)
        return self.run_pelk("-t", "-f", "a.pelk", *args, **kw)

    def test_names_select_members(self):
        data = members("b", "a/b", "dir/", "dir/x", "dirx", "dir/y/z", "d/dir/q")
        cases = [
            (["b"], "b\n"),
            (["--no-anchored", "b"], "b\na/b\n"),
            (["dir"], "dir/\ndir/x\ndir/y/z\n"),
            (["dir/"], "dir/\ndir/x\ndir/y/z\n"),
            (["--no-recursion", "dir"], "dir/\n"),
            (["--no-anchored", "dir"], "dir/\ndir/x\ndir/y/z\nd/dir/q\n"),
            (["--wildcards", "dir*"], "dir/\ndir/x\ndirx\ndir/y/z\n"),
            (["--wildcards", "--no-wildcards-match-slash", "*/x"], "dir/x\n"),
            (["--ignore-case", "DIR/X"], "dir/x\n"),
            (["dirx", "b"], "b\ndirx\n"),
            (["\\142"], "b\n"),  # escapes in names are decoded
            (["", "b"], "b\n"),  # an empty name selects nothing
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertRun(self.list(data, *args), 0, out=out, err="")

    def test_named_directory_counts_once_and_twice_given_name_is_not_found(self):
        data = members("dir/", "dir/x", "f")
        self.assertRun(self.list(data, "dir", "f"), 0, out="dir/\ndir/x\nf\n", err="")
        self.assertRun(self.list(data, "f", "f"), 2, out="f\n", err=not_found("f") + FAIL)

    def test_not_found_report(self):
        data = members("ab", "c")
        cases = [
            (["x", "c", "y"], "c\n", not_found("x") + not_found("y")),
            # A name that looks like a pattern is taken literally, with a hint.
            (["a*"], "", WARN_WILDCARDS + not_found("a*")),
            (["a*", "c?"], "", WARN_WILDCARDS + not_found("a*") + WARN_WILDCARDS + not_found("c?")),
            (["--no-wildcards", "a*"], "", not_found("a*")),
            (["--occurrence=2", "c"], "", msg("c: Required occurrence not found in archive")),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                self.assertRun(self.list(data, *args), 2, out=out, err=err + FAIL)
        self.assertRun(self.list(data, "--wildcards", "a*"), 0, out="ab\n", err="")

    def test_occurrence_selects_the_nth_and_stops_reading(self):
        data = archive(member("a", data="1"), member("b"), member("a", data="22"), BAD, eot())
        self.assertNotEqual(self.list(data, "a").status, 0)  # the bad header is seen
        self.assertRun(self.list(data, "--occurrence=2", "a"), 0, out="a\n", err="")
        self.assertRun(self.list(data, "--occurrence", "a", "b"), 0, out="a\nb\n", err="")
        # With -s the names not yet held keep reading going, and a held name
        # gives way only after its Nth match.
        self.assertRun(self.list(data, "-s", "--occurrence", "a", "b"), 0, out="a\nb\n", err="")
        data2 = archive(member("a", data="1"), member("b"), member("a", data="22"), member("b"), member("b"), eot())
        self.assertRun(self.list(data2, "-s", "--occurrence=2", "a", "b"), 0, out="a\nb\n", err="")
        # Members of a named directory may follow: reading goes on.
        data = archive(header("d/", typeflag="5"), member("d/x"), BAD, eot())
        self.assertNotEqual(self.list(data, "--occurrence", "d").status, 0)

    def test_occurrence_extracts_only_that_member(self):
        self.write("a.pelk", archive(member("a", data="first"), member("a", data="second"), BAD, eot()))
        r = self.run_pelk("-x", "-f", "a.pelk", "--occurrence=2", "a")
        skip_unless_built(self, r)
        self.assertRun(r, 0, err="")
        with open(self.path("a")) as f:
            self.assertEqual(f.read(), "second")

    def test_long_name_list_reports_in_list_order(self):
        # A -T list long enough to be looked up through an index: selection
        # follows the archive, the reports follow the list, duplicates and all.
        files = ["m%03d" % i for i in range(100)]
        data = archive(*[member(n, data=n) for n in files], member("m003", data="again"),
                       header("d/", typeflag="5", mode=0o755), member("d/x"), eot())
        given = ["m%03d" % i for i in range(0, 150, 3)] + ["m000", "m030", "m060", "d/", "a*"]
        self.write("names", "\n".join(given) + "\n")
        listed = [n for n in files if int(n[1:]) % 3 == 0] + ["m003", "d/", "d/x"]
        missing = ["m%03d" % i for i in range(102, 150, 3)] + ["m000", "m030", "m060"]
        err = "".join(not_found(n) for n in missing) + WARN_WILDCARDS + not_found("a*")
        self.assertRun(self.list(data, "-T", "names"), 2, out="".join(n + "\n" for n in listed), err=err + FAIL)
        # The second m003 is the only second occurrence; every other name
        # found once is reported as such, in the same order.
        once = [n for n in given[:34] if n != "m003"]
        err = ("".join(msg("%s: Required occurrence not found in archive" % n) for n in once)
               + "".join(not_found(n) for n in missing) + msg("d: Required occurrence not found in archive"))
        self.assertRun(self.list(data, "--occurrence=2", "-T", "names"), 2, out="m003\n",
                       err=err + WARN_WILDCARDS + not_found("a*") + FAIL)

    def test_same_order_wants_archive_order(self):
        data = members("a", "b", "c")
        self.assertRun(self.list(data, "-s", "a", "c"), 0, out="a\nc\n", err="")
        self.assertRun(self.list(data, "-s", "b", "a", "c"), 2, out="b\n",
                       err=not_found("a") + not_found("c") + FAIL)

    def test_starting_file(self):
        data = members("a", "b", "c")
        self.assertRun(self.list(data, "-K", "b"), 0, out="b\nc\n", err="")
        self.assertRun(self.list(data, "-K", "x"), 2, out="", err=not_found("x") + FAIL)
        # The list dropped at the starting member ends no reading early.
        self.assertRun(self.list(data, "-K", "b", "--occurrence", "c"), 0, out="b\nc\n", err="")

    def test_directory_change_without_names(self):
        os.mkdir(self.path("sub"))
        data = members("d/", "d/f", "g")
        self.assertRun(self.list(data, "-C", "sub"), 0, out="d/\nd/f\ng\n", err="")
        r = self.run_pelk("-x", "-f", "a.pelk", "-C", "sub")
        skip_unless_built(self, r)
        self.assertRun(r, 0, err="")
        self.assertEqual(sorted(os.listdir(self.path("sub"))), ["d", "g"])
        self.assertTrue(os.path.isfile(self.path("sub", "d", "f")))
        self.assertFalse(os.path.exists(self.path("g")))


class Exclusion(PelkTestCase):
    def list(self, data, *args, **kw):
        self.write("a.pelk", data)
        return self.run_pelk("-t", "-f", "a.pelk", *args, **kw)

    def test_exclude_options(self):
        data = members("a.o", "dir/", "dir/b.o", "dir/c", "x/dir/y", "README", "readme",
                       "a*", "ab", "src/.git/", "src/.git/config", "src/{arch}", "f~", ".#lock",
                       "#save#", "keep")
        everything = set(n.rstrip("/") for n in (
            "a.o dir dir/b.o dir/c x/dir/y README readme a* ab src/.git src/.git/config "
            "src/{arch} f~ .#lock #save# keep").split())
        cases = [
            (["--exclude=*.o"], {"a.o", "dir/b.o"}),
            (["--anchored", "--exclude=b.o"], set()),
            (["--exclude=b.o"], {"dir/b.o"}),
            (["--exclude=dir"], {"dir", "dir/b.o", "dir/c", "x/dir/y"}),
            (["--no-recursion", "--exclude=dir"], {"dir"}),
            (["--no-wildcards", "--exclude=a*"], {"a*"}),
            (["--exclude=a*"], {"a.o", "a*", "ab"}),
            (["--exclude=a\\*"], {"a*"}),
            (["--ignore-case", "--exclude=README"], {"README", "readme"}),
            (["--exclude=README"], {"README"}),
            # Version-control names are literal and match whole names only:
            # a walk skips what lies below them, a listing shows it.
            (["--exclude-vcs"], {"src/.git", "src/{arch}"}),
            (["--exclude-backups"], {"f~", ".#lock", "#save#"}),
        ]
        for args, gone in cases:
            with self.subTest(args=args):
                r = self.list(data, *args)
                self.assertRun(r, 0, err="")
                listed = set(line.rstrip("/") for line in r.stdout.splitlines())
                self.assertEqual(listed, everything - gone)

    def test_exclude_vcs_skips_the_walk_when_creating(self):
        self.tree({"src": {".git": {"config": "x"}, "main.c": "int", "{arch}": "y"}})
        r = self.run_pelk("-c", "-f", "out.pelk", "--exclude-vcs", "src")
        skip_unless_built(self, r)
        self.assertRun(r, 0, err="")
        r = self.run_pelk("-t", "-f", "out.pelk")
        self.assertRun(r, 0, out="src/\nsrc/main.c\n", err="")

    def test_exclusion_files(self):
        data = members("a", "b", "c d", "e", "f")
        self.write("pats", "b  \n\n   \nc d\t\n  \ne")
        self.assertRun(self.list(data, "-X", "pats"), 0, out="a\nf\n", err="")
        self.assertRun(self.list(data, "-X", "-", stdin="f\n\nb \n"), 0, out="a\nc d\ne\n", err="")

    def test_unreadable_exclusion_file_is_fatal(self):
        data = members("a")
        r = self.list(data, "-X", "missing")
        self.assertRun(r, 2, out="", err=msg("missing: No such file or directory")
                       + msg("Error is not recoverable: exiting now"))
        # Quoting a name that is not valid in the locale keeps the error number.
        r = self.list(data, "-X", b"no\xfffile".decode("utf-8", "surrogateescape"), env={"LC_ALL": "C.UTF-8"})
        self.assertRun(r, 2, out="", err=msg("no\\377file: No such file or directory")
                       + msg("Error is not recoverable: exiting now"))
        os.mkdir(self.path("pdir"))
        r = self.list(data, "-X", "pdir")
        self.assertRun(r, 2, out="", err=msg("pdir: Is a directory")
                       + msg("Error is not recoverable: exiting now"))


if __name__ == "__main__":
    unittest.main()
