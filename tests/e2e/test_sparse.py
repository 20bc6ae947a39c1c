"""Sparse files: archived with -S in every format and map version, restored
with their holes, and sparse members of every encoding (crafted byte by byte)
listed, extracted, compared, skipped and deleted; hostile maps refused."""

import os
import unittest

from pelktest import (BLOCK, PelkTestCase, archive, checksum, data_blocks, diag, eot, header,
                      member, octal, pax_header)

FAILED = "Exiting with failure status due to previous errors"
KiB = 1024
MiB = 1024 * 1024

# Files as (size, [(offset, data), ...]).
LAYOUTS = {
    "hole": (MiB, []),
    "start": (2 * MiB, [(0, b"s" * 4096)]),
    "end": (3 * MiB + 100, [(3 * MiB, b"e" * 100)]),
    "both": (2 * MiB, [(0, b"a" * 4096), (MiB, b"b" * 4096)]),
    # Enough fragments for extension blocks in kuv (4 + 21 + more).
    "many": (40 * 64 * KiB, [(i * 64 * KiB, bytes([65 + i % 26]) * 700) for i in range(40)]),
    "odd": (MiB + 333, [(4096, b"o" * 5000)]),
    "tail": (5 * MiB, [(512, b"t" * 3000)]),
}


def contents(size, pieces):
    data = bytearray(size)
    for off, piece in pieces:
        data[off:off + len(piece)] = piece
    return bytes(data)


def make_sparse(path, size, pieces):
    with open(path, "wb") as f:
        f.truncate(size)
        for off, piece in pieces:
            f.seek(off)
            f.write(piece)


def patch(block, offset, raw):
    """The header block (the first of the bytes given) with raw bytes at
    offset and its checksum redone."""
    block, rest = bytearray(block[:BLOCK]), block[BLOCK:]
    block[offset:offset + len(raw)] = raw
    block[148:156] = b" " * 8
    block[148:156] = ("%06o" % checksum(block)).encode() + b"\0 "
    return bytes(block) + rest


def entries(regions):
    return b"".join(octal(off, 12) + octal(size, 12) for off, size in regions)


def regions_of(size, pieces):
    """The map the archiver writes for data pieces on 512-byte boundaries
    whose sizes are multiples of 512 except maybe the last."""
    regions = [(off, len(piece)) for off, piece in pieces]
    end = regions[-1][0] + regions[-1][1] if regions else 0
    if end < size or not regions:
        regions.append((size, 0))
    return regions


def stored_data(pieces):
    return b"".join(piece for _off, piece in pieces)


def kuv_sparse(name, size, pieces, fmt="kuv", regions=None):
    """A kuv or oldkuv 'S' member: four entries in the header, the rest in
    extension blocks of 21, then the data."""
    regions = regions_of(size, pieces) if regions is None else regions
    data = stored_data(pieces)
    head = header(name=name, typeflag="S", size=len(data), fmt=fmt,
                  mode=0o100644 if fmt == "oldkuv" else 0o644)
    block = patch(head, 386, entries(regions[:4]).ljust(96, b"\0"))
    block = patch(block, 482, bytes([len(regions) > 4]))
    block = patch(block, 483, octal(size, 12))
    rest, ext = regions[4:], b""
    while rest:
        chunk, rest = rest[:21], rest[21:]
        ext += entries(chunk).ljust(504, b"\0") + bytes([bool(rest)]) + b"\0" * 7
    return block + ext + data_blocks(data)


def star_sparse(name, size, pieces, in_header=True):
    """A star 'S' member: entries in the header (prefix area starting with
    NUL) or all in extension blocks."""
    regions = regions_of(size, pieces)
    data = stored_data(pieces)
    times = b"%011o " % 1700000000
    block = header(name=name, typeflag="S", size=len(data), fmt="ustar")
    block = patch(block, 476, times + times)
    if in_header:
        block = patch(block, 356, entries(regions[:4]).ljust(96, b"\0"))
        block = patch(block, 355, bytes([len(regions) > 4]))
        rest = regions[4:]
    else:
        rest = regions
    block = patch(block, 452, octal(size, 12))
    ext = b""
    while rest:
        chunk, rest = rest[:21], rest[21:]
        ext += entries(chunk).ljust(504, b"\0") + bytes([bool(rest)]) + b"\0" * 7
    return block + ext + data_blocks(data)


