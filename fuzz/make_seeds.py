#!/usr/bin/env python3
"""Writes the starting corpus of each fuzz harness: OUT/<harness>/<seed>.

The archives come from the end-to-end suite's archive builder, so they hold
the same well-formed and near-miss members the tests use.  A harness with no
entry in SEEDS starts from an empty corpus.  Usage: make_seeds.py OUT
"""

import base64
import gzip
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from pelktest import (archive, base256, base64num, eot, header, long_name_record,  # noqa: E402
                      member, pax_header, pax_record)

FORMATS = ("v7", "oldkuv", "ustar", "posix", "kuv")


def every_kind(fmt):
    """A member of each kind the format can hold, then the end."""
    parts = [member("f", "hello\n", fmt=fmt),
             header("d/", typeflag="5", mode=0o755, fmt=fmt),
             header("s", typeflag="2", linkname="f", fmt=fmt),
             header("h", typeflag="1", linkname="f", fmt=fmt)]
    if fmt != "v7":
        parts += [header("p", typeflag="6", fmt=fmt),
                  header("c", typeflag="3", devmajor=1, devminor=3, fmt=fmt),
                  header("b", typeflag="4", devmajor=8, devminor=1, fmt=fmt)]
    return archive(*parts, eot(), record_blocks=0)


def header_seeds():
    seeds = {"kinds-" + fmt: every_kind(fmt) for fmt in FORMATS}
    long_name = "dir/" * 40 + "name"
    seeds["ustar-prefix"] = archive(member(long_name[-100:], "x", fmt="ustar", prefix=long_name[:-101]),
                                    eot(), record_blocks=0)
    seeds["kuv-long-names"] = archive(long_name_record(long_name), long_name_record("t" * 150, kind="K"),
                                      header(long_name[:99], typeflag="2", linkname="t" * 99), eot(),
                                      record_blocks=0)
    seeds["pax"] = archive(pax_header([("path", long_name), ("mtime", "1700000000.5"), ("size", "3"),
                                       ("uname", "someone"), ("linkpath", "elsewhere")]),
                           member("short", "abc", fmt="posix"), eot(), record_blocks=0)
    seeds["pax-global"] = archive(pax_header([("comment", "made for fuzzing"), ("mtime", "-1.25")],
                                             typeflag="g", name="GlobalHead"),
                                  member("g", "z", fmt="posix"), eot(), record_blocks=0)
    seeds["pax-sparse"] = archive(pax_header([("KUV.sparse.major", "1"), ("KUV.sparse.minor", "0"),
                                              ("KUV.sparse.name", "sparse"), ("KUV.sparse.realsize", "4096")]),
                                  member("sparse", "1\n0\n512\n" + "\0" * 503 + "d" * 512, fmt="posix"),
                                  eot(), record_blocks=0)
    seeds["numbers"] = archive(header("big", size=base256(1, 12), mtime=base64num(-5, 12)) + b"y" * 512,
                               header("neg", mtime=base256(-1, 12), uid=base256(1 << 40, 8)),
                               eot(), record_blocks=0)
    seeds["kuv-sparse"] = archive(header("old-sparse", typeflag="S", size=512,
                                         sparse=(b"%011o\0%011o\0" % (3584, 512)).ljust(96, b"\0"),
                                         realsize=4096) + b"s" * 512, eot(), record_blocks=0)
    seeds["kuv-sparse-extended"] = archive(extended_sparse("ext-sparse"), member("after", "a"), eot(),
                                           record_blocks=0)
    seeds["kuv-volume"] = archive(header("label", typeflag="V"), header("cont", typeflag="M", size=1024,
                                                                        offset=512, realsize=1536),
                                  b"m" * 1024, eot(), record_blocks=0)
    seeds["bad-checksum"] = archive(header("bad", chksum="1234567"), member("after", "a"), eot(),
                                    record_blocks=0)
    seeds["zero-then-member"] = archive(b"\0" * 512, member("late", "l"), eot(), record_blocks=0)
    # Read as it is: the reader must not start a filter for it.
    seeds["gzip"] = gzip.compress(every_kind("kuv"), mtime=0)
    return seeds


def member_records(*records):
    """Extended-header data for a member: the harness takes data starting
    with an odd byte as a global header, so the first length must start with
    an even digit."""
    first, *rest = records
    key, value = first
    while True:
        data = pax_record(key, value) + b"".join(pax_record(k, v) for k, v in rest)
        if data[0] % 2 == 0:
            return data
        value += "x"


