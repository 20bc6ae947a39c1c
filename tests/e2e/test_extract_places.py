"""Extracted files land where their names lead at the time each is made:
after a change of directory between names, over files that are already
there, and after a directory on the way was replaced."""

import os
import unittest

from pelktest import PelkTestCase, archive, eot, member


def tree_of(root):
    """Every file under root with its contents, and every directory."""
    out = {}
    for here, dirs, files in os.walk(root):
        rel = os.path.relpath(here, root)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d)) + "/"] = None
        for f in files:
            path = os.path.join(here, f)
            with open(path, "rb") as fh:
                out[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return out


class ExtractPlacesCase(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("ar.pk", archive(*[member("d/%s" % n, n * 3) for n in "abc"],
                                    member("d/e/f", "fff"), member("d/g", "ggg"), eot()))

    def test_names_after_a_change_of_directory(self):
        """Members of one directory go where the -C before their name says."""
        for second in ("../two", os.path.join(self.dir, "two")):
            with self.subTest(second=second):
                for d in ("one", "two"):
                    os.makedirs(self.path(d), exist_ok=True)
                self.assertRun(self.run_pelk("-xf", "ar.pk", "-C", "one", "d/a", "d/c", "-C", second, "d/b", "d/g"))
                self.assertEqual(tree_of(self.path("one")), {"d/": None, "d/a": b"aaa", "d/c": b"ccc"})
                self.assertEqual(tree_of(self.path("two")), {"d/": None, "d/b": b"bbb", "d/g": b"ggg"})
                for d in ("one", "two"):
                    for name in os.listdir(self.path(d, "d")):
                        os.unlink(self.path(d, "d", name))

    def test_over_existing_files_and_a_replaced_directory(self):
        """Existing files are replaced in place; a directory that a later
        member replaces by a file, and that a member after that needs
        again, is made anew."""
        out = self.path("out")
        self.tree({"d": {"a": "old", "b": "old", "e": {"f": "old"}}}, under="out")
        replaced = archive(member("d/a", "aaa"), member("d/e/f", "fff"), member("d/e", "file e"),
                           member("d/b", "bbb"), eot())
        self.write("re.pk", replaced)
        self.assertRun(self.run_pelk("-xf", "re.pk", "-C", out, "--recursive-unlink", "--unlink-first"))
        self.assertEqual(tree_of(out), {"d/": None, "d/a": b"aaa", "d/b": b"bbb", "d/e": b"file e"})
        back = archive(member("d/a", "a2"), member("d/e", typeflag="5", mode=0o755), member("d/e/f", "f2"),
                       member("d/b", "b2"), eot())
        self.write("back.pk", back)
        self.assertRun(self.run_pelk("-xf", "back.pk", "-C", out))
        self.assertEqual(tree_of(out), {"d/": None, "d/a": b"a2", "d/b": b"b2", "d/e/": None, "d/e/f": b"f2"})


if __name__ == "__main__":
    unittest.main()