def pax_sparse(name, size, pieces, version, regions=None, extra=()):
    """A posix sparse member of map version "0.0", "0.1" or "1.0"."""
    regions = regions_of(size, pieces) if regions is None else regions
    data = stored_data(pieces)
    base = name.rsplit("/", 1)
    sub = (base[0] + "/" if len(base) == 2 else "") + "KUVSparseFile.1/" + base[-1]
    if version == "0.0":
        records = [("KUV.sparse.size", str(size)), ("KUV.sparse.numblocks", str(len(regions)))]
        for off, n in regions:
            records += [("KUV.sparse.offset", str(off)), ("KUV.sparse.numbytes", str(n))]
        return pax_header(records + list(extra)) + member(name, data, fmt="posix")
    if version == "0.1":
        records = [("KUV.sparse.size", str(size)), ("KUV.sparse.numblocks", str(len(regions))),
                   ("KUV.sparse.name", name),
                   ("KUV.sparse.map", ",".join("%d,%d" % r for r in regions))]
        return pax_header(records + list(extra)) + member(sub, data, fmt="posix")
    text = ("%d\n" % len(regions) + "".join("%d\n%d\n" % r for r in regions)).encode()
    records = [("KUV.sparse.major", "1"), ("KUV.sparse.minor", "0"), ("KUV.sparse.name", name),
               ("KUV.sparse.realsize", str(size))]
    return pax_header(records + list(extra)) + member(sub, data_blocks(text) + data, fmt="posix")


def map_text_member(name, size, text, data=b""):
    """A 1.0 member whose map text is given as it stands."""
    records = [("KUV.sparse.major", "1"), ("KUV.sparse.minor", "0"), ("KUV.sparse.name", name),
               ("KUV.sparse.realsize", str(size))]
    return pax_header(records) + member("KUVSparseFile.1/" + name, data_blocks(text) + data, fmt="posix")


class SparseCase(PelkTestCase):
    def read(self, *names):
        with open(self.path(*names), "rb") as f:
            return f.read()

    def assertSparseCopy(self, path, size, pieces):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), contents(size, pieces), path)
        st = os.stat(path)
        data = sum(len(p) for _o, p in pieces)
        # Holes stay holes: no more blocks than the data needs, rounded up
        # to file-system blocks on every side.
        self.assertLessEqual(st.st_blocks * 512, data + 8192 * (len(pieces) + 1), path)

    def extract_to(self, archive_name, *args):
        out = self.path("out")
        os.makedirs(out, exist_ok=True)
        return self.run_pelk("-xf", self.path(archive_name), "-C", out, *args)


