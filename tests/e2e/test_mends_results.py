"""Wrong results and hostile sizes: sparse regions that end inside a block,
sizes near the largest offset, the listing of global extended headers, the
header character set, appending in posix to an ustar archive, messages that
name their cause, and compressed archives found by their magic and
suffix."""

import os
import re
import resource
import shutil
import signal
import subprocess
import unittest

from pelktest import (BLOCK, PELK, PelkTestCase, archive, base256, data_blocks, diag, eot, header,
                      is_root, member, octal, pax_header, pax_record)
from test_sparse import entries, patch

FAILED = "Exiting with failure status due to previous errors"
OFF_MAX = (1 << 63) - 1


# Where each old-style layout keeps its header entries and real size.
LAYOUTS = {"kuv": ("kuv", 386, 483), "oldkuv": ("oldkuv", 386, 483), "star": ("ustar", 356, 452)}


def sparse_padded(name, size, regions, layout="kuv", numbytes=None):
    """A kuv, oldkuv or star 'S' member, its entries (at most four) in the
    header, whose regions each start their data on a block of their own;
    the size field holds the sum of the region sizes.  numbytes, when
    given, is the raw numbytes field of every entry: the real size is then
    written in base-256, the size field says 512 and no data follows."""
    fmt, at_entries, at_realsize = LAYOUTS[layout]
    data = b"".join(data_blocks(bytes([65 + i]) * n) for i, (_o, n) in enumerate(regions))
    stored = sum(n for _o, n in regions) if numbytes is None else 512
    block = header(name=name, typeflag="S", size=stored, fmt=fmt, mode=0o100644 if fmt == "oldkuv" else 0o644)
    if layout == "star":
        times = b"%011o " % 1700000000
        block = patch(block, 476, times + times)
    if numbytes is None:
        table = entries(regions)
    else:
        table = b"".join(octal(o, 12) + numbytes for o, _n in regions)
    block = patch(block, at_entries, table.ljust(96, b"\0"))
    block = patch(block, at_realsize, octal(size, 12) if numbytes is None else base256(size, 12))
    return block + (data if numbytes is None else b"")


def sparse_contents(size, regions):
    out = bytearray(size)
    for i, (off, n) in enumerate(regions):
        out[off:off + n] = bytes([65 + i]) * n
    return bytes(out)


class MendsCase(PelkTestCase):
    def read(self, *names):
        with open(self.path(*names), "rb") as f:
            return f.read()


class SparseRegionsInsideBlocks(MendsCase):
    """Regions of 1024, 3000 and 100 bytes: the second ends inside a block,
    whose rest is padding before the third region's data."""

    REGIONS = [(0, 1024), (4096, 3000), (8192, 100)]
    SIZE = 10000

    def test_extract_compare_and_delete_around(self):
        want = sparse_contents(self.SIZE, self.REGIONS)
        for encoding in LAYOUTS:
            fmt = LAYOUTS[encoding][0]
            with self.subTest(encoding=encoding):
                s = sparse_padded("sp", self.SIZE, self.REGIONS, layout=encoding)
                a, b = member("a", "A" * 10, fmt=fmt), member("b", "B" * 700, fmt=fmt)
                self.write("s.pelk", archive(a, s, b, eot()))
                out = self.path("out-" + encoding)
                os.mkdir(out)
                self.assertRun(self.run_pelk("-xf", self.path("s.pelk"), "-C", out), 0, out="", err="")
                with open(os.path.join(out, "sp"), "rb") as f:
                    self.assertEqual(f.read(), want)
                with open(os.path.join(out, "b"), "rb") as f:
                    self.assertEqual(f.read(), b"B" * 700)
                self.assertRun(self.run_pelk("-xOf", "s.pelk", "sp"), 0, out=want, err="")
                self.assertRun(self.run_pelk("-df", self.path("s.pelk"), cwd=out), 0, out="", err="")
                self.assertRun(self.run_pelk("--delete", "-f", "s.pelk", "a"), 0, out="", err="")
                self.assertEqual(self.read("s.pelk"), archive(s, b, eot()))
                self.assertRun(self.run_pelk("-xOf", "s.pelk", "sp"), 0, out=want, err="")


