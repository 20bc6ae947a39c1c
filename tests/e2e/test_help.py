"""The --help and --usage layout of both programs, and ARGP_HELP_FMT."""

import re
import unittest

from pelktest import PelkTestCase

GROUPS = [
    "Main operation mode:", "Operation modifiers:", "Overwrite control:",
    "Select output stream:", "Handling of file attributes:", "Device selection and switching:",
    "Device blocking:", "Archive format selection:", "Compression options:",
    "Local file selection:", "File name transformations:",
    "File name matching options (affect both exclude and include patterns):",
    "Informative output:", "Compatibility options:", "Other options:",
]

NOTE = ("Mandatory or optional arguments to long options are also mandatory or optional\n"
        "for any corresponding short options.\n")

OPTION_LINE = re.compile(r"^ {2,}(-\S.*?)(?: {2,}|   )(\S.*)?$")


def overlong(lines, margin=79):
    """Lines that pass the margin although they could have been broken."""
    return [l for l in lines if len(l) > margin and " " in l.strip()]


class Help(PelkTestCase):
    def help(self, *args, env=None):
        r = self.run_pelk("--program-name=pelk", *args, env=env)
        self.assertEqual(r.status, 0, r)
        return r

    def test_pelk_help_layout(self):
        r = self.help("--help")
        self.assertEqual(r.stderr, "")
        out = r.stdout
        lines = out.splitlines()
        self.assertEqual(lines[0], "Usage: pelk [OPTION...] [FILE]...")
        self.assertEqual(lines[1], "KUV `pelk' saves many files together into a single tape or "
                                   "disk archive, and")
        # Option entries in their columns.
        self.assertIn("\n  -f, --file=ARCHIVE" + " " * 9 + "use archive file or device ARCHIVE\n",
                      out)
        self.assertIn("\n      --force-local          archive file is local", out)
        # Past column 32 the description moves to the next line at column 29.
        for line, nxt in zip(lines, lines[1:]):
            if re.match(r"^( {2}-| {6}--)\S", line):
                options = line[:line.find("  ", 3)] if line.find("  ", 3) > 0 else line
                if len(options) > 32:
                    self.assertEqual(options, line)
                    self.assertRegex(nxt, r"^ {29}\S", (line, nxt))
        self.assertIn("      --no-delay-directory-restore\n" + " " * 29 + "cancel the effect",
                      out)
        # Between columns 29 and 32 the description follows three blanks.
        self.assertIn("\n  -A, --catenate, --concatenate   append", out)
        # Group titles at column 1, in the table's order, each after a blank line.
        positions = [out.find("\n\n " + title + "\n") for title in GROUPS]
        self.assertNotIn(-1, positions)
        self.assertEqual(positions, sorted(positions))
        # The parser's own options come last, in their own group; -V stays --label's.
        tail = out[out.find("\n\n  -?, --help"):]
        self.assertTrue(tail.startswith(
            "\n\n  -?, --help                 give this help list\n"
            "      --usage                give a short usage message\n"
            "      --version              print program version\n"
            "\n" + NOTE + "\nThe backup suffix is"), tail[:400])
        self.assertIn("\n  -V, --label=TEXT ", out)
        # Documentation-only entries (the format names) begin at column 2.
        self.assertIn("\n FORMAT is one of the following:\n"
                      "  v7" + " " * 25 + "old V7 pelk format\n"
                      "  oldkuv" + " " * 21 + "KUV format as per pelk <= 1.12\n", out)
        self.assertIn("\n  posix" + " " * 22 + "same as pax\n", out)
        self.assertNotIn("program-name", out)
        self.assertNotIn("--HANG", out)
        self.assertEqual(out.count("Mandatory or optional"), 1)
        self.assertEqual(overlong(lines), [])
        self.assertTrue(out.endswith("\n") and not out.endswith("\n\n"))

    def test_help_fmt(self):
        default = self.help("--help").stdout
        cases = [
            # (ARGP_HELP_FMT, stderr, check of the output)
            ("opt-doc-col=40", "", "opt40"),
            ("rmargin=20,opt-doc-col=40",
             "pelk: ARGP_HELP_FMT: rmargin value is less than or equal to opt-doc-col\n", "same"),
            ("dup-args", "", "dup"),
            ("no-such-thing", "pelk: no-such-thing: Unknown ARGP_HELP_FMT parameter\n", "same"),
            ("opt-doc-col", "pelk: opt-doc-col: ARGP_HELP_FMT parameter requires a value\n",
             "same"),
            ("rmargin=-1", "pelk: rmargin: ARGP_HELP_FMT parameter must be positive\n", "same"),
            ("dup-args-note, =3", "pelk: Garbage in ARGP_HELP_FMT: =3\n", "same"),
            ("rmargin=60", "", "narrow"),
        ]
        for fmt, err, check in cases:
            with self.subTest(fmt=fmt):
                r = self.help("--help", env={"ARGP_HELP_FMT": fmt})
                self.assertEqual(r.stderr, err)
                out = r.stdout
                if check == "same":
                    self.assertEqual(out, default)
                elif check == "opt40":
                    self.assertIn("\n  -f, --file=ARCHIVE" + " " * 20 + "use archive file", out)
                    self.assertIn("\n      --force-local" + " " * 21 + "archive file", out)
                    for line in out.splitlines():
                        m = OPTION_LINE.match(line)
                        if m and m.group(2) and len(m.group(1)) + 2 < 37:
                            self.assertEqual(line.index(m.group(2)), 40, line)
                elif check == "dup":
                    self.assertIn("\n  -f ARCHIVE, --file=ARCHIVE use archive file", out)
                    self.assertIn("\n  -b BLOCKS, --blocking-factor=BLOCKS\n", out)
                    self.assertNotIn("Mandatory", out)
                elif check == "narrow":
                    lines = out.splitlines()
                    self.assertEqual(overlong(lines, 60), [])
                    self.assertIn("  -f, --file=ARCHIVE         use archive file or device\n"
                                  + " " * 29 + "ARCHIVE\n", out)

    def test_pelk_usage(self):
        r = self.help("--usage")
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        m = re.match(r"^Usage: pelk \[-([^\] ]+)\] ", lines[0])
        self.assertTrue(m, lines[0])
        letters = m.group(1)
        for letter in "AcdrtuxvkpzjJ?":
            self.assertIn(letter, letters)
        for letter in "fbCTV":  # these take arguments
            self.assertNotIn(letter, letters)
        self.assertEqual(len(letters), len(set(letters)))
        for line in lines[1:]:
            self.assertRegex(line, r"^ {12}\[")
        self.assertEqual(overlong(lines), [])
        text = " ".join(l.strip() for l in lines)
        for item in ["[-f ARCHIVE]", "[-b BLOCKS]", "[--file=ARCHIVE]", "[--totals[=SIGNAL]]",
                     "[--create]", "[--help]", "[--usage]", "[--version]"]:
            self.assertIn(" " + item + " ", text)
        self.assertTrue(text.endswith(" [FILE]..."), text[-100:])
        self.assertNotIn("program-name", text)
        self.assertNotIn("--HANG", text)
        # Items are packed: none would have fitted on the line before.
        for line, nxt in zip(lines, lines[1:]):
            rest = nxt.strip()
            first_item = rest[:rest.find("] [") + 1] if "] [" in rest else rest
            self.assertGreater(len(line) + 1 + len(first_item), 79, (line, nxt))

    def test_tapd_help_and_usage(self):
        r = self.run_tapd("--program-name=tapd", "--help")
        self.assertRun(r, 0, err="", out=(
            "Usage: tapd [OPTION...] [FILE]\n"
            "Manipulate a tape drive, accepting commands from a remote process\n"
            "\n"
            "      --debug=NUMBER         set debug level\n"
            "      --debug-file=FILE      set debug output file name\n"
            "\n"
            "  -?, --help                 give this help list\n"
            "      --usage                give a short usage message\n"
            "  -V, --version              print program version\n"))
        r = self.run_tapd("--program-name=tapd", "--usage")
        self.assertRun(r, 0, err="", out=(
            "Usage: tapd [-?V] [--debug=NUMBER] [--debug-file=FILE] [--help] [--usage]\n"
            "            [--version] [FILE]\n"))


if __name__ == "__main__":
    unittest.main()