class RoundTrip(SparseCase):
    """-c -S in each format and map version, then -t, -x and -d."""

    VARIANTS = [("kuv", []), ("oldkuv", []), ("posix", []), ("posix", ["--sparse-version=0.0"]),
                ("posix", ["--sparse-version=0.1"]), ("posix", ["--sparse-version=1.0"])]

    def test_round_trip_in_every_format_and_version(self):
        os.mkdir(self.path("src"))
        for name, (size, pieces) in LAYOUTS.items():
            make_sparse(self.path("src", name), size, pieces)
        names = sorted(LAYOUTS)
        for fmt, opts in self.VARIANTS:
            with self.subTest(fmt=fmt, opts=opts):
                sparse = opts or ["-S"]
                r = self.run_pelk("-cf", "a.pelk", "--format=" + fmt, *sparse, "-C", "src", *names)
                self.assertRun(r, 0, out="", err="")
                # Only the data goes into the archive.
                total = sum(len(p) for _s, ps in LAYOUTS.values() for _o, p in ps)
                self.assertLess(os.path.getsize(self.path("a.pelk")), total + 200 * KiB)

                r = self.run_pelk("-tvf", "a.pelk")
                self.assertRun(r, 0, err="")
                sizes = [int(line.split()[2]) for line in r.stdout.splitlines()]
                self.assertEqual(sizes, [LAYOUTS[n][0] for n in names])

                out = self.path("out")
                os.makedirs(out)
                self.assertRun(self.run_pelk("-xf", "a.pelk", "-C", out), 0, out="", err="")
                for name in names:
                    self.assertSparseCopy(os.path.join(out, name), *LAYOUTS[name])
                self.assertRun(self.run_pelk("-df", "a.pelk", "-C", out), 0, out="", err="")
                for name in names:
                    os.unlink(os.path.join(out, name))
                os.rmdir(out)

    def test_written_layouts(self):
        """The representations as written: the kuv header and its extension
        blocks, and the 1.0 name substitution and map text."""
        make_sparse(self.path("f"), 2 * MiB, [(0, b"a" * 4096), (MiB, b"b" * 4096)])
        self.assertRun(self.run_pelk("-cf", "k.pelk", "-S", "f"))
        k = self.read("k.pelk")
        self.assertEqual(k[156:157], b"S")
        self.assertEqual(k[124:136], octal(8192, 12))
        self.assertEqual(k[483:495], octal(2 * MiB, 12))
        self.assertEqual(k[386:458], entries([(0, 4096), (MiB, 4096), (2 * MiB, 0)]))
        self.assertEqual(k[482], 0)

        # Five entries: four in the header, one extension block.
        pieces = [(i * 64 * KiB, b"x" * 512) for i in range(4)]
        make_sparse(self.path("g"), 1 * MiB, pieces)
        self.assertRun(self.run_pelk("-cf", "g.pelk", "-S", "g"))
        g = self.read("g.pelk")
        self.assertEqual(g[482], 1)
        self.assertEqual(g[512:536], entries([(MiB, 0)]))
        self.assertEqual(g[512 + 504], 0)
        self.assertEqual(g[1024:1536], b"x" * 512)

        os.mkdir(self.path("dir"))
        os.rename(self.path("f"), self.path("dir", "file"))
        self.assertRun(self.run_pelk("-cf", "p.pelk", "--format=posix", "-S", "dir/file"))
        p = self.read("p.pelk")
        # The extended header, then the member under its substituted name.
        xsize = int(p[124:135], 8)
        at = BLOCK + len(data_blocks(b"x" * xsize))
        name = p[at:at + 100].rstrip(b"\0").decode()
        self.assertRegex(name, r"^dir/KUVSparseFile\.\d+/file$")
        self.assertEqual(int(p[at + 124:at + 135], 8), BLOCK + 8192)
        self.assertTrue(p[at + BLOCK:].startswith(b"3\n0\n4096\n1048576\n4096\n2097152\n0\n\0"))

        self.assertRun(self.run_pelk("-cf", "m.pelk", "--sparse-version=0.1", "--format=posix",
                                     "dir/file"))
        self.assertIn(b"KUV.sparse.map=0,4096,1048576,4096,2097152,0\n", self.read("m.pelk"))
        # Without the map record 0.1 falls back to numbered entries.
        self.assertRun(self.run_pelk("-cf", "n.pelk", "--sparse-version=0.1", "--format=posix",
                                     "--pax-option=delete=KUV.sparse.map", "dir/file"))
        n = self.read("n.pelk")
        self.assertNotIn(b"KUV.sparse.map", n)
        self.assertIn(b"KUV.sparse.offset=1048576\n", n)
        self.assertEqual(n[512 + 512:512 + 612].rstrip(b"\0"), b"dir/file")

    def test_extracting_to_a_pipe_writes_the_holes(self):
        size, pieces = LAYOUTS["both"]
        make_sparse(self.path("f"), size, pieces)
        for fmt in ("kuv", "posix"):
            with self.subTest(fmt=fmt):
                self.assertRun(self.run_pelk("-cf", "a.pelk", "-S", "--format=" + fmt, "f"))
                r = self.run_pelk("-xOf", "a.pelk")
                self.assertRun(r, 0, err="")
                self.assertEqual(r.out, contents(size, pieces))
                # Two members into one stream: the second follows the first.
                self.assertRun(self.run_pelk("-cf", "b.pelk", "-S", "--format=" + fmt, "f", "f"))
                r = self.run_pelk("-xOf", "b.pelk")
                self.assertEqual(r.out, contents(size, pieces) * 2)

    def test_without_sparse_option_holes_are_stored(self):
        make_sparse(self.path("f"), 64 * KiB, [(0, b"z")])
        self.assertRun(self.run_pelk("-cf", "a.pelk", "f"))
        self.assertEqual(self.read("a.pelk")[156:157], b"0")
        self.assertGreater(os.path.getsize(self.path("a.pelk")), 64 * KiB)


