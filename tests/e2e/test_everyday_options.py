"""Options users expect from an archiver: --one-top-level, lz4, and the JSON
listing of --list-format=json."""

import json
import os
import shutil
import stat
import subprocess
import unittest

import pelktest
from pelktest import PelkTestCase, archive, diag, eot, is_root, member

LZ4_MAGIC = b"\x04\x22\x4d\x18"


def need(program):
    return unittest.skipUnless(shutil.which(program), program + " not installed")


def objects(result):
    """The JSON lines of a listing, each line one object."""
    return [json.loads(line) for line in result.stdout.splitlines()]


def files_under(top):
    found = []
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            found.append(os.path.relpath(os.path.join(root, n), top))
    return sorted(found)


# ---------------------------------------------------------------------------
# --one-top-level


class OneTopLevel(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"src": {"a": "alpha\n", "sub": {"b": "b\n"}}})

    def extract(self, name, *opts, cwd="out", status=0):
        os.makedirs(self.path(cwd), exist_ok=True)
        r = self.run_pelk("-xf", os.path.abspath(self.path(name)), *opts, cwd=self.path(cwd))
        self.assertEqual(r.status, status, r)
        return r

    def test_default_is_the_archive_name_without_its_suffixes(self):
        cases = [("pkg-1.0.pelk", [], "pkg-1.0"), ("plain", [], "plain"), ("two.dots.pelk", [], "two.dots")]
        if shutil.which("gzip"):
            cases += [("pkg.pelk.gz", ["-z"], "pkg"), ("pkg.tgz", ["-z"], "pkg")]
        if shutil.which("lz4"):
            cases += [("x.pelk.lz4", ["--lz4"], "x"), ("x.tlz4", ["--lz4"], "x")]
        for name, compress, top in cases:
            with self.subTest(name=name):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.assertRun(self.run_pelk("-cf", name, *compress, "-C", "src", "a", "sub"), 0, err="")
                self.assertRun(self.extract(name, "--one-top-level"), 0, err="")
                self.assertEqual(files_under(self.path("out")),
                                 [top, top + "/a", top + "/sub", top + "/sub/b"])

    def test_members_already_under_it_and_unsafe_names(self):
        data = archive(member("pkg/in", "i"), member("out", "o"), member("../evil", "e"), member("/abs", "a"),
                       member("x/../../y", "y"), member("pkg", typeflag="5", mode=0o755),
                       member("hard", typeflag="1", linkname="out"), eot())
        self.write("u.pelk", data)
        r = self.extract("u.pelk", "--one-top-level=pkg")
        self.assertEqual(r.stderr, diag("Removing leading `../' from member names",
                                        "Removing leading `/' from member names",
                                        "Removing leading `x/../../' from member names"))
        self.assertEqual(files_under(self.path("out")),
                         ["pkg", "pkg/abs", "pkg/evil", "pkg/hard", "pkg/in", "pkg/out", "pkg/y"])
        self.assertEqual(os.stat(self.path("out", "pkg", "hard")).st_ino,
                         os.stat(self.path("out", "pkg", "out")).st_ino)

    def test_with_strip_components_and_compare(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "src"), 0, err="")
        self.assertRun(self.extract("a.pelk", "--one-top-level=t/u", "--strip-components=1"), 0, err="")
        self.assertEqual(files_under(self.path("out", "t")), ["u", "u/a", "u/sub", "u/sub/b"])
        # Comparing looks where extracting put the files.
        self.assertRun(self.extract("a.pelk", "--one-top-level"), 0, err="")
        self.assertRun(self.run_pelk("-df", "../a.pelk", "--one-top-level", cwd=self.path("out")), 0, out="",
                       err="")
        changed = self.path("out", "a", "src", "a")
        st = os.stat(changed)
        with open(changed, "w") as f:
            f.write("changed\n")
        # Its time kept, so that only the size differs whatever the clock did.
        os.utime(changed, ns=(st.st_atime_ns, st.st_mtime_ns))
        r = self.run_pelk("-df", "../a.pelk", "--one-top-level", cwd=self.path("out"))
        self.assertRun(r, 1, out="a/src/a: Size differs\n", err="")

    def test_refused_directories(self):
        self.assertRun(self.run_pelk("-cf", "a.pelk", "src"), 0, err="")
        for opts, stdin, message in [
                (["--one-top-level", "-f", "-"], b"", "Cannot deduce top-level directory name from standard "
                                                      "input; give it as --one-top-level=DIR"),
                (["--one-top-level=../up", "-f", "a.pelk"], None,
                 "../up: The top-level directory must be a relative name without `..'"),
                (["--one-top-level=a/../b", "-f", "a.pelk"], None,
                 "a/../b: The top-level directory must be a relative name without `..'"),
                (["--one-top-level=/tmp/x", "-f", "a.pelk"], None,
                 "/tmp/x: The top-level directory must be a relative name without `..'")]:
            with self.subTest(opts=opts):
                r = self.run_pelk("-x", *opts, stdin=stdin)
                self.assertEqual(r.status, 2, r)
                self.assertTrue(r.stderr.startswith(diag(message)), r)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.pelk", "src"])