def xheader_seeds():
    return {
        "member": member_records(("path", "a/b"), ("size", "12"), ("mtime", "1.000000001"), ("uid", "7"),
                                 ("uname", "u"), ("linkpath", "t")),
        "times": member_records(("atime", "-1.5"), ("ctime", "99999999999"), ("mtime", "0.")),
        "sparse": member_records(("KUV.sparse.size", "4096"), ("KUV.sparse.numblocks", "1"),
                                 ("KUV.sparse.offset", "0"), ("KUV.sparse.numbytes", "512")),
        "dumpdir": member_records(("KUV.dumpdir", "Ya\0Nb\0\0"), ("hdrcharset", "BINARY")),
        "global": b"\x01" + pax_record("comment", "all") + pax_record("mtime", "5"),
        "bad-length": b"\x00" + b"99999999999999999999 a=b\n",
    }


def xattrs_seeds():
    """A member's records: both attribute forms, ACLs and flags, and near misses."""
    value = bytes(range(256))
    both = b"".join(pax_record(k, v) for k, v in [
        ("SCHILY.xattr.user.all", value),
        ("LIBARCHIVE.xattr.user.all", base64.b64encode(value).rstrip(b"=")),
        ("LIBARCHIVE.xattr.user.a%3Db", "AA"),
        ("SCHILY.xattr.security.capability", b"\x01\0\0\x02" + b"\0" * 16)])
    acls = b"".join(pax_record(k, v) for k, v in [
        ("SCHILY.acl.access", "user::rw-,user:bob:r--:1001,group::r--,group:7:rw-:7,mask::rw-,other::---"),
        ("SCHILY.acl.default", "u::rwx\ng::r-x\t#effective:r-x\no::-\n"),
        ("SCHILY.fflags", "nodump,schg,unknown")])
    bad = b"".join(pax_record(k, v) for k, v in [
        ("LIBARCHIVE.xattr.user.%zz", "Zm9v"), ("LIBARCHIVE.xattr.user.b", "Zm9vY"),
        ("SCHILY.acl.access", "user:::rw-:x"), ("SCHILY.xattr.", "")])
    return {"both-forms": both, "acls-and-flags": acls, "malformed": bad,
            "acl-text": b"user::rw-,user:bob:r--:1001,mask::r--,other::---", "base64": b"Zm9vYmE="}


def sparse_entries(regions, slots):
    return b"".join(b"%011o\0%011o\0" % r for r in regions).ljust(24 * slots, b"\0")


def extended_sparse(name):
    """A kuv sparse member whose map runs on in two extension blocks, with
    its data."""
    regions = [(i * 4096, 512) for i in range(30)] + [(30 * 4096, 0)]
    head = header(name, typeflag="S", size=30 * 512, sparse=sparse_entries(regions[:4], 4), isextended=b"\1",
                  realsize=30 * 4096)
    ext = sparse_entries(regions[4:25], 21) + b"\1" + b"\0" * 7 + sparse_entries(regions[25:], 21) + b"\0" * 8
    return head + ext + b"e" * (30 * 512)


def sparse_seeds():
    """Mode byte (0 kuv, 1 star, 2 map text), then the blocks."""
    regions = [(i * 4096, 512) for i in range(30)] + [(30 * 4096, 0)]
    kuv = header("s", typeflag="S", size=30 * 512, sparse=sparse_entries(regions[:4], 4), isextended=b"\1",
                 realsize=30 * 4096)
    ext = sparse_entries(regions[4:25], 21) + b"\1" + b"\0" * 7 + sparse_entries(regions[25:], 21) + b"\0" * 8
    star = bytearray(header("s", typeflag="S", size=512, fmt="ustar"))
    star[356:356 + 48] = sparse_entries([(0, 512), (8192, 0)], 2)
    star[452:464] = b"%011o\0" % 8192
    text = ("%d\n" % len(regions) + "".join("%d\n%d\n" % r for r in regions)).encode()
    # A region as long as the largest offset: its blocks must be counted
    # without overflowing.
    huge = header("s", typeflag="S", size=512, realsize=base256((1 << 63) - 1, 12),
                  sparse=(b"%011o\0" % 0 + base256((1 << 63) - 1, 12)).ljust(96, b"\0"))
    return {"kuv": b"\0" + kuv + ext, "star": b"\1" + bytes(star), "huge-region": b"\0" + huge,
            "text": b"\2\0" + text, "text-limited": b"\2\1" + text,
            "text-overflow": b"\2\0" + b"1\n" + b"9" * 25 + b"\n0\n"}