# Crafted members of every encoding with the file each stands for; "many"
# needs extension blocks, and its 1.0 map text runs past one block.
def crafted(encoding, name, size, pieces):
    if encoding in ("kuv", "oldkuv"):
        return kuv_sparse(name, size, pieces, fmt=encoding)
    if encoding == "star":
        return star_sparse(name, size, pieces)
    if encoding == "star-ext":
        return star_sparse(name, size, pieces, in_header=False)
    return pax_sparse(name, size, pieces, encoding)


ENCODINGS = ["kuv", "oldkuv", "star", "star-ext", "0.0", "0.1", "1.0"]
SHAPES = {"many": (4 * MiB, [(i * 64 * KiB, bytes([97 + i % 26]) * 512) for i in range(60)]),
          "small": (10000, [(1024, b"q" * 1500)])}


class Crafted(SparseCase):
    def build(self, encoding, shape):
        size, pieces = SHAPES[shape]
        fmt = "posix" if encoding[0].isdigit() else ("ustar" if encoding.startswith("star") else "kuv")
        data = archive(member("before", "B" * 10, fmt=fmt), crafted(encoding, "d/sp", size, pieces),
                       member("after", "A" * 700, fmt=fmt), eot())
        self.write("a.pelk", data)
        return size, pieces

    def test_list_extract_compare_skip(self):
        for encoding in ENCODINGS:
            for shape in SHAPES:
                with self.subTest(encoding=encoding, shape=shape):
                    size, pieces = self.build(encoding, shape)
                    if shape == "many" and encoding == "1.0":
                        text = "".join("%d\n%d\n" % r for r in regions_of(size, pieces))
                        self.assertGreater(len(text), BLOCK)
                    r = self.run_pelk("-tvf", "a.pelk")
                    self.assertRun(r, 0, err="")
                    lines = r.stdout.splitlines()
                    self.assertEqual([l.split()[-1] for l in lines], ["before", "d/sp", "after"])
                    self.assertEqual(int(lines[1].split()[2]), size)

                    out = self.path("out")
                    self.assertRun(self.extract_to("a.pelk"), 0, out="", err="")
                    self.assertSparseCopy(os.path.join(out, "d", "sp"), size, pieces)
                    self.assertEqual(self.read("out", "after"), b"A" * 700)

                    # Skipping the member keeps the next one intact.
                    os.unlink(os.path.join(out, "after"))
                    self.assertRun(self.extract_to("a.pelk", "after"), 0, err="")
                    self.assertEqual(self.read("out", "after"), b"A" * 700)

                    r = self.run_pelk("-df", self.path("a.pelk"), "--ignore-failed-read", "d/sp", "after",
                                      cwd=out)
                    self.assertRun(r, 0, out="", err="")
                    self.assertDifferences(out, size, pieces)
                    for root, dirs, files in os.walk(out, topdown=False):
                        for f in files:
                            os.unlink(os.path.join(root, f))
                        for d in dirs:
                            os.rmdir(os.path.join(root, d))

    def assertDifferences(self, out, size, pieces):
        path = os.path.join(out, "d", "sp")
        mtime = os.stat(path).st_mtime
        first_off, first = pieces[0]
        hole_at = first_off + len(first) + 512 * 3 if first_off + len(first) + 2048 < size else 0
        cases = [(first_off + 5, b"!", "d/sp: Contents differ\n")]
        if hole_at and all(not (o <= hole_at < o + len(p)) for o, p in pieces):
            cases.append((hole_at + 7, b"!", "d/sp: File fragment at %d is not a hole\n" % hole_at))
        for at, byte, message in cases:
            with open(path, "r+b") as f:
                f.seek(at)
                old = f.read(1)
                f.seek(at)
                f.write(byte)
            os.utime(path, (mtime, mtime))
            r = self.run_pelk("-df", self.path("a.pelk"), "d/sp", "after", cwd=out)
            self.assertRun(r, 1, out=message, err="")
            with open(path, "r+b") as f:
                f.seek(at)
                f.write(old)
            os.utime(path, (mtime, mtime))
        # Data past the real size is a difference too.
        with open(path, "ab") as f:
            f.write(b"more")
        os.utime(path, (mtime, mtime))
        r = self.run_pelk("-df", self.path("a.pelk"), "d/sp", cwd=out)
        self.assertRun(r, 1, out="d/sp: Size differs\n", err="")


