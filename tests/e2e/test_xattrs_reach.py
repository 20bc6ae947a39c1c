"""Attributes, ACLs and flags go to and come from the file being worked on,
never from what its name leads to once a directory has been swapped for a
link: an extraction sets none outside the target, a creation reads none
from outside, a comparison reads the file it compares, whole; and where only
a path could reach a file, because /proc/self/fd is gone, nothing is done
with its attributes but a warning."""

import os
import shutil
import subprocess
import unittest

from pelktest import PELK, TRACED_ENV, PelkTestCase, archive, diag, eot, is_root, member, pax_header

def pax_member(name, records, data=b"", **kw):
    return pax_header(records, name="PaxHeaders/" + name) + member(name, data=data, **kw)


def attributes(path):
    """The attribute names of the file itself (a link's own), sorted."""
    return sorted(os.listxattr(path, follow_symlinks=False))


def make_node(path, kind):
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("nowhere", path)


@unittest.skipUnless(is_root() and shutil.which("strace"),
                     "needs root for trusted.* on links and FIFOs, and strace to stop the run")
class SwappedDirectory(PelkTestCase):
    """The run is stopped by strace just after a chosen system call, the
    directory d that holds the file is swapped for a link to outside, and
    the run goes on."""

    def swapper(self, top):
        def swap():
            os.rename(os.path.join(top, "d"), os.path.join(top, "d.aside"))
            os.symlink(self.path("outside"), os.path.join(top, "d"))
        return swap

    def outside(self, kind, value=None):
        os.makedirs(self.path("outside"))
        make_node(self.path("outside", "n"), kind)
        if value is not None:
            os.setxattr(self.path("outside", "n"), "trusted.pelk", value, follow_symlinks=False)

    def test_extraction_sets_nothing_outside(self):
        # The node is made, then the run stops before its attributes are
        # set: they go to the node made, in the directory that was d.
        acl = ("SCHILY.acl.access", "user::rw-,user:65534:r--:65534,group::r--,mask::r--,other::---")
        cases = (("fifo", "6", "mknodat", [acl]),
                 ("symlink", "2", "symlinkat", []))
        for kind, typeflag, call, more in cases:
            with self.subTest(kind=kind):
                self.clear_scratch()
                self.outside(kind)
                records = [("SCHILY.xattr.trusted.pelk", b"ours")] + more
                self.write("a.pelk", archive(member("d/", typeflag="5", mode=0o755),
                                             pax_member("d/n", records, typeflag=typeflag, linkname="nowhere"),
                                             eot()))
                os.makedirs(self.path("tgt"))
                status, out, err = self.run_stopped(["--xattrs", "--acls", "-xf", self.path("a.pelk")], call, 1,
                                                    self.swapper(self.path("tgt")), self.path("tgt"))
                self.assertEqual(attributes(self.path("outside", "n")), [], err)
                self.assertEqual(status, 0, err)
                aside = self.path("tgt", "d.aside", "n")
                self.assertEqual(os.getxattr(aside, "trusted.pelk", follow_symlinks=False), b"ours")
                if more:
                    self.assertIn("system.posix_acl_access", attributes(aside))

    def trace_count(self, args, call, name, cwd):
        """Which call of its kind first names name in an uninterrupted run."""
        trace = self.path("trace")
        r = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + call, PELK] + args, cwd=cwd,
                           env=TRACED_ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(trace) as f:
            calls = [line for line in f if call + "(" in line]
        os.unlink(trace)
        return next(i for i, line in enumerate(calls, 1) if '"%s"' % name in line)

    def test_creation_reads_nothing_from_outside(self):
        # The node is examined, then the run stops before its attributes are
        # read: none of the attributes outside join the member.
        for kind, call in (("fifo", "newfstatat"), ("symlink", "readlinkat")):
            with self.subTest(kind=kind):
                self.clear_scratch()
                self.outside(kind, b"foreign")
                os.makedirs(self.path("top", "d"))
                make_node(self.path("top", "d", "n"), kind)
                os.setxattr(self.path("top", "d", "n"), "trusted.pelk", b"ours", follow_symlinks=False)
                args = ["--xattrs", "-cf", self.path("a.pelk"), "top"]
                when = self.trace_count(args, call, "n", self.dir)
                os.unlink(self.path("a.pelk"))  # an archive in the way changes the count
                status, out, err = self.run_stopped(args, call, when, self.swapper(self.path("top")), self.dir)
                # The swap itself changes both directories, as the times
                # of their changes may show.
                self.assertEqual(out, "")
                self.assertEqual([line for line in err.splitlines()
                                  if line not in (PELK + ": top/d: file changed as we read it",
                                                  PELK + ": top: file changed as we read it")], [])
                self.assertEqual(status, 1 if err else 0, err)
                r = self.run_pelk("-tvvf", self.path("a.pelk"), "top/d/n")
                self.assertRun(r, 0, err="")
                self.assertIn("  x: 4 trusted.pelk\n", r.stdout)
                self.assertNotIn("  x: 7 trusted.pelk\n", r.stdout)

    def test_attribute_calls_take_a_descriptor_or_its_proc_path(self):
        # Whatever the operation and the kind of file, the attribute calls
        # name no file by a path of its own: a descriptor of the open file,
        # or /proc/self/fd/N of one held.
        src = self.tree({"d": {"f": "data\n", "e": "", "l": ("symlink", "f"), "p": ("fifo",)}}, under="src")
        for name in ("d", "d/f", "d/e", "d/l", "d/p"):
            os.setxattr(os.path.join(src, name), "trusted.pelk", b"v", follow_symlinks=False)
        os.makedirs(self.path("out"))
        calls = ["getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr", "flistxattr",
                 "setxattr", "lsetxattr", "fsetxattr"]
        pelk = ["--xattrs", "--acls", "-f", self.path("a.pelk")]
        for op, cwd in (("-c", src), ("-x", self.path("out")), ("-d", self.path("out"))):
            with self.subTest(op=op):
                trace = self.path("trace")
                args = pelk + [op] + (["d"] if op == "-c" else [])
                r = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(calls), PELK]
                                   + args, cwd=cwd, env=TRACED_ENV, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                with open(trace) as f:
                    lines = [line.split(None, 1)[1] for line in f if "(" in line]
                seen = set()
                for line in lines:
                    call, rest = line.split("(", 1)
                    seen.add(call)
                    if call.startswith("f"):
                        continue
                    self.assertRegex(rest, r'^"/proc/self/fd/\d+",', line)
                    self.assertNotIn(call, ("lgetxattr", "llistxattr", "lsetxattr"), line)
                self.assertIn("flistxattr" if op != "-x" else "fsetxattr", seen)
                self.assertIn("listxattr" if op != "-x" else "setxattr", seen)

    def clear_scratch(self):
        for name in os.listdir(self.dir):
            path = self.path(name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


@unittest.skipUnless(shutil.which("chattr") and shutil.which("lsattr"), "needs chattr and lsattr (e2fsprogs)")
class UnopenedFiles(PelkTestCase):
    def test_an_empty_file_keeps_its_flags(self):
        # An empty file is not opened to be archived: its flags are read
        # through the file held, and the round trip is clean.
        self.write("src/empty", "")
        self.write("src/full", "data")
        for name in ("empty", "full"):
            r = subprocess.run(["chattr", "+d", self.path("src", name)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
            if r.returncode != 0:
                self.skipTest("this file system keeps no flags: %r" % r.stderr)
        self.assertRun(self.run_pelk("--xattrs", "-cf", "a.pelk", "-C", "src", "empty", "full"), 0, err="")
        r = self.run_pelk("-tvvf", "a.pelk")
        self.assertRun(r, 0, err="")
        self.assertEqual([line for line in r.stdout.splitlines() if line.startswith("  ")], ["  f: nodump"] * 2)
        self.assertRun(self.run_pelk("--xattrs", "-df", "a.pelk", "-C", "src"), 0, out="", err="")
        os.makedirs(self.path("out"))
        self.assertRun(self.run_pelk("--xattrs", "-xf", "a.pelk", "-C", "out"), 0, out="", err="")
        flags = subprocess.run(["lsattr", "-d", self.path("out", "empty")], stdout=subprocess.PIPE).stdout
        self.assertIn(b"d", flags.split()[0])


@unittest.skipUnless(is_root(), "needs root for trusted.* on links")
class LinksMadeLast(PelkTestCase):
    def test_a_link_made_at_the_end_takes_its_attributes(self):
        # A link whose target leaves the directory is made once everything
        # else is extracted, from a placeholder: it still gets its own.
        self.tree({"d": {"up": ("symlink", "../x"), "abs": ("symlink", "/nowhere")}}, under="src")
        for name in ("up", "abs"):
            os.setxattr(self.path("src", "d", name), "trusted.pelk", name.encode(), follow_symlinks=False)
        self.assertRun(self.run_pelk("--xattrs", "-cf", "a.pelk", "-C", "src", "d"), 0, err="")
        os.makedirs(self.path("out"))
        self.assertRun(self.run_pelk("--xattrs", "-xf", "a.pelk", "-C", "out"), 0, out="", err="")
        for name, target in (("up", "../x"), ("abs", "/nowhere")):
            link = self.path("out", "d", name)
            self.assertEqual(os.readlink(link), target)
            self.assertEqual(os.getxattr(link, "trusted.pelk", follow_symlinks=False), name.encode())
        self.assertRun(self.run_pelk("--xattrs", "-df", "a.pelk", "-C", "out"), 0, out="", err="")


@unittest.skipUnless(is_root() and shutil.which("unshare") and shutil.which("mount"),
                     "a private tmpfs needs root, unshare and mount")
class InPrivateMounts(PelkTestCase):
    def in_namespace(self, script, *args, cwd=None):
        """Runs the shell script in a mount namespace of its own, with "$0"
        and "$@" the pelk command with args."""
        return subprocess.run(["unshare", "-m", "sh", "-c", script, PELK] + list(args), cwd=cwd or self.dir,
                              env=TRACED_ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def test_compare_sees_a_difference_at_the_end_of_a_long_value(self):
        # A tmpfs takes values of up to 64 KiB.  The regular file is read
        # through the descriptor its data was compared through, the others
        # through the descriptor of their directory.
        setup = ("import os, sys\n"
                 "what, size, last = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()\n"
                 "if what == 'make':\n"
                 "    os.mkfifo('disk/p'); os.mkdir('disk/d'); open('disk/f', 'w').write('data')\n"
                 "for n in ('f', 'p', 'd'):\n"
                 "    os.setxattr('disk/' + n, 'trusted.big', b'v' * (size - 1) + last)\n")
        for size in (4097, 65536):
            with self.subTest(size=size):
                os.makedirs(self.path("run%d" % size))
                script = ('set -e; mkdir disk; mount -t tmpfs none disk; python3 -c "$1" make %d a; '
                          '"$0" --xattrs -cf a.pelk -C disk f p d; "$0" --xattrs -df a.pelk -C disk; echo same; '
                          'python3 -c "$1" set %d b; exec "$0" --xattrs -df a.pelk -C disk' % (size, size))
                r = self.in_namespace(script, setup, cwd=self.path("run%d" % size))
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                                 (1, "same\nf: Extended attributes differ\np: Extended attributes differ\n"
                                     "d: Extended attributes differ\n", ""))

    NO_PROC = 'mount -t tmpfs -o mode=000 none /proc/$$/fd && exec "$0" "$@"'

    def test_without_proc_a_held_file_is_left_alone(self):
        # A regular file is open and takes its attributes through its
        # descriptor; the FIFO could be reached only by a path.
        records = [("SCHILY.xattr.trusted.pelk", b"ours")]
        self.write("a.pelk", archive(pax_member("f", records, data=b"x"), pax_member("p", records, typeflag="6"),
                                     eot()))
        os.makedirs(self.path("out"))
        r = self.in_namespace(self.NO_PROC, "--xattrs", "-xf", "a.pelk", "-C", "out")
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", diag(
            "p: Cannot set extended attributes or ACLs safely: /proc/self/fd is not available")))
        self.assertEqual(os.getxattr(self.path("out", "f"), "trusted.pelk"), b"ours")
        self.assertEqual(attributes(self.path("out", "p")), [])

        r = self.in_namespace(self.NO_PROC, "--xattrs", "-df", "a.pelk", "-C", "out")
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (0, b"", diag(
            "p: Cannot compare extended attributes or ACLs safely: /proc/self/fd is not available")))

        r = self.in_namespace(self.NO_PROC, "--xattrs", "-cf", "b.pelk", "-C", "out", "f", "p")
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (0, b"", diag(
            "p: Cannot read extended attributes or ACLs safely: /proc/self/fd is not available")))
        r = self.run_pelk("-tvvf", "b.pelk")
        self.assertRun(r, 0, err="")
        self.assertEqual([line for line in r.stdout.splitlines() if line.startswith("  ")], ["  x: 4 trusted.pelk"])


if __name__ == "__main__":
    unittest.main()