def tapd_seeds():
    return {
        "session": b"O/dev/tape\n2 O_RDWR|O_CREAT\nW5\nhelloL0\n0\nR5\nI0\n1\nS\nC\n",
        "flags": b"Odev\nO_WRONLY|O_TRUNC\nW0\nL-1\n2\nC\n",
    }


def rtape_seeds():
    # The first byte chooses four calls (two bits each: read, write, seek,
    # device request), the second a quarter of the byte count; the rest is
    # what the server answers.
    return {
        "reads": bytes([0x00, 3]) + b"A12\n" + b"x" * 12 + b"A0\n" + b" A5\nabcde" + b"A0\n" + b"A0\n",
        "write-seek-request": bytes([0x39, 2]) + b"A8\nA20480\nA0\nA3\nabcA0\n",
        "errors": bytes([0x1b, 1]) + b"E5\nInput/output error\nE29\nIllegal seek\nF28\nNo space\n",
    }


def getdate_seeds():
    return {n: t.encode() for n, t in {
        "iso": "2023-11-14 22:13:20.5 +0100", "relative": "next tuesday 3 weeks ago",
        "epoch": "@1700000000.123456789", "words": "yesterday noon UTC", "mode": "u+rwx,g-w,o=",
        "octal": "4755"}.items()}


def quotearg_seeds():
    return {"ascii": b"plain name", "controls": b"tab\there\nnew\x1b[31m", "utf8": "naïve ☃ ü".encode(),
            "bad-utf8": b"\xff\xfe\xc3("}


def exclude_seeds():
    return {"wildcards": b"\x00*.o\ndir/**/x\n[a-c]?\n\\*literal\n", "anchored": b"\x05/abs\0CVS\0.git\0"}


def snapshot_seeds():
    v2 = b"KUV pelk-1.23-2\n"
    record = b"0\0" b"1700000000\0" b"5\0" b"2049\0" b"131074\0" b"top\0" b"Da\0" b"Yf\0" b"Nold\0" b"\0\0"
    return {
        "format-0": b"1700000000\n+2049 131074 nfs\\040dir\n2049 131075 top/a\n",
        "format-1": b"KUV pelk-1.20-1\n1700000000.5\n1700000000 7 2049 131074 top\n",
        "format-2": v2 + b"1700000000\0" b"123456789\0" + record + record.replace(b"top\0", b"top/a\0"),
        "format-2-negative": v2 + b"-5\0" b"0\0" b"1\0" b"-7\0" b"0\0" b"0\0" b"0\0" b"x\0" b"\0\0",
        "format-2-bad-terminator": v2 + b"1\0" b"0\0" + record[:-1] + b"z",
        "bad-header": b"KUV pelk\n",
        "unsupported": b"KUV pelk-1.23-9\n",
    }


def dumpdir_seeds():
    return {
        "entries": b"Da\0Nb\0Yc\0\0",
        "renames": b"Dtop\0Rtop/old\0Ttop/new\0\0",
        "cycle": b"X.\0Ra\0T\0Rb\0Ta\0R\0Tb\0\0",
        "unsafe": b"Y../x\0D.\0R/abs\0T../../out\0\0",
        "unterminated": b"Ra\0Tb",
    }