class ExtensionBlocksOnRecordEdges(SparseCase):
    """Old sparse headers whose extension blocks each sit in a record of
    their own: the header read with them is still the one listed, and the
    block numbers, occurrences and comparisons come out as with large
    records."""

    def test_listing_extracting_comparing(self):
        size, pieces = SHAPES["many"]
        for encoding in ("kuv", "oldkuv", "star", "star-ext"):
            fmt = "ustar" if encoding.startswith("star") else "kuv"
            parts = (member("before", "B" * 10, fmt=fmt), crafted(encoding, "d/sp", size, pieces),
                     member("after", "A" * 700, fmt=fmt), crafted(encoding, "d/sp", size, pieces), eot())
            with self.subTest(encoding=encoding):
                self.write("big.pelk", archive(*parts))
                self.write("a.pelk", archive(*parts, record_blocks=1))
                r = self.run_pelk("-tvR", "-b1", "-f", "a.pelk")
                self.assertRun(r, 0, out=self.run_pelk("-tvR", "-f", "big.pelk").stdout, err="")
                # A header, three extension blocks and 60 data blocks.
                self.assertEqual([(l.split()[1], l.split()[-1]) for l in r.stdout.splitlines()],
                                 [("0:", "before"), ("2:", "d/sp"), ("66:", "after"), ("69:", "d/sp"),
                                  ("133:", "**")])

                os.mkdir(self.path("out"))
                r = self.extract_to("a.pelk", "-b1", "-vvR", "--occurrence=2", "d/sp")
                self.assertRun(r, 0, err="")
                lines = r.stdout.splitlines()
                self.assertEqual([l.split()[1] for l in lines], ["69:", "70:"])
                self.assertIn("Creating directory: d", lines[1])
                self.assertSparseCopy(self.path("out", "d", "sp"), size, pieces)

                r = self.run_pelk("-dvR", "-b1", "-f", self.path("a.pelk"), "d/sp", cwd=self.path("out"))
                self.assertRun(r, 0, out="block 2: d/sp\nblock 69: d/sp\nblock 133: ** Block of NULs **\n",
                               err="")
                os.unlink(self.path("out", "d", "sp"))
                os.rmdir(self.path("out", "d"))
                os.rmdir(self.path("out"))


class Sizes(SparseCase):
    def test_map_short_of_the_real_size_still_gives_the_size(self):
        part = kuv_sparse("short", 9000, [(0, b"s" * 512)], regions=[(0, 512)])
        self.write("a.pelk", archive(part, member("next", "N"), eot()))
        self.assertRun(self.extract_to("a.pelk"), 0, out="", err="")
        self.assertEqual(self.read("out", "short"), b"s" * 512 + bytes(9000 - 512))
        r = self.run_pelk("-xOf", "a.pelk", "short")
        self.assertEqual(r.out, b"s" * 512 + bytes(9000 - 512))

    def test_real_size_without_a_map_is_not_sparse(self):
        """A real size record alone leaves a plain member: its stored data is
        extracted, and the next member is found after it."""
        data = archive(pax_header([("KUV.sparse.realsize", "1048576")]),
                       member("plain", data="x" * 512, fmt="posix"),
                       member("after", data="y", fmt="posix"), eot())
        self.write("a.pelk", data)
        self.assertRun(self.extract_to("a.pelk"), 0, out="", err="")
        self.assertEqual(self.read("out", "plain"), b"x" * 512)
        self.assertEqual(self.read("out", "after"), b"y")


class Shrinking(SparseCase):
    def test_file_that_shrinks_while_dumped_is_padded_to_its_declared_size(self):
        # The checkpoint after two records of data cuts the file short while
        # its first region is being read; the second region is then gone.
        with open(self.path("s"), "wb") as f:
            f.write(b"a" * 100000)
            f.seek(900000)
            f.write(b"b" * 100000)
        self.write("next", "after\n")
        for fmt in ("kuv", "posix"):
            with self.subTest(fmt=fmt):
                r = self.run_pelk("-cSf", "a.pelk", "-H", fmt, "-b1", "--checkpoint=3",
                                  "--checkpoint-action=exec=truncate -s 50000 s", "s", "next")
                # The stored size counts whole 512-byte blocks of the map:
                # 100352 + 100416 declared, 50000 read.
                self.assertRun(r, 1, out="", err=diag("s: File shrank by 150768 bytes; padding with zeros"))
                os.truncate(self.path("s"), 0)
                with open(self.path("s"), "wb") as f:
                    f.write(b"a" * 100000)
                    f.seek(900000)
                    f.write(b"b" * 100000)
                self.assertRun(self.extract_to("a.pelk"), 0, out="", err="")
                self.assertEqual(self.read("out", "s"), b"a" * 50000 + bytes(950000))
                self.assertEqual(self.read("out", "next"), b"after\n")