class HostileSizes(MendsCase):
    def test_delete_of_a_size_near_the_largest_offset(self):
        """The member claims more than any archive holds: deleting it, or
        one after it, meets the end of the archive."""
        for size in (OFF_MAX, OFF_MAX - 511, OFF_MAX - 510):
            for form in ("pax", "base-256"):
                with self.subTest(size=size, form=form):
                    if form == "pax":
                        big = pax_header([("size", str(size))]) + header("big", size=0, fmt="posix")
                    else:
                        big = header("big", size=base256(size, 12), fmt="kuv")
                    for name in ("big", "a"):
                        self.write("d.pelk", archive(member("a", "a", fmt="posix"), big + b"x" * BLOCK * 3,
                                                     eot()))
                        r = self.run_pelk("--delete", "-f", "d.pelk", name)
                        self.assertRun(r, 2, out="", err=diag("Unexpected EOF in archive", FAILED))

    def test_sparse_regions_near_the_largest_offset_are_refused(self):
        """Every way in through the map check: listing, extracting,
        comparing and appending."""
        members = {
            "kuv 2^62": sparse_padded("sp", OFF_MAX, [(0, 1)], numbytes=base256(1 << 62, 12)),
            "kuv 2^63-1": sparse_padded("sp", OFF_MAX, [(0, 1)], numbytes=base256(OFF_MAX, 12)),
            "star 2^63-1": sparse_padded("sp", OFF_MAX, [(0, 1)], layout="star",
                                         numbytes=base256(OFF_MAX, 12)),
            "pax 0.0": pax_header([("KUV.sparse.size", str(OFF_MAX)), ("KUV.sparse.numblocks", "1"),
                                   ("KUV.sparse.offset", "0"), ("KUV.sparse.numbytes", str(OFF_MAX))])
            + member("sp", b"x" * BLOCK, fmt="posix"),
            "pax 1.0": pax_header([("KUV.sparse.major", "1"), ("KUV.sparse.minor", "0"),
                                   ("KUV.sparse.name", "sp"), ("KUV.sparse.realsize", str(OFF_MAX))])
            + member("KUVSparseFile.1/sp", data_blocks(b"1\n0\n%d\n" % OFF_MAX) + b"x" * BLOCK, fmt="posix"),
        }
        self.write("new", "n")
        for label, part in members.items():
            fmt = {"pax": "posix", "kuv": "kuv", "star": "ustar"}[label.split()[0]]
            for op in (["-tf"], ["-xf"], ["-df"], ["-rf", "x.pelk", "new"]):
                with self.subTest(member=label, op=op[0]):
                    self.write("x.pelk", archive(part, member("after", "z", fmt=fmt), eot()))
                    args = op if len(op) > 1 else op + ["x.pelk"]
                    r = self.run_pelk(*args, "-C", self.dir) if op[0] in ("-xf", "-df") else self.run_pelk(*args)
                    self.assertEqual(r.status, 2, r)
                    self.assertIn(diag("sp: invalid sparse archive member"), r.stderr)
                    self.assertNotIn("runtime error", r.stderr)


class GlobalHeaderListing(MendsCase):
    def test_listing_shows_what_extraction_applies(self):
        """Ids and times of a global extended header reach the members after
        it, whatever their own format; the member's own records win."""
        g = pax_header([("uid", "1234"), ("gid", "5678"), ("mtime", "1600000000")], typeflag="g",
                       name="GlobalHead.1.1")
        own = pax_header([("uid", "42")])
        for fmt in ("posix", "kuv"):
            with self.subTest(fmt=fmt):
                self.write("g.pelk", archive(g, member("f", "data", fmt=fmt, uname="", gname=""),
                                             own + member("h", "x", fmt="posix", uname="", gname=""), eot()))
                r = self.run_pelk("-tvf", "g.pelk")
                self.assertRun(r, 0, err="", out="-rw-r--r-- 1234/5678         4 2020-09-13 12:26 f\n"
                                                  "-rw-r--r-- 42/5678           1 2020-09-13 12:26 h\n")
                out = self.path("out-" + fmt)
                os.mkdir(out)
                self.assertRun(self.run_pelk("-xf", "g.pelk", "-C", out), 0, out="", err="")
                for name, uid in (("f", 1234), ("h", 42)):
                    st = os.lstat(os.path.join(out, name))
                    self.assertEqual((st.st_uid, st.st_gid, st.st_mtime), (uid, 5678, 1600000000))


