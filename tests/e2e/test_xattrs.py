"""Extended attributes, ACLs and file flags: round trips through the file
system, as root and as an ordinary user, and archives crafted with both
record forms and with records that cannot be decoded."""

import base64
import grp
import os
import pwd
import shutil
import subprocess
import unittest

from pelktest import PelkTestCase, archive, diag, eot, is_root, member, pax_header

ALL_BYTES = bytes(range(256))
TOOLS = ("getfattr", "setfattr", "getfacl", "setfacl", "setcap", "getcap", "lsattr", "chattr")
MISSING = [t for t in TOOLS if not shutil.which(t)]


def tool(*args, cwd=None):
    return subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def pax_member(name, records, data=b"", **kw):
    return pax_header(records, name="PaxHeaders/" + name) + member(name, data=data, **kw)


@unittest.skipIf(MISSING, "missing %s (packages attr, acl, libcap2-bin, e2fsprogs)" % " ".join(MISSING))
class XattrsTestCase(PelkTestCase):
    def metadata(self, root):
        """Everything the round trip must give back, as the system's tools
        print it, with names relative to root."""
        names = sorted(os.listdir(root))
        return {
            "xattrs": tool("getfattr", "-h", "-d", "-m", "-", "-e", "hex", "-R", *names, cwd=root),
            "acls": tool("getfacl", "-p", "-R", *[n for n in names if not os.path.islink(os.path.join(root, n))],
                         cwd=root),
            "flags": tool("lsattr", "-d", *[n for n in names if not os.path.islink(os.path.join(root, n))],
                          cwd=root),
        }

    def make_user_tree(self, root):
        os.makedirs(os.path.join(root, "d"))
        with open(os.path.join(root, "f"), "wb") as f:
            f.write(b"data\n")
        os.setxattr(os.path.join(root, "f"), "user.all", ALL_BYTES)
        os.setxattr(os.path.join(root, "f"), "user.empty", b"")
        os.setxattr(os.path.join(root, "d"), "user.dir", b"d\0d")
        os.symlink("f", os.path.join(root, "l"))


