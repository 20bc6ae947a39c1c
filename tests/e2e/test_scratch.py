"""The scratch directories of the suite: clean-up removes what a test left
locked and never changes anything a symbolic link leads to."""

import os
import stat
import tempfile
import unittest

from pelktest import remove_scratch


class Cleanup(unittest.TestCase):
    def test_locked_tree_goes_and_link_targets_keep_their_modes(self):
        outside = tempfile.mkdtemp(prefix="pelk-outside-")
        self.addCleanup(os.rmdir, outside)
        os.chmod(outside, 0o711)
        top = tempfile.mkdtemp(prefix="pelk-scratch-")
        os.makedirs(os.path.join(top, "a", "b"))
        with open(os.path.join(top, "a", "b", "f"), "w"):
            pass
        # Links to a directory, at the top and below a locked directory.
        os.symlink(outside, os.path.join(top, "link"))
        os.symlink(outside, os.path.join(top, "a", "b", "link"))
        for d in ("a/b", "a", ""):
            os.chmod(os.path.join(top, d), 0)
        remove_scratch(top)
        self.assertFalse(os.path.lexists(top))
        self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o711)


if __name__ == "__main__":
    unittest.main()