class Delete(SparseCase):
    def test_delete_around_sparse_members(self):
        size, pieces = SHAPES["many"]
        for encoding in ("kuv", "star", "1.0"):
            fmt = {"kuv": "kuv", "star": "ustar", "1.0": "posix"}[encoding]
            a = member("a", "A" * 600, fmt=fmt)
            s = crafted(encoding, "s", size, pieces)
            b = member("b", "B" * 10, fmt=fmt)
            c = member("c", "C" * 1000, fmt=fmt)
            for gone, kept in (("s", [a, b, c]), ("b", [a, s, c]), ("a", [s, b, c])):
                with self.subTest(encoding=encoding, gone=gone):
                    self.write("ar.pelk", archive(a, s, b, c, eot()))
                    self.assertRun(self.run_pelk("--delete", "-f", "ar.pelk", gone), 0, out="", err="")
                    self.assertEqual(self.read("ar.pelk"), archive(*kept, eot()))
            # A small record leaves the extension blocks on a record edge.
            with self.subTest(encoding=encoding, records=1):
                self.write("ar.pelk", archive(a, s, b, c, eot(), record_blocks=1))
                self.assertRun(self.run_pelk("-b1", "--delete", "-f", "ar.pelk", "b"), 0, out="", err="")
                self.assertEqual(self.read("ar.pelk"), archive(a, s, c, eot(), record_blocks=1))

    def test_delete_then_extract_a_created_member(self):
        os.mkdir(self.path("src"))
        size, pieces = LAYOUTS["many"]
        make_sparse(self.path("src", "many"), size, pieces)
        self.write("src/x", "x" * 3000)
        self.write("src/y", "y")
        self.assertRun(self.run_pelk("-cf", "a.pelk", "-S", "-C", "src", "x", "many", "y"))
        self.assertRun(self.run_pelk("--delete", "-f", "a.pelk", "x"))
        r = self.run_pelk("-tf", "a.pelk")
        self.assertRun(r, 0, out="many\ny\n", err="")
        self.assertRun(self.extract_to("a.pelk"), 0, err="")
        self.assertSparseCopy(self.path("out", "many"), size, pieces)
        self.assertEqual(self.read("out", "y"), b"y")


class Append(SparseCase):
    def test_append_after_sparse_members(self):
        size, pieces = SHAPES["many"]
        for encoding in ("kuv", "1.0"):
            with self.subTest(encoding=encoding):
                fmt = "kuv" if encoding == "kuv" else "posix"
                self.write("ar.pelk", archive(crafted(encoding, "s", size, pieces), eot()))
                self.write("new", "new data")
                self.assertRun(self.run_pelk("-rf", "ar.pelk", "--format=" + fmt, "new"), 0, out="", err="")
                r = self.run_pelk("-tf", "ar.pelk")
                self.assertRun(r, 0, out="s\nnew\n", err="")


class MultiVolume(SparseCase):
    def test_sparse_member_across_volumes(self):
        size, pieces = 8 * MiB, [(i * MiB, bytes([65 + i]) * 40000) for i in range(8)]
        make_sparse(self.path("big"), size, pieces)
        for fmt in ("kuv", "posix"):
            with self.subTest(fmt=fmt):
                vols = []
                for i in range(4):
                    vols += ["-f", self.path("%s%d" % (fmt, i))]
                r = self.run_pelk("-cM", "-L", "100", "--format=" + fmt, "-S", *vols, "big")
                self.assertRun(r, 0, out="", err="")
                self.assertTrue(os.path.exists(self.path("%s2" % fmt)))
                out = self.path("out-" + fmt)
                os.mkdir(out)
                self.assertRun(self.run_pelk("-xM", *vols, cwd=out), 0, out="", err="")
                self.assertSparseCopy(os.path.join(out, "big"), size, pieces)
                self.assertRun(self.run_pelk("-dM", *vols, cwd=out), 0, out="", err="")