def volume_set(*volumes, record_byte=0, label=False):
    """The input of fuzz_volumes: the record size, the volume count (and
    whether a label is matched), then each volume but the last after its
    two-byte block count."""
    head = bytes([record_byte, (len(volumes) - 1) | (0x10 if label else 0)])
    body = b"".join((len(v) // 512).to_bytes(2, "big") + v for v in volumes[:-1])
    return head + body + volumes[-1]


def volumes_seeds():
    # One record of one block: the 2048-byte member is cut after its
    # second data block, and the next volume continues it.
    whole = b"".join(bytes([65 + i]) * 512 for i in range(4))
    first = header("big", size=2048) + whole[:1024]
    rest = header("big", typeflag="M", size=1024, offset=1024) + whole[1024:]
    after = member("after", "a" * 600) + eot()
    labelled = [header("fuzz Volume 1", typeflag="V") + first,
                header("fuzz Volume 2", typeflag="V") + rest + after]
    return {
        "two-volumes": volume_set(first, rest + after),
        "labelled": volume_set(*labelled, label=True),
        "wrong-offset": volume_set(first, header("big", typeflag="M", size=1024, offset=512) + whole[1024:]),
        "three-volumes": volume_set(first, header("big", typeflag="M", size=1024, offset=1024) + whole[1024:1536],
                                    header("big", typeflag="M", size=512, offset=1536) + whole[1536:] + after),
        "one-volume": volume_set(every_kind("kuv"), record_byte=3),
    }


def delete_seeds():
    """The record size, the names to delete (bits: a b f d s big dir/sub
    *), then the archive."""
    sparse = header("s", typeflag="S", size=512, sparse=(b"%011o\0%011o\0" % (3584, 512)).ljust(96, b"\0"),
                    realsize=4096) + b"s" * 512
    kuv = archive(member("a", "A" * 600), member("b", "B" * 10), sparse, header("d/", typeflag="5"),
                  member("dir/sub", "x"), eot(), record_blocks=0)
    pax = archive(pax_header([("path", "a"), ("size", "3")]) + member("stand-in", "abc", fmt="posix"),
                  long_name_record("b" * 120) + member("b" * 99, "b"), member("f", "f" * 1500, fmt="posix"),
                  eot(), record_blocks=0)
    big = archive(pax_header([("size", str((1 << 63) - 1))]) + header("big", fmt="posix"), b"x" * 2048,
                  eot(), record_blocks=0)
    extended = archive(member("a", "A" * 600), extended_sparse("s"), member("b", "B" * 10), eot(), record_blocks=0)
    return {"kuv-a": b"\0\x01" + kuv, "kuv-b-s": b"\1\x12" + kuv, "kuv-dir": b"\3\x48" + kuv,
            "extended-a": b"\0\x01" + extended, "extended-b-s": b"\1\x12" + extended,
            "pax-a-b": b"\0\x03" + pax, "pax-all": b"\2\x80" + pax, "big": b"\0\x20" + big}


def listing_seeds():
    """The record size, the operation and listing flags (bit 0 extract to
    standard output, bit 1 -vv, bit 2 block numbers, bit 3 UTC), then the
    archive."""
    seeds = {}
    for i, fmt in enumerate(FORMATS):
        seeds["list-" + fmt] = bytes([i % 4, 0x06]) + every_kind(fmt)
        seeds["extract-" + fmt] = bytes([i % 4, 0x09]) + every_kind(fmt)
    globals_ = archive(pax_header([("uid", "1234"), ("gid", "5678"), ("mtime", "1600000000.25")], typeflag="g",
                                  name="GlobalHead"),
                       member("f", "data", fmt="ustar", uname="", gname=""), eot(), record_blocks=0)
    seeds["global-ids"] = b"\0\x02" + globals_
    sparse = header_seeds()["kuv-sparse"]
    seeds["sparse-out"] = b"\0\x01" + sparse
    seeds["extended-sparse-numbered"] = b"\0\x06" + header_seeds()["kuv-sparse-extended"]
    seeds["label"] = b"\1\x06" + archive(header("label", typeflag="V"), member("x", "x"), eot(), record_blocks=0)
    return seeds


SEEDS = {
    "fuzz_snapshot": snapshot_seeds,
    "fuzz_dumpdir": dumpdir_seeds,
    "fuzz_header": header_seeds,
    "fuzz_xheader": xheader_seeds,
    "fuzz_xattrs": xattrs_seeds,
    "fuzz_sparse": sparse_seeds,
    "fuzz_tapd": tapd_seeds,
    "fuzz_rtape": rtape_seeds,
    "fuzz_getdate": getdate_seeds,
    "fuzz_quotearg": quotearg_seeds,
    "fuzz_exclude": exclude_seeds,
    "fuzz_volumes": volumes_seeds,
    "fuzz_delete": delete_seeds,
    "fuzz_listing": listing_seeds,
}


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: make_seeds.py OUT")
    for harness, seeds in SEEDS.items():
        where = os.path.join(argv[1], harness)
        os.makedirs(where, exist_ok=True)
        for name, data in seeds().items():
            with open(os.path.join(where, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv)
