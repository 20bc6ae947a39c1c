"""Date arguments of the threshold and time options, and --mode texts."""

import os
import unittest

from pelktest import PELK, BLOCK, PelkTestCase, archive, member

EASTERN = 'TZ="EST5EDT,M3.2.0,M11.1.0"'

# 2010-03-07 19:26:40 and 2010-03-08 01:00:00 UTC
OLD_MTIME = 1267990000
NEW_MTIME = 1268010000

FATAL_MODE = ("%s: Invalid mode given on option\n"
              "%s: Error is not recoverable: exiting now\n") % (PELK, PELK)


def note(option, text, shown):
    return "%s: Option %s: Treating date `%s' as %s\n" % (PELK, option, text, shown)


def substituting(text):
    return "%s: Substituting 1970-01-01 00:00 for unknown date format `%s'\n" % (PELK, text)


def listed_names(result):
    return [line.split()[-1] for line in result.stdout.splitlines()]


def header_modes(data):
    """Maps member names to the permission bits stored in their headers."""
    modes = {}
    pos = 0
    while pos + BLOCK <= len(data):
        block = data[pos:pos + BLOCK]
        if block == bytes(BLOCK):
            break
        name = block[0:100].split(b"\0")[0].decode()
        mode = int(block[100:108].strip(b"\0 ") or b"0", 8)
        size = int(block[124:136].strip(b"\0 ") or b"0", 8)
        modes[name] = mode & 0o7777
        pos += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    return modes


class DateArguments(PelkTestCase):
    def setUp(self):
        super().setUp()
        self.write("a.pelk", archive(member("old", b"x", mtime=OLD_MTIME),
                                     member("new", b"y", mtime=NEW_MTIME)))

    def test_understood_dates_are_reported_under_verbose(self):
        cases = [
            (["--newer-mtime=@1268000000.5"],
             note("--newer-mtime", "@1268000000.5", "2010-03-07 22:13:20.5"), ["new"]),
            (["-N", "2010-03-05"],
             note("--after-date", "2010-03-05", "2010-03-05 00:00:00"), ["old", "new"]),
            (["--newer-mtime=%s 2010-03-07 19:00" % EASTERN],
             note("--newer-mtime", "%s 2010-03-07 19:00" % EASTERN, "2010-03-08 00:00:00"),
             ["new"]),
            (["--newer-mtime=Mar 7 2010 20:00 EDT"],
             note("--newer-mtime", "Mar 7 2010 20:00 EDT", "2010-03-08 00:00:00"), ["new"]),
            (["--newer-mtime=20100307 (evening) 22:00 -0130"],
             note("--newer-mtime", "20100307 (evening) 22:00 -0130", "2010-03-07 23:30:00"),
             ["new"]),
            (["--mtime=@0"], note("--mtime", "@0", "1970-01-01 00:00:00"), ["old", "new"]),
            (["--pax-option=exthdr.name={2010-03-05}"],
             note("--pax-option", "2010-03-05", "2010-03-05 00:00:00"), ["old", "new"]),
            # notes come in the order of the options
            (["-N", "@1268000000", "--mtime=20100305"],
             note("--after-date", "@1268000000", "2010-03-07 22:13:20")
             + note("--mtime", "20100305", "2010-03-05 00:00:00"), ["new"]),
            # a text that already reads as the result gets no note
            (["--newer-mtime=2010-03-08 00:00:00"], "", ["new"]),
        ]
        for args, err, names in cases:
            with self.subTest(args=args):
                r = self.run_pelk("-tf", "a.pelk", "-v", *args)
                self.assertRun(r, 0, err=err)
                self.assertEqual(listed_names(r), names)

    def test_notes_need_verbose(self):
        # -t counts as one -v, so look at a subcommand that does not
        text = "--newer-mtime=@1268000000.5"
        quiet = self.run_pelk("-xOf", "a.pelk", text)
        self.assertNotIn("Treating date", quiet.stderr)
        loud = self.run_pelk("-xOvf", "a.pelk", text)
        self.assertTrue(loud.stderr.startswith(
            note("--newer-mtime", "@1268000000.5", "2010-03-07 22:13:20.5")), loud)

    def test_unknown_dates_fall_back_to_the_epoch(self):
        texts = ["foo bar", "2010-03-05 2010-03-06", "10:00 11:00", "10:00 EST PST",
                 "10:00 +2500", "13 pm", "Janu 5", "2010-02-30", "@5 days"]
        for text in texts:
            for verbose in ([], ["-v"]):
                with self.subTest(text=text, verbose=verbose):
                    r = self.run_pelk("-tf", "a.pelk", "--newer-mtime=" + text, *verbose)
                    self.assertRun(r, 0, err=substituting(text))
                    self.assertEqual(listed_names(r), ["old", "new"])

    def test_zone_prefix_does_not_leak(self):
        # the prefix of the first date must not shift the second one
        r = self.run_pelk("-tf", "a.pelk", "-v", "-N", "%s 2010-03-05" % EASTERN,
                          "--mtime=2010-03-05")
        self.assertRun(r, 0, err=note("--after-date", "%s 2010-03-05" % EASTERN,
                                      "2010-03-05 05:00:00")
                       + note("--mtime", "2010-03-05", "2010-03-05 00:00:00"))


class ModeArgument(PelkTestCase):
    def test_invalid_modes_are_fatal(self):
        self.write("a.pelk", archive(member("f", b"x")))
        for text in ["8", "07777x", "10000", "u+q", "u", "", "u+r,", "a=rg"]:
            with self.subTest(mode=text):
                r = self.run_pelk("-tf", "a.pelk", "--mode=" + text)
                self.assertRun(r, 2, out="", err=FATAL_MODE)

    def test_modes_are_applied_to_added_members(self):
        self.write("f", "data\n")
        os.chmod(self.path("f"), 0o644)
        os.mkdir(self.path("d"))
        os.chmod(self.path("d"), 0o2755)
        cases = [
            ("755", {"f": 0o755, "d/": 0o2755}),
            ("g=u,o-r", {"f": 0o660, "d/": 0o2771}),
            ("a+X,u+s", {"f": 0o4644, "d/": 0o6755}),
        ]
        for text, modes in cases:
            with self.subTest(mode=text):
                r = self.run_pelk("-cf", "c.pelk", "--mode=" + text, "f", "d")
                if "operation not available" in r.stderr:
                    self.skipTest("creating archives is not built yet")
                self.assertRun(r, 0, err="")
                with open(self.path("c.pelk"), "rb") as f:
                    self.assertEqual(header_modes(f.read()), modes)


if __name__ == "__main__":
    unittest.main()
