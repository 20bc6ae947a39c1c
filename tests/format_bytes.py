#!/usr/bin/env python3
"""Archives of a fixed tree in every writable format, compared byte for byte
with checked-in checksums.

The tree, its modes and times are fixed, owners and times are forced on the
command line, and the extended-header names carry no process id, so the same
program writes the same bytes on every run.  A change in what the archiver
writes shows as a changed checksum: run with --update after a change that is
meant to alter the archives, and commit the new checksum file with it.

    tests/format_bytes.py --pelk build/release/pelk            # check
    tests/format_bytes.py --pelk build/release/pelk --update   # rewrite
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUMS = os.path.join(HERE, "format_bytes.sha256")

FORMATS = ["v7", "oldkuv", "ustar", "kuv", "posix"]
MTIME = 1000000000  # every file of the tree
FIXED = ["--owner=54321", "--group=54321", "--numeric-owner", "--mtime=@1234567890"]
PAX = ["--pax-option=exthdr.name=%d/PaxHeaders/%f,exthdr.mtime=0,globexthdr.mtime=0,delete=atime,delete=ctime"]

LONG_DIR = "t/" + "long-directory-name-" * 4 + "x"  # past the 100-byte name field
LONG_FILE = LONG_DIR + "/" + "file-" * 12 + "end"
LONG_TARGET = "../" * 40 + "target"


def build_tree(root):
    """Builds the tree under root; returns the member names to give, in order.

    Every directory holds at most one entry, so the order readdir gives them
    in cannot change the archive."""

    def path(name):
        return os.path.join(root, name)

    def write(name, data, mode=0o644):
        with open(path(name), "wb") as f:
            f.write(data)
        os.chmod(path(name), mode)

    os.makedirs(path("t/dir/sub"))
    os.makedirs(path(LONG_DIR))
    write("t/empty", b"")
    write("t/small", b"hello, world\n")
    write("t/block", bytes(range(256)) * 2)  # exactly one block
    write("t/record", bytes(i * 7 % 251 for i in range(10240 * 2 + 1000)), 0o755)  # over two records
    write("t/dir/sub/deep", b"deep\n", 0o600)
    write(LONG_FILE, b"long\n")
    os.link(path("t/small"), path("t/hardlink"))
    os.symlink("small", path("t/symlink"))
    os.symlink(LONG_TARGET, path("t/longlink"))
    os.mkfifo(path("t/fifo"), 0o644)
    for d in ("t/dir/sub", "t/dir", LONG_DIR, "t"):
        os.chmod(path(d), 0o755)
    names = ["t/empty", "t/small", "t/block", "t/record", "t/dir", LONG_DIR, "t/hardlink", "t/symlink",
             "t/longlink", "t/fifo"]
    for dirpath, dirs, files in os.walk(path("t")):
        for n in dirs + files:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME), follow_symlinks=False)
    os.utime(path("t"), (MTIME, MTIME))
    return names


def run_format(pelk, root, names, fmt):
    """Creates the archive in fmt; returns its digest line."""
    archive = os.path.join(root, "out." + fmt)
    args = [pelk, "-cf", archive, "--format=" + fmt] + FIXED + (PAX if fmt == "posix" else []) + names
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TZ": "UTC"}
    # Run under the bare name, so that messages do not depend on the build
    # directory.
    proc = subprocess.run(["pelk"] + args[1:], executable=pelk, cwd=root, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if proc.returncode < 0:
        sys.exit("%s: pelk killed by signal %d" % (fmt, -proc.returncode))
    digest = hashlib.sha256()
    if os.path.exists(archive):
        with open(archive, "rb") as f:
            digest.update(f.read())
    # The messages name members by their relative names only, so they are as
    # fixed as the bytes.
    err = hashlib.sha256(proc.stderr).hexdigest()[:16]
    listing = subprocess.run([pelk, "-tvf", archive], cwd=root, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    lst = hashlib.sha256(listing.stdout + b"%d" % listing.returncode).hexdigest()[:16]
    return "%s %s status=%d stderr=%s listing=%s" % (fmt, digest.hexdigest(), proc.returncode, err, lst)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pelk", default=os.environ.get("PELK", "pelk"))
    parser.add_argument("--update", action="store_true", help="rewrite the checksum file")
    args = parser.parse_args()
    pelk = os.path.abspath(args.pelk) if os.sep in args.pelk else args.pelk

    old_umask = os.umask(0o022)
    with tempfile.TemporaryDirectory() as root:
        names = build_tree(root)
        lines = [run_format(pelk, root, names, fmt) for fmt in FORMATS]
    os.umask(old_umask)

    if args.update:
        with open(SUMS, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        print("wrote %s" % SUMS)
        return 0
    with open(SUMS) as f:
        want = f.read().splitlines()
    if want == lines:
        print("all %d formats unchanged" % len(lines))
        return 0
    for w, g in zip(want, lines):
        if w != g:
            print("changed:\n  was %s\n  now %s" % (w, g))
    if len(want) != len(lines):
        print("the checksum file has %d lines, the run gave %d" % (len(want), len(lines)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