class HeaderCharset(MendsCase):
    def test_names_that_are_not_utf8_are_marked_binary(self):
        """A name or link target that is not valid UTF-8 makes its extended
        header say hdrcharset=BINARY, once, before the name; the archive
        reads back to the same bytes, and a UTF-8 name needs no mark."""
        latin = b"caf\xe9"
        os.mkdir(self.path("src"))
        with open(os.path.join(self.path("src").encode(), latin), "wb") as f:
            f.write(b"x")
        target = b"t" * 120 + latin
        os.symlink(target, os.path.join(self.path("src").encode(), b"link"))
        os.symlink("t" * 120, self.path("src", "long"))
        self.write("src/caf\u00e9-utf8", "u")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-H", "posix", "-C", "src", ".",
                                     env={"LC_ALL": "C"}), 0, out="", err="")
        data = self.read("a.pelk")
        self.assertEqual(data.count(b" hdrcharset=BINARY\n"), 2)
        binary = pax_record("hdrcharset", "BINARY")
        self.assertIn(binary + pax_record("path", b"./" + latin), data)
        self.assertIn(binary + pax_record("linkpath", target), data)
        out = self.path("out")
        os.mkdir(out)
        self.assertRun(self.run_pelk("-xf", "a.pelk", "-C", out), 0, out="", err="")
        self.assertEqual(sorted(os.listdir(out.encode())),
                         sorted([latin, b"link", b"long", "caf\u00e9-utf8".encode()]))
        self.assertEqual(os.readlink(os.path.join(out.encode(), b"link")), target)

    def test_hdrcharset_is_accepted(self):
        """Read in a header of its own or with the names it describes, in
        either order, it is no unknown keyword and the names stay bytes."""
        for records in ([("hdrcharset", "BINARY"), ("path", b"n\xe9")],
                        [("path", b"n\xe9"), ("hdrcharset", "BINARY")],
                        [("hdrcharset", "ISO-IR 10646 2000 UTF-8"), ("path", "n\u00e9")]):
            with self.subTest(records=records):
                self.write("h.pelk", archive(pax_header(records) + member("stand-in", "z", fmt="posix"), eot()))
                want = records[0][1] if records[0][0] == "path" else records[1][1]
                want = want if isinstance(want, bytes) else want.encode()
                r = self.run_pelk("-tf", "h.pelk", "--quoting-style=literal", env={"LC_ALL": "C"})
                self.assertRun(r, 0, out=want + b"\n", err="")


class AppendPosixToUstar(MendsCase):
    LONG = "d" * 60 + "/" + "n" * 120

    def setUp(self):
        super().setUp()
        self.write("first", "1")
        self.write(self.LONG, "long")
        self.write("caf\u00e9", "utf8")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-H", "ustar", "first"), 0, out="", err="")

    def test_explicit_posix_extends_an_ustar_archive(self):
        for option in (["-H", "posix"], ["--format=posix"], ["--posix"]):
            with self.subTest(option=option):
                self.assertRun(self.run_pelk("-cf", "a.pelk", "-H", "ustar", "first"), 0, out="", err="")
                r = self.run_pelk(*option, "-rf", "a.pelk", self.LONG, "caf\u00e9", env={"LC_ALL": "C.UTF-8"})
                self.assertRun(r, 0, out="", err="")
                data = self.read("a.pelk")
                self.assertIn(pax_record("path", self.LONG), data)
                self.assertIn(pax_record("path", "caf\u00e9"), data)
                r = self.run_pelk("-tf", "a.pelk", env={"LC_ALL": "C.UTF-8"})
                self.assertRun(r, 0, out="first\n%s\ncaf\u00e9\n" % self.LONG, err="")

    def test_without_a_format_the_last_member_decides(self):
        r = self.run_pelk("-rf", "a.pelk", self.LONG)
        self.assertRun(r, 2, out="", err=diag("%s: file name is too long (cannot be split); not dumped" % self.LONG,
                                              FAILED))