class Hostile(SparseCase):
    """Maps that lie: each gets its message and status 2, nothing is written
    outside the member's file or past its real size, and the next member is
    extracted intact."""

    def test_hostile_maps(self):
        kuv = lambda regions, size=8192, data=b"d" * 1024: kuv_sparse(
            "h", size, [(0, data)], regions=regions)
        bad = "h: invalid sparse archive member"
        overflow = "h: numeric overflow in sparse archive member"
        malformed = "h: malformed sparse archive member"
        cases = [
            ("overlapping", kuv([(0, 512), (256, 512), (8192, 0)]), [bad]),
            ("backwards", kuv([(4096, 512), (0, 512), (8192, 0)]), [bad]),
            ("past the real size", kuv([(0, 512), (8000, 512)]), [bad]),
            ("more data than stored", kuv([(0, 4096), (8192, 0)]), [bad]),
            ("negative offset", patch(kuv([(0, 512), (8192, 0)]), 386, b"\xff" * 12),
             ["Archive value -1 is out of off_t range 0..9223372036854775807", bad]),
            ("not a number", patch(kuv([(0, 512), (8192, 0)]), 386, b"0000000x000\0"),
             ["Archive contains `0000000x000' where numeric off_t value expected", bad]),
            ("0.0 count below the entries",
             pax_sparse("h", 8192, [(0, b"d" * 512)], "0.0", regions=[(0, 512), (8192, 0)])
             .replace(b"KUV.sparse.numblocks=2", b"KUV.sparse.numblocks=1"),
             ["Malformed extended header: excess KUV.sparse.offset=8192",
              "Malformed extended header: excess KUV.sparse.numbytes=0"]),
            ("0.1 past the real size", pax_sparse("h", 8192, [(0, b"d" * 512)], "0.1",
                                                  regions=[(0, 512), (9000, 0)]), [bad]),
            ("1.0 20-digit line", map_text_member("h", 8192, b"1\n12345678901234567890\n0\n"), [overflow]),
            ("1.0 not a number", map_text_member("h", 8192, b"1\n0x10\n0\n"), [malformed]),
            ("1.0 forged huge count", map_text_member("h", 8192, b"18446744073709551615\n0\n0\n"),
             [overflow]),
            ("1.0 text that never ends", map_text_member("h", 8192, b"10000\n" + b"0\n" * 1021), [malformed]),
            ("1.0 backwards", map_text_member("h", 8192, b"3\n4096\n512\n0\n512\n8192\n0\n",
                                              b"d" * 1024), [bad]),
        ]
        for what, part, messages in cases:
            with self.subTest(what):
                fmt = "posix" if b"PaxHeaders" in part[:100] else "kuv"
                self.write("a.pelk", archive(part, member("next", "N" * 600, fmt=fmt), eot()))
                # A member whose map the extraction refuses leaves nothing
                # at its name, and a file already there stays as it was.
                # (A member whose excess map records are dropped is
                # extracted with the rest of its map.)
                refused = what != "0.0 count below the entries"
                for before in (None, b"old h"):
                    if before is not None:
                        self.write("out/h", before)
                    r = self.extract_to("a.pelk")
                    self.assertRun(r, 2, out="", err=diag(*messages, FAILED))
                    left = sorted(os.listdir(self.path("out")))
                    self.assertEqual(left, ["next"] if before is None and refused else ["h", "next"])
                    if refused and before is not None:
                        self.assertEqual(self.read("out", "h"), before)
                    self.assertLessEqual(os.path.getsize(self.path("out", "h")), 8192) if "h" in left else None
                    self.assertEqual(self.read("out", "next"), b"N" * 600)
                r = self.run_pelk("-tf", "a.pelk")
                self.assertRun(r, 2, out="h\nnext\n", err=diag(*messages, FAILED))
                for f in os.listdir(self.path("out")):
                    os.unlink(self.path("out", f))

    def test_archive_ending_inside_the_map(self):
        whole = kuv_sparse("h", 64 * MiB, [(i * MiB, b"x" * 512) for i in range(40)])
        cut = whole[:2 * BLOCK]  # the header and one of two extension blocks
        self.write("a.pelk", cut)
        r = self.run_pelk("-tf", "a.pelk")
        self.assertRun(r, 2, out="h\n", err=diag("Unexpected EOF in archive", FAILED))


if __name__ == "__main__":
    unittest.main()
