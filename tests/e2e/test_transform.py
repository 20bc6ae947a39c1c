"""Member names rewritten by --transform when creating, listing and
extracting, and the usage errors of bad expressions."""

import os
import unittest

from pelktest import PELK, PelkTestCase, archive, eot, header, member

HINT = ("Try `%s --help' or `%s --usage' for more information.\n" % (PELK, PELK))


def lines(*names):
    return "".join(n + "\n" for n in names)


class CreateTest(PelkTestCase):
    def test_create_stores_transformed_names_and_link_targets(self):
        self.tree({"d": {"aaa": "hi", "lnk": ("symlink", "aaa")}})
        os.link(self.path("d", "aaa"), self.path("d", "hard"))
        self.assertRun(self.run_pelk("-cf", "a.ar", "--transform", "s,^,pre/,",
                                     "--xform", "s/a/b/2g", "d"))
        res = self.run_pelk("-tvf", "a.ar")
        self.assertRun(res)
        listed = {line.split()[5]: line.split()[6:] for line in res.stdout.splitlines()}
        self.assertEqual(sorted(listed), ["pre/d/", "pre/d/abb", "pre/d/hard", "pre/d/lnk"])
        # The symbolic-link target and the hard-link target are rewritten too.
        self.assertEqual(listed["pre/d/lnk"], ["->", "pre/abb"])
        link = [n for n, rest in listed.items() if rest[:2] == ["link", "to"]]
        self.assertEqual(len(link), 1)
        self.assertIn(listed[link[0]][2], ("pre/d/abb", "pre/d/hard"))

    def test_scope_flags_keep_link_targets(self):
        self.tree({"d": {"f": "x", "l": ("symlink", "f")}})
        self.assertRun(self.run_pelk("-cf", "a.ar", "--transform", "flags=r;s/f/g/", "d"))
        res = self.run_pelk("-tvf", "a.ar", "d/l")
        self.assertRun(res)
        self.assertTrue(res.stdout.rstrip("\n").endswith("d/l -> f"), res)
        self.assertRun(self.run_pelk("-tf", "a.ar"), out=lines("d/", "d/g", "d/l"))


class ReadTest(PelkTestCase):
    def make_archive(self):
        data = archive(member("dir/file.txt", data="one"),
                       header("dir/sym", typeflag="2", linkname="file.txt"),
                       eot())
        self.write("a.ar", data)

    def test_listing_shows_stored_names_unless_asked(self):
        self.make_archive()
        expr = "s/\\(.*\\)\\.txt$/\\U\\1\\E.doc/;s/dir/top/"
        self.assertRun(self.run_pelk("-tf", "a.ar", "--transform", expr),
                       out=lines("dir/file.txt", "dir/sym"), err="")
        for opt in ("--show-transformed-names", "--show-stored-names"):
            with self.subTest(opt=opt):
                self.assertRun(self.run_pelk("-tf", "a.ar", "--transform", expr, opt),
                               out=lines("DIR/FILE.doc", "top/sym"), err="")

    def test_extract_uses_transformed_names(self):
        self.make_archive()
        os.mkdir(self.path("out"))
        self.assertRun(self.run_pelk("-xf", "../a.ar", "--transform", "s,^dir/,new/,",
                                     "--transform", "s/file/data/", cwd=self.path("out")),
                       err="")
        with open(self.path("out", "new", "data.txt")) as f:
            self.assertEqual(f.read(), "one")
        # The symbolic link's target is rewritten as well.
        self.assertEqual(os.readlink(self.path("out", "new", "sym")), "data.txt")
        self.assertFalse(os.path.exists(self.path("out", "dir")))


class InvalidExpressionTest(PelkTestCase):
    def test_bad_expressions(self):
        self.write("a.ar", archive(member("f", data="x"), eot()))
        cases = [
            ("s/a/b", "Invalid transform expression"),
            ("y/a/b/", "Invalid transform expression"),
            ("s/a/\\1/", "Invalid transform replacement: back reference out of range"),
            ("s/a/b/gq", "Unknown flag in transform expression: q"),
            ("flags=rz;s/a/b/", "Unknown transform flag: z"),
        ]
        for expr, message in cases:
            with self.subTest(expr=expr):
                self.assertRun(self.run_pelk("-tf", "a.ar", "--transform", expr), status=2,
                               out="", err="%s: %s\n%s" % (PELK, message, HINT))

    def test_bad_regular_expression(self):
        res = self.run_pelk("-tf", "a.ar", "--transform", "s/a\\(/b/")
        self.assertRun(res, status=2, out="")
        first, rest = res.stderr.split("\n", 1)
        self.assertTrue(first.startswith("%s: Invalid transform expression: " % PELK), res)
        self.assertGreater(len(first), len("%s: Invalid transform expression: " % PELK))
        self.assertEqual(rest, HINT)


if __name__ == "__main__":
    unittest.main()
