#!/usr/bin/env python3
"""Listing benchmark: builds a large archive whose huge members are sparse on
disk, lists it with `pelk -tf`, and reports wall time, bytes the program read
and its peak memory, next to `cat` reading the whole archive.

Run by hand:   bench/list_bench.py [--pelk PATH] [--huge N] [--huge-gib G]
                                   [--small N] [--dir DIR] [--quick]

Use a release build (cmake --preset release); sanitizer builds are several
times slower and larger.  --quick builds a small archive and only checks that
the listing is complete.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from pelktest import BLOCK, header  # noqa: E402

RECORD = 20 * BLOCK


def build_archive(path, huge, huge_size, small):
    """Small members with 0 to 3 blocks of data, with the huge members spread
    among them; the data of a huge member is a hole in the file."""
    names = []
    spread = max(1, small // (huge + 1))
    with open(path, "wb") as f:
        for i in range(small):
            if huge and i % spread == 0 and len([n for n in names if n.startswith("huge")]) < huge:
                name = "huge%d" % len([n for n in names if n.startswith("huge")])
                f.write(header(name=name, size=huge_size))
                f.seek((huge_size + BLOCK - 1) // BLOCK * BLOCK, os.SEEK_CUR)
                names.append(name)
            size = (i * 7919) % (3 * BLOCK)
            name = "dir%03d/file%05d" % (i % 500, i)
            f.write(header(name=name, size=size))
            f.write(b"d" * size + b"\0" * ((-size) % BLOCK))
            names.append(name)
        end = f.tell() + 2 * BLOCK
        end += (-end) % RECORD
        f.truncate(end)
    return names


def io_counters():
    """rchar and read_bytes of this process, which include those of the
    children it has waited for."""
    fields = {}
    with open("/proc/self/io") as f:
        for line in f:
            key, value = line.split(":")
            fields[key] = int(value)
    return fields["rchar"], fields["read_bytes"]


TIME = "/usr/bin/time"


def measure(argv, keep_output=True):
    """Runs argv; returns (status, seconds, bytes read through read calls,
    bytes read from the disk, peak RSS in KiB, stdout).

    The peak comes from /usr/bin/time when the machine has it: the resident
    set of a child counts what its parent had at the fork, so measuring from
    this (large) Python process would only show Python's size."""
    rss_file = None
    if os.access(TIME, os.X_OK):
        fd, rss_file = tempfile.mkstemp()
        os.close(fd)
        argv = [TIME, "-f", "%M", "-o", rss_file] + list(argv)
    before = io_counters()
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.read() if keep_output else b""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - start
    after = io_counters()
    rss = usage.ru_maxrss
    if rss_file:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        os.unlink(rss_file)
    return (proc.returncode, elapsed, after[0] - before[0] - len(out), after[1] - before[1], rss, out)


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(n) < 1024 or unit == "TiB":
            return "%.1f %s" % (n, unit) if unit != "B" else "%d B" % n
        n /= 1024


def run(args, huge, small, label):
    path = os.path.join(args.dir, "bench-%s.pk" % label)
    names = build_archive(path, huge, args.huge_gib << 30, small)
    st = os.stat(path)
    print("%s: %d members (%d of %d GiB), archive %s, %s on disk" %
          (label, len(names), huge, args.huge_gib, human(st.st_size), human(st.st_blocks * 512)))

    status, secs, rchar, disk, rss, out = measure([args.pelk, "-tf", path])
    listed = out.decode("utf-8", "surrogateescape").splitlines()
    ok = status == 0 and listed == names
    print("  pelk -tf: %.3f s, read %s (%.4f%% of the archive), %s from disk, peak RSS %s%s" %
          (secs, human(rchar), 100.0 * rchar / st.st_size, human(disk), human(rss * 1024),
           "" if ok else "  [LISTING WRONG: status %d, %d of %d names]" % (status, len(listed), len(names))))
    if not args.quick:
        cstatus, csecs, crchar, _, crss, _ = measure(["cat", path], keep_output=False)
        print("  cat     : %.3f s, read %s, peak RSS %s" % (csecs, human(crchar), human(crss * 1024)))
    os.unlink(path)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pelk", default=os.environ.get("PELK", "pelk"))
    parser.add_argument("--huge", type=int, default=3, help="members of --huge-gib GiB each")
    parser.add_argument("--huge-gib", type=int, default=1)
    parser.add_argument("--small", type=int, default=20000, help="small members")
    parser.add_argument("--dir", default=None, help="where to build the archives")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        args.dir = tmp
        if args.quick:
            ok = run(args, 1, 200, "quick")
        else:
            # The same work at two archive sizes: memory must stay flat.
            ok = run(args, 1, args.small // 10, "smaller")
            ok = run(args, args.huge, args.small, "larger") and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