@unittest.skipUnless(is_root(), "needs root for trusted.*, security.* and capabilities")
class RootRoundTrip(XattrsTestCase):
    def setUp(self):
        super().setUp()
        src = self.src = self.path("src")
        os.makedirs(src)
        self.make_user_tree(src)
        f, d = os.path.join(src, "f"), os.path.join(src, "d")
        os.setxattr(f, "trusted.nul", b"\0a\0")
        tool("setcap", "cap_net_raw+ep", f)
        tool("chattr", "+d", f)
        tool("setfacl", "-m", "u:65534:rwx,g:65534:r-x", d)
        tool("setfacl", "-d", "-m", "u:65534:r-x", d)
        with open(os.path.join(d, "inside"), "w") as fh:
            fh.write("x")
        os.setxattr(os.path.join(d, "inside"), "security.pelk", b"label")
        # The flags are set once the data and times are, so an append-only
        # file must still be restored whole.
        with open(os.path.join(src, "appendonly"), "w") as fh:
            fh.write("log\n")
        tool("chattr", "+a", os.path.join(src, "appendonly"))
        self.addCleanup(tool, "chattr", "-a", os.path.join(src, "appendonly"))
        r = self.run_pelk("--xattrs", "--acls", "--format=posix", "-cf", self.path("a.pelk"), ".", cwd=src)
        self.assertRun(r, 0, err="")

    def extract(self, where, *args, name="a.pelk"):
        os.makedirs(self.path(where))
        self.addCleanup(self.unflag, self.path(where, "appendonly"))
        return self.run_pelk("--xattrs", "--acls", "-xf", self.path(name), *args, cwd=self.path(where))

    def unflag(self, path):
        if os.path.exists(path):
            tool("chattr", "-a", path)

    def test_everything_comes_back(self):
        self.assertRun(self.extract("out"), 0, err="")
        self.assertEqual(self.metadata(self.path("out")), self.metadata(self.src))
        self.assertEqual(tool("getcap", "f", cwd=self.path("out")), b"f cap_net_raw=ep\n")
        with open(self.path("out", "appendonly")) as fh:
            self.assertEqual(fh.read(), "log\n")
        self.assertEqual(os.stat(self.path("out", "f")).st_mtime, os.stat(self.path("src", "f")).st_mtime)

    def test_listing_marks_members_and_lists_names(self):
        r = self.run_pelk("-tvf", "a.pelk")
        self.assertRun(r, 0, err="")
        lines = {line.split(" -> ")[0].split()[-1]: line.split()[0] for line in r.stdout.splitlines()}
        self.assertEqual(lines["./f"], "-rw-r--r--*")
        self.assertEqual(lines["./d/"], "drwxrwxr-x+")
        self.assertEqual(lines["./l"], "lrwxrwxrwx")
        r = self.run_pelk("-tvvf", "a.pelk", "--no-recursion", "./f", "./d/")
        self.assertRun(r, 0, err="")
        below = [line for line in r.stdout.splitlines() if line.startswith("  ")]
        # The file's names in the order the file system lists them.
        self.assertEqual(sorted(below[:4]), sorted(["  x: 256 user.all", "  x: 0 user.empty", "  x: 3 trusted.nul",
                                                    "  x: 20 security.capability"]))
        nobody, nogroup = pwd.getpwuid(65534).pw_name, grp.getgrgid(65534).gr_name
        self.assertEqual(below[4:], [
            "  f: nodump",
            "  x: 3 user.dir",
            "  a: access user::rwx,user:%s:rwx:65534,group::r-x,group:%s:r-x:65534,mask::rwx,other::r-x"
            % (nobody, nogroup),
            "  a: default user::rwx,user:%s:r-x:65534,group::r-x,mask::r-x,other::r-x" % nobody,
        ])

    def test_compare_reports_each_kind(self):
        self.assertRun(self.run_pelk("--xattrs", "--acls", "-df", self.path("a.pelk"), cwd=self.src), 0, out="")
        os.setxattr(os.path.join(self.src, "f"), "user.all", b"changed")
        tool("setfacl", "-x", "u:65534", os.path.join(self.src, "d"))
        tool("chattr", "-d", os.path.join(self.src, "f"))
        r = self.run_pelk("--xattrs", "--acls", "-df", self.path("a.pelk"), cwd=self.src)
        self.assertRun(r, 1, err="")
        self.assertIn("./f: Extended attributes differ\n", r.stdout)
        self.assertIn("./f: File flags differ\n", r.stdout)
        self.assertIn("./d: ACLs differ\n", r.stdout)
        # Without the options nothing of them is compared.
        r = self.run_pelk("-df", self.path("a.pelk"), cwd=self.src)
        self.assertNotIn("differ", r.stdout.replace("Mode differs", ""))

    def test_without_the_options_nothing_is_applied_or_warned(self):
        os.makedirs(self.path("plain"))
        r = self.run_pelk("-xf", self.path("a.pelk"), cwd=self.path("plain"))
        self.assertRun(r, 0, err="")
        self.assertEqual(os.listxattr(self.path("plain", "f")), [])
        self.assertNotIn(b"user:65534", tool("getfacl", "-n", "-p", "d", cwd=self.path("plain")))

    def test_include_and_exclude_patterns(self):
        r = self.run_pelk("--xattrs", "--xattrs-include=user.*", "--xattrs-exclude=user.e*", "-H", "posix",
                          "-cf", self.path("b.pelk"), "f", cwd=self.src)
        self.assertRun(r, 0, err="")
        self.assertEqual(self.extract("out", name="b.pelk").status, 0)
        self.assertEqual(os.listxattr(self.path("out", "f")), ["user.all"])

    def test_creating_without_the_options_stores_none_of_it(self):
        plain = self.path("plain")
        os.makedirs(plain)
        with open(os.path.join(plain, "f"), "wb") as fh:
            fh.write(b"data\n")
        for path in (os.path.join(self.src, "f"), os.path.join(plain, "f")):
            os.utime(path, (1700000000, 1700000000))
        for name, root in (("with.pelk", self.src), ("without.pelk", plain)):
            self.assertRun(self.run_pelk("-H", "posix", "--pax-option=exthdr.name=%d/PaxHeaders/%f",
                                         "-cf", self.path(name), "f", cwd=root), 0, err="")
        with open(self.path("with.pelk"), "rb") as a, open(self.path("without.pelk"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_other_formats_warn_once_and_go_on(self):
        for fmt in ("ustar", "kuv"):
            with self.subTest(fmt=fmt):
                r = self.run_pelk("--xattrs", "--acls", "-H", fmt, "-cf", self.path(fmt + ".pelk"), ".",
                                  cwd=self.src)
                self.assertRun(r, 0, err=diag(
                    "The %s format cannot store extended attributes, ACLs or SELinux contexts; "
                    "they are not archived" % fmt))

    def test_the_options_choose_posix_when_no_format_is_given(self):
        r = self.run_pelk("--xattrs", "-cf", self.path("b.pelk"), "f", cwd=self.src)
        self.assertRun(r, 0, err="")
        r = self.run_pelk("-tvvf", self.path("b.pelk"))
        self.assertIn("  x: 256 user.all\n", r.stdout)

    def test_a_member_across_volumes_keeps_them(self):
        with open(self.path("big"), "wb") as fh:
            fh.write(bytes(range(256)) * 1200)
        os.setxattr(self.path("big"), "user.a", ALL_BYTES)
        vols = []
        for i in range(4):
            vols += ["-f", self.path("v%d" % i)]
        self.assertRun(self.run_pelk("--xattrs", "-H", "posix", "-cM", "-L", "100", *vols, "big"), 0, err="")
        os.makedirs(self.path("mv"))
        self.assertRun(self.run_pelk("--xattrs", "-xM", *vols, cwd=self.path("mv")), 0, err="")
        self.assertEqual(os.getxattr(self.path("mv", "big"), "user.a"), ALL_BYTES)

    def test_incremental_sparse_and_removal_keep_them(self):
        work = self.path("work")
        os.makedirs(work)
        with open(os.path.join(work, "sparse"), "wb") as fh:
            fh.truncate(1 << 20)
            fh.seek(1 << 19)
            fh.write(b"middle")
        os.setxattr(os.path.join(work, "sparse"), "user.s", b"s")
        os.setxattr(work, "user.top", b"t")
        r = self.run_pelk("--xattrs", "-H", "posix", "-S", "-g", self.path("snap"), "--remove-files",
                          "-cf", self.path("inc.pelk"), "work")
        self.assertRun(r, 0, err="")
        self.assertFalse(os.path.exists(work))
        os.makedirs(self.path("restored"))
        r = self.run_pelk("--xattrs", "-g", "/dev/null", "-xf", self.path("inc.pelk"), cwd=self.path("restored"))
        self.assertRun(r, 0, err="")
        self.assertEqual(os.getxattr(self.path("restored", "work", "sparse"), "user.s"), b"s")
        self.assertEqual(os.getxattr(self.path("restored", "work"), "user.top"), b"t")
        with open(self.path("restored", "work", "sparse"), "rb") as fh:
            fh.seek(1 << 19)
            self.assertEqual(fh.read(6), b"middle")


class OrdinaryUser(XattrsTestCase):
    def test_user_namespace_round_trips_the_rest_is_skipped(self):
        top = self.path("u")
        os.makedirs(top)
        if is_root():
            os.chown(self.dir, 65534, 65534)
            os.chown(top, 65534, 65534)
        # An archive as root would make it: every namespace, and flags.
        records = [("SCHILY.xattr.user.all", ALL_BYTES), ("SCHILY.xattr.trusted.t", b"t"),
                   ("SCHILY.xattr.security.capability", b"\x01\x00\x00\x02" + b"\0" * 16),
                   ("SCHILY.acl.access", "user::rw-,user:0:r--:0,group::r--,mask::r--,other::---"),
                   ("SCHILY.fflags", "nodump")]
        data = archive(pax_member("f", records, data=b"data", mode=0o644), eot())
        with open(self.path("a.pelk"), "wb") as fh:
            fh.write(data)
        os.chmod(self.path("a.pelk"), 0o644)
        r = self.run_pelk("--xattrs", "--acls", "-xf", self.path("a.pelk"), cwd=top, as_user=True)
        if is_root():
            self.assertRun(r, 0, err=diag(
                "f: Cannot set extended attribute `trusted.t': Operation not permitted",
                "f: Cannot set extended attribute `security.capability': Operation not permitted"))
        else:
            self.assertEqual(r.status, 0, r)
        f = os.path.join(top, "f")
        self.assertEqual(os.getxattr(f, "user.all"), ALL_BYTES)
        self.assertIn(b"-d-", tool("lsattr", "-d", f))
        # The owner sets the file's own ACL.
        self.assertIn(b"user:0:r--", tool("getfacl", "-n", "-p", f))
        # And back into an archive of the user's own.
        r = self.run_pelk("--xattrs", "-H", "posix", "-cf", self.path("u", "b.pelk"), "f", cwd=top, as_user=True)
        self.assertRun(r, 0, err="")
        r = self.run_pelk("-tvvf", self.path("u", "b.pelk"), cwd=top)
        self.assertIn("  x: 256 user.all\n", r.stdout)
        self.assertNotIn("trusted", r.stdout)


class CraftedRecords(XattrsTestCase):
    def extract(self, *parts, args=("--xattrs", "--acls")):
        with open(self.path("a.pelk"), "wb") as fh:
            fh.write(archive(*parts, eot()))
        os.makedirs(self.path("out"), exist_ok=True)
        return self.run_pelk(*args, "-xf", self.path("a.pelk"), cwd=self.path("out"))

    def test_both_forms_with_nul_bytes(self):
        value = b"\0x\0y\n=" + ALL_BYTES
        records = [("SCHILY.xattr.user.v", value),
                   ("LIBARCHIVE.xattr.user.v", base64.b64encode(value).rstrip(b"=")),
                   ("LIBARCHIVE.xattr.user.odd%3Dname", base64.b64encode(b"\0")),
                   ("SCHILY.acl.access", "user::rw-,user:65534:r--:65534,group::r--,mask::r--,other::---"),
                   ("SCHILY.acl.default", "user::rwx,group::r-x,other::---")]
        r = self.extract(pax_member("f", records, data=b"contents", mode=0o640),
                         pax_member("d/", records[:1] + records[3:], typeflag="5", mode=0o755))
        self.assertRun(r, 0, err="")
        f = self.path("out", "f")
        self.assertEqual(os.getxattr(f, "user.v"), value)
        self.assertEqual(os.getxattr(f, "user.odd=name"), b"\0")
        with open(f, "rb") as fh:
            self.assertEqual(fh.read(), b"contents")
        self.assertIn(b"user:65534:r--", tool("getfacl", "-n", "-p", "f", cwd=self.path("out")))
        self.assertIn(b"default:other::---", tool("getfacl", "-n", "-p", "d", cwd=self.path("out")))
        # Listing takes them as known keywords.
        self.assertRun(self.run_pelk("-tvf", self.path("a.pelk")), 0, err="")

    def test_malformed_values_warn_and_nothing_else_is_lost(self):
        records = [("SCHILY.xattr.user.good", b"kept"),
                   ("LIBARCHIVE.xattr.user.bad", b"%%%"),
                   ("SCHILY.acl.access", "user::rw-,nonsense"),
                   ("SCHILY.unknown", "x"),
                   ("mtime", "1234567890")]
        r = self.extract(pax_member("f", records, data=b"contents", mode=0o600), member("g", data=b"next"))
        self.assertRun(r, 0, err=diag(
            "Malformed extended header: invalid LIBARCHIVE.xattr.user.bad=%%% (bad base64 value); ignored",
            "Malformed extended header: invalid SCHILY.acl.access=user::rw-,nonsense (bad ACL text); ignored",
            "Ignoring unknown extended header keyword `SCHILY.unknown'"))
        f = self.path("out", "f")
        self.assertEqual(os.listxattr(f), ["user.good"])
        self.assertEqual(os.stat(f).st_mtime, 1234567890)
        with open(f, "rb") as fh:
            self.assertEqual(fh.read(), b"contents")
        with open(self.path("out", "g"), "rb") as fh:
            self.assertEqual(fh.read(), b"next")

    def test_forms_that_disagree(self):
        records = [("SCHILY.xattr.user.v", b"raw"), ("LIBARCHIVE.xattr.user.v", base64.b64encode(b"other"))]
        r = self.extract(pax_member("f", records, data=b"x"))
        self.assertRun(r, 0, err=diag(
            "The two records of extended attribute `user.v' disagree; using SCHILY.xattr.user.v"))
        self.assertEqual(os.getxattr(self.path("out", "f"), "user.v"), b"raw")

    def test_an_attribute_the_system_refuses_fails_the_run(self):
        # No system takes a value over 64 KiB: the warning names the member
        # and the attribute, and what the option asked for and did not get
        # makes the status 1; the rest of the member is there.
        records = [("SCHILY.xattr.user.big", b"v" * 70000), ("SCHILY.xattr.user.small", b"s")]
        r = self.extract(pax_member("f", records, data=b"x"))
        self.assertRun(r, 1, err=diag("f: Cannot set extended attribute `user.big': Argument list too long"))
        self.assertEqual(os.listxattr(self.path("out", "f")), ["user.small"])
        # The warning class silences it; the status stays.
        r = self.extract(pax_member("f", records, data=b"x"), args=("--xattrs", "--warning=no-xattr-write"))
        self.assertRun(r, 1, err="")


if __name__ == "__main__":
    unittest.main()
