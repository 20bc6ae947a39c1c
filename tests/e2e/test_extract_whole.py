"""What extraction leaves: the owner and group of a new file are those asked
for on a file system that gives new files their directory's group."""

import os
import shutil
import subprocess
import unittest

from pelktest import PELK, PelkTestCase, archive, is_root, member, run


@unittest.skipUnless(is_root() and shutil.which("unshare") and shutil.which("mkfs.ext4"),
                     "a file system of its own needs root, unshare and mkfs.ext4")
class GroupOfNewFiles(PelkTestCase):
    DIR_GID = 1234

    def extract_on(self, mount_options, as_user, options, ids):
        """The groups of d/f and d/g extracted by root or the ordinary user
        into d (group DIR_GID, mode 0777) on a new ext4 file system."""
        self.write("a.tar", archive(*(member("d/" + n, data=b"x", uid=ids, gid=ids, uname="", gname="") for n in "fg")))
        user = "setpriv --reuid=65534 --regid=65534 --clear-groups " if as_user else ""
        script = ('set -e; mount -o loop,%s image mnt; rm -rf mnt/d; mkdir mnt/d; chown 0:%d mnt/d; chmod 0777 mnt/d; '
                  'cd mnt; %s"$0" -xf ../a.tar %s; stat -c %%g d/f d/g'
                  % (mount_options, self.DIR_GID, user, " ".join(options)))
        r = run(["-m", "sh", "-c", script, PELK], program="unshare", cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        return [int(g) for g in r.stdout.split()]

    def test_the_group_asked_for_whatever_the_directory_gives(self):
        with open(self.path("image"), "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.path("image")], check=True, stdout=subprocess.DEVNULL)
        os.mkdir(self.path("mnt"))
        cases = [  # (mount options, as the ordinary user, options, member owner, group of the files)
            ("grpid", False, [], 0, 0),
            ("grpid", False, ["--same-owner"], 0, 0),
            ("grpid", False, ["--no-same-owner"], 0, self.DIR_GID),
            ("grpid", True, ["--same-owner"], 65534, 65534),
            ("grpid", True, [], 65534, self.DIR_GID),
            ("nogrpid", False, [], 0, 0),
            ("nogrpid", False, [], self.DIR_GID, self.DIR_GID),
        ]
        for mount_options, as_user, options, ids, group in cases:
            with self.subTest(mount=mount_options, as_user=as_user, options=options, ids=ids):
                self.assertEqual(self.extract_on(mount_options, as_user, options, ids), [group, group])



if __name__ == "__main__":
    unittest.main()