# ---------------------------------------------------------------------------
# lz4


@need("lz4")
class Lz4(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.tree({"d": {"a": "alpha\n", "b": "b" * 30000}})

    def assertRoundTrip(self, name, *read_opts):
        r = self.run_pelk("-tf", name, *read_opts)
        self.assertRun(r, 0, out="d/\nd/a\nd/b\n", err="")
        shutil.rmtree(self.path("x"), ignore_errors=True)
        os.makedirs(self.path("x"))
        self.assertRun(self.run_pelk("-xf", "../" + name, *read_opts, cwd=self.path("x")), 0, err="")
        with open(self.path("x", "d", "b")) as f:
            self.assertEqual(f.read(), "b" * 30000)

    def test_option_and_suffixes(self):
        for name, opts in [("a.pelk", ["--lz4"]), ("a.lz4", ["-a"]), ("a.tlz4", ["-a"]),
                           ("p.pelk", ["--lz4", "-b", "1"])]:
            with self.subTest(name=name, opts=opts):
                self.assertRun(self.run_pelk("-cf", name, "--sort=name", *opts, "d"), 0, err="")
                with open(self.path(name), "rb") as f:
                    data = f.read()
                self.assertEqual(data[:4], LZ4_MAGIC)
                # The program itself reads the whole file.
                plain = subprocess.run(["lz4", "-dc"], input=data, capture_output=True)
                self.assertEqual(plain.returncode, 0, plain.stderr)
                # Reading finds lz4 by its magic.
                self.assertRoundTrip(name)

    def test_through_a_pipe_the_padding_is_a_frame_to_skip(self):
        # Not a regular file: whole records, the last padded.
        r = self.run_pelk("-cf", "/dev/stdout", "--sort=name", "--lz4", "d")
        self.assertRun(r, 0, err="")
        self.assertEqual(r.out[:4], LZ4_MAGIC)
        self.assertEqual(len(r.out) % (20 * 512), 0)
        plain = subprocess.run(["lz4", "-dc"], input=r.out, capture_output=True)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertRun(self.run_pelk("-tf", "-", "--lz4", stdin=r.out), 0, out="d/\nd/a\nd/b\n", err="")

    def test_help_and_manual_list_it(self):
        r = self.run_pelk("--help")
        self.assertRegex(r.stdout, r"--lz4\s+filter the archive through lz4")
        docdir = os.environ.get("PELK_DOCDIR", "")
        if not os.path.isfile(os.path.join(docdir, "pelk.1")):
            self.skipTest("PELK_DOCDIR does not name the generated pages")
        with open(os.path.join(docdir, "pelk.1")) as f:
            page = f.read()
        self.assertIn("\\-\\-lz4", page)
        self.assertIn("\\-\\-list\\-format", page)


class AutoCompressWarning(PelkTestCase):
    def test_unknown_suffix_warns_once_and_stores_plainly(self):
        self.tree({"d": {"a": "alpha\n"}})
        r = self.run_pelk("-caf", "a.pelk.foo", "d", "-v")
        self.assertRun(r, 0, out="d/\nd/a\n",
                       err=diag("a.pelk.foo: no compression program is known for this suffix; "
                                "the archive is not compressed"))
        self.assertRun(self.run_pelk("-tf", "a.pelk.foo"), 0, out="d/\nd/a\n", err="")
        # The archive's own suffix is no slip.
        self.assertRun(self.run_pelk("-caf", "a.pelk", "d"), 0, err="")


# ---------------------------------------------------------------------------
# --list-format=json


class JsonListing(PelkTestCase):
    def listed(self, name, *opts):
        r = self.run_pelk("-tf", name, "--list-format=json", *opts)
        self.assertRun(r, 0, err="")
        return {m["name"]: m for m in objects(r)}

    def test_every_member_type(self):
        self.tree({"d": {"f": "hello\n", "sub": {}, "sl": ("symlink", "f"), "hl": ("link", "f"),
                         "fifo": ("fifo",), "sp": ("sparse", 3 * 1024 * 1024, [(1024 * 1024, b"x" * 4096)])}})
        os.chmod(self.path("d", "f"), 0o640)
        os.utime(self.path("d", "f"), ns=(1700000000123456789, 1700000000123456789))
        names = ["d/f", "d/fifo", "d/hl", "d/sl", "d/sp", "d/sub"]
        if is_root():
            os.mknod(self.path("d", "cdev"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(self.path("d", "bdev"), 0o600 | stat.S_IFBLK, os.makedev(7, 200))
            names += ["d/bdev", "d/cdev"]
        for fmt in ("kuv", "posix"):
            with self.subTest(format=fmt):
                self.assertRun(self.run_pelk("-cSf", "a.pelk", "--format=" + fmt, "--sort=name",
                                             "--no-recursion", *sorted(names + ["d"])), 0, err="")
                m = self.listed("a.pelk")
                self.assertEqual(sorted(m), sorted([n + "/" if n == "d/sub" else n for n in names] + ["d/"]))
                f = m["d/f"]
                self.assertEqual(f, dict(f, type="file", mode=0o640, uid=os.getuid(), gid=os.getgid(), size=6,
                                         mtime_sec=1700000000,
                                         mtime_nsec=123456789 if fmt == "posix" else 0))
                self.assertIsInstance(f["uname"], str)
                self.assertNotIn("link_target", f)
                if fmt == "posix":
                    self.assertAlmostEqual(f["mtime"], 1700000000.123456789)
                self.assertEqual(m["d/"]["type"], "directory")
                self.assertEqual((m["d/sl"]["type"], m["d/sl"]["link_target"]), ("symlink", "f"))
                self.assertEqual((m["d/hl"]["type"], m["d/hl"]["link_target"]), ("hardlink", "d/f"))
                self.assertEqual(m["d/fifo"]["type"], "fifo")
                sp = m["d/sp"]
                # The posix member holds its map in a block of data before the data.
                stored = 4096 + (512 if fmt == "posix" else 0)
                self.assertEqual((sp["type"], sp["size"], sp["real_size"]), ("file", stored, 3 * 1024 * 1024))
                self.assertNotIn("real_size", f)
                if is_root():
                    self.assertEqual({k: m["d/cdev"][k] for k in ("type", "devmajor", "devminor")},
                                     {"type": "character-device", "devmajor": 1, "devminor": 3})
                    self.assertEqual({k: m["d/bdev"][k] for k in ("type", "devmajor", "devminor")},
                                     {"type": "block-device", "devmajor": 7, "devminor": 200})
                self.assertNotIn("volume", f)

    def test_time_before_the_epoch_with_a_fraction(self):
        self.write("neg", "")
        os.utime(self.path("neg"), ns=(-1500000000, -1500000000))
        self.assertRun(self.run_pelk("-cf", "a.pelk", "--format=posix", "neg"), 0, err="")
        r = self.run_pelk("-tf", "a.pelk", "--list-format=json")
        self.assertIn('"mtime":-1.5,"mtime_sec":-2,"mtime_nsec":500000000', r.stdout)

    def test_volume_of_each_member_of_a_multi_volume_archive(self):
        self.write("big", os.urandom(20000))
        self.write("small", "s")
        self.assertRun(self.run_pelk("-cM", "-L", "20", "-f", "v1.pelk", "-f", "v2.pelk", "big", "small"), 0,
                       err="")
        m = self.listed("v1.pelk", "-M", "-f", "v2.pelk")
        self.assertEqual({n: o["volume"] for n, o in m.items()}, {"big": 1, "small": 2})
        self.assertEqual(m["big"]["size"], 20000)

    def test_names_that_are_not_utf8_and_other_listing_options(self):
        odd = b"n\xff\xc3\xa9 \"q\"\\\n"
        os.makedirs(self.path("d"))
        with open(os.path.join(os.fsencode(self.path("d")), odd), "wb") as f:
            f.write(b"x")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-V", "the label", "d"), 0, err="")
        r = self.run_pelk("-tvf", "a.pelk", "--list-format=json", "-R",
                          "--transform=s/^d/e/", "--show-transformed-names")
        self.assertRun(r, 0, err="")
        lines = objects(r)
        self.assertEqual([(o["type"], o["block"]) for o in lines],
                         [("volume-label", 0), ("directory", 1), ("file", 2)])
        self.assertEqual(lines[0]["name"], "the label")
        self.assertEqual(lines[1]["name"], "e")
        self.assertIn("\\udcff", r.stdout)
        self.assertEqual(lines[2]["name"].encode("utf-8", "surrogateescape"), b"e/" + odd)
        # Creating and extracting with -v list the same way.
        r = self.run_pelk("-cvf", "b.pelk", "--list-format=json", "d")
        self.assertRun(r, 0, err="")
        self.assertEqual([o["name"].encode("utf-8", "surrogateescape") for o in objects(r)], [b"d/", b"d/" + odd])
        os.makedirs(self.path("x"))
        r = self.run_pelk("-xvvf", "../b.pelk", "--list-format=json", cwd=self.path("x"))
        self.assertRun(r, 0, err="")
        self.assertEqual([o["type"] for o in objects(r)], ["directory", "file"])


if __name__ == "__main__":
    unittest.main()