class CompressedBySuffixAndMagic(MendsCase):
    def test_every_lzma_header_is_recognised(self):
        """Whatever the preset, the literal and position bits and the
        dictionary size, the archive reads back without --lzma."""
        if not shutil.which("lzma"):
            self.skipTest("lzma not installed")
        self.write("dir/f", "data\n" * 100)
        self.assertRun(self.run_pelk("-caf", "x.pelk.lzma", "dir"), 0, out="", err="")
        self.assertRun(self.run_pelk("-tf", "x.pelk.lzma"), 0, out="dir/\ndir/f\n", err="")
        self.assertRun(self.run_pelk("-cf", "plain.pelk", "dir"), 0, out="", err="")
        for options in (["-0"], ["-9e"], ["--lzma1=preset=6,lc=1,lp=3,pb=0,dict=100000"],
                        ["--lzma1=lc=4,lp=0,pb=4,dict=4KiB"], ["--lzma1=lc=0,lp=4,pb=2,dict=1536MiB"]):
            with self.subTest(options=options):
                with open(self.path("plain.pelk"), "rb") as src, open(self.path("y.lzma"), "wb") as dst:
                    subprocess.run(["lzma", "-c"] + options, stdin=src, stdout=dst, check=True)
                self.assertRun(self.run_pelk("-tf", "y.lzma"), 0, out="dir/\ndir/f\n", err="")

    def test_txz_is_xz(self):
        self.write("f", "x")
        self.assertRun(self.run_pelk("-caf", "x.txz", "f"), 0, out="", err="")
        self.assertEqual(self.read("x.txz")[:6], b"\xfd7zXZ\0")
        self.assertRun(self.run_pelk("-tf", "x.txz"), 0, out="f\n", err="")


def limited_file_size(limit):
    """For preexec_fn: files may grow to limit bytes, and passing it fails
    the write with EFBIG instead of sending SIGXFSZ."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class MessagesNameTheCause(MendsCase):
    def test_short_write_gives_the_system_error(self):
        """A write cut short says why (here the file-size limit), for plain
        and sparse members alike."""
        self.write("big", "b" * 300000)
        os.truncate(self.path("big"), 2 * 1024 * 1024)
        self.assertRun(self.run_pelk("-cf", "a.pelk", "big"), 0, out="", err="")
        self.assertRun(self.run_pelk("-cf", "s.pelk", "-S", "--format=kuv", "big"), 0, out="", err="")
        for name in ("a.pelk", "s.pelk"):
            with self.subTest(archive=name):
                out = self.path("out-" + name)
                os.mkdir(out)
                proc = subprocess.run([PELK, "-xf", self.path(name), "-C", out], stdin=subprocess.DEVNULL,
                                      capture_output=True, preexec_fn=limited_file_size(100000),
                                      env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
                self.assertEqual(proc.returncode, 2, proc)
                self.assertRegex(proc.stderr.decode(),
                                 r"^%s: big: Wrote only \d+ of \d+ bytes: File too large\n%s: %s\n$"
                                 % (re.escape(PELK), re.escape(PELK), FAILED))
        with self.subTest(archive="written"):
            proc = subprocess.run([PELK, "-cf", "c.pelk", "big"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  capture_output=True, preexec_fn=limited_file_size(100000),
                                  env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
            self.assertEqual(proc.returncode, 2, proc)
            self.assertRegex(proc.stderr.decode(),
                             r"^%s: c.pelk: Wrote only \d+ of \d+ bytes: File too large\n%s: %s\n$"
                             % (re.escape(PELK), re.escape(PELK), "Error is not recoverable: exiting now"))

    def test_an_old_file_that_cannot_be_removed_gives_the_reason(self):
        self.write("f", "new")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"), 0, out="", err="")
        cannot_open = diag("f: Cannot open: %s", FAILED)
        # A file of another user in a sticky directory.
        os.mkdir(self.path("sticky"))
        os.chmod(self.path("sticky"), 0o1777)
        self.write("sticky/f", "old")
        if is_root():
            r = self.run_pelk("-xf", self.path("a.pelk"), "-C", self.path("sticky"), as_user=True)
            self.assertRun(r, 2, out="", err=cannot_open % "Operation not permitted")
            self.assertEqual(self.read("sticky", "f"), b"old")
        # A read-only file system.
        if not is_root() or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a read-only mount")
        script = ('mkdir ro && mount -t tmpfs tmpfs ro && echo old > ro/f && mount -o remount,ro ro && '
                  'exec "$0" -xf a.pelk -C ro')
        proc = subprocess.run(["unshare", "-m", "sh", "-c", script, PELK], cwd=self.dir, capture_output=True,
                              stdin=subprocess.DEVNULL, env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
        self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr.decode()),
                         (2, "", cannot_open % "Read-only file system"))


if __name__ == "__main__":
    unittest.main()
