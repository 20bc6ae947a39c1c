"""The manual pages and the bash completion generated from the option tables,
and what `cmake --install` puts in place."""

import os
import re
import shutil
import subprocess
import unittest

import pelktest
from pelktest import PelkTestCase

DOCDIR = os.environ.get("PELK_DOCDIR", "")
BUILDDIR = os.path.dirname(DOCDIR) if DOCDIR else ""


def long_options(help_text):
    return sorted(set(re.findall(r"(?<![\w-])--[a-zA-Z][\w-]*", help_text)))


@unittest.skipUnless(DOCDIR and os.path.isdir(DOCDIR), "PELK_DOCDIR does not name the generated pages")
class ManualPageTest(PelkTestCase):
    def render(self, page):
        man = shutil.which("man")
        if not man:
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8")
        proc = subprocess.run([man, "--warnings", "-l", os.path.join(DOCDIR, page)],
                              capture_output=True, env=env, timeout=60)
        self.assertEqual(proc.returncode, 0, proc)
        self.assertEqual(proc.stderr.decode(), "", "the page renders with warnings")
        return proc.stdout.decode()

    def test_every_option_of_the_help_is_in_the_page(self):
        for program, page in ((pelktest.PELK, "pelk.1"), (pelktest.TAPD, "tapd.8")):
            with self.subTest(page=page):
                helped = pelktest.run(["--help"], program=program)
                self.assertEqual(helped.status, 0, helped)
                text = self.render(page)
                # Hyphenation at the right margin would split long names.
                flat = re.sub(r"\u2010\n\s*|-\n\s*", "-", text)
                missing = [o for o in long_options(helped.stdout) if o not in flat]
                self.assertEqual(missing, [], "options of --help missing from %s" % page)

    def test_sections_of_the_pelk_page(self):
        text = self.render("pelk.1")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "SUBCOMMANDS", "OPTIONS", "ENVIRONMENT",
                        "EXIT STATUS", "EXAMPLES", "FILES", "SEE ALSO"):
            with self.subTest(section=section):
                self.assertRegex(text, r"(?m)^%s$" % section)
        # Short forms and arguments stand with the option, in its group.
        self.assertIn("-g FILE, --listed-incremental=FILE", text)
        self.assertIn("--occurrence[=NUMBER]", text)
        self.assertRegex(text, r"(?s)Compression options.*-z, --gzip, --gunzip, --ungzip\s+filter the archive through gzip")
        self.assertIn("PELK_OPTIONS", text)

    def test_every_option_has_its_text_under_its_own_group(self):
        text = self.render("pelk.1")
        options = text[text.index("\nOPTIONS\n"):text.index("\nBACKUPS\n")]
        # Groups are headed by lines indented 3 columns, options by lines
        # indented 7, their text by lines indented 14 (or on the same line).
        group, seen, bare = None, [], []
        lines = options.split("\n")
        for i, line in enumerate(lines):
            if re.match(r" {3}\S", line):
                group = line.strip()
                seen.append(group)
            elif re.match(r" {7}-", line):
                # A short heading has its text on the same line, at column 14.
                short = re.match(r" {7}(\S{1,6} +)\S", line)
                heading = [line.strip()] if not short or len(short.group(1)) != 7 else [short.group(1).strip()]
                if not short and not re.match(r" {14}\S", lines[i + 1]):
                    bare.append(line.strip())
                if heading[0] in ("--posix", "--pax-option=keyword[[:]=value][,keyword[[:]=value]]...",
                                  "-V TEXT, --label=TEXT"):
                    self.assertEqual(group, "Archive format selection", heading[0])
        self.assertEqual(bare, [], "options without text")
        self.assertEqual(len(seen), len(set(seen)), "a group heading repeated: %s" % seen)
        self.assertIn("Other options", seen)
        # The format names are listed inside the entry of --format.
        self.assertRegex(options, r"-H FORMAT, --format=FORMAT\n +create archive of the given format\n\n"
                                  r" +FORMAT is one of the following:\n\n {14,}v7 +old V7 pelk format")
        self.assertRegex(options, r"--lzop +filter the archive through lzop")

    def test_files_section(self):
        text = self.render("pelk.1")
        files = text[text.index("\nFILES\n"):text.index("\nSEE ALSO\n")]
        self.assertEqual(re.sub(r"\s+", " ", files).strip(),
                         "FILES /usr/libexec/tapd The remote tape server started on the other host for "
                         "archives named host:file. /dev/tty The answers to the volume prompt and to the "
                         "questions of --interactive are read from it when standard input carries the "
                         "archive (or, for --interactive, a name list), and from standard input otherwise; "
                         "the volume prompt itself is written to standard error, the questions to the "
                         "listing output. The checkpoint actions bell and ttyout write to it."
                         .replace("/usr/libexec/tapd", self.tapd_command()))

    def tapd_command(self):
        shown = pelktest.run(["--show-defaults"])
        return re.search(r"--tapd-command=(\S+)", shown.stdout).group(1)


@unittest.skipUnless(DOCDIR and os.path.isdir(DOCDIR), "PELK_DOCDIR does not name the generated completion")
class CompletionTest(PelkTestCase):
    def complete(self, *words, cwd=None):
        bash = shutil.which("bash")
        if not bash:
            self.skipTest("bash is not installed")
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); _pelk; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        proc = subprocess.run([bash, "-c", script, "bash", os.path.join(DOCDIR, "pelk.bash"),
                               "pelk", *words], capture_output=True, cwd=cwd or self.dir, timeout=60)
        self.assertEqual(proc.returncode, 0, proc)
        return sorted(line for line in proc.stdout.decode().split("\n") if line)

    def test_option_words(self):
        cases = [
            (("--form",), ["--format="]),
            (("--listed-inc",), ["--listed-incremental="]),
            (("--format=p",), ["pax", "posix"]),
            (("-H", "o"), ["oldkuv"]),
            (("--quoting-style=sh",), ["shell", "shell-always"]),
            (("--warning=no-file-c",), ["no-file-changed"]),
            (("--sparse-version=",), ["0.0", "0.1", "1.0"]),
            (("--ext",), ["--extract"]),
            (("--vers",), ["--version"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)

    def test_archives_by_suffix_after_f(self):
        self.tree({"a.pelk": "", "b.txt": "", "c.tgz": "", "d.pk.xz": "", "sub": {"x": ""}})
        self.assertEqual(self.complete("-tf", "-f", ""), ["a.pelk", "c.tgz", "d.pk.xz", "sub/"])
        self.assertEqual(self.complete("-t", "--file=c"), ["c.tgz"])

    def test_subcommands_first(self):
        got = self.complete("--c")
        self.assertIn("--create", got)
        self.assertIn("--catenate", got)


@unittest.skipUnless(BUILDDIR and shutil.which("cmake"), "the build tree or cmake is not at hand")
class InstallTest(PelkTestCase):
    def test_install_puts_programs_pages_and_completion(self):
        prefix = self.path("prefix")
        proc = subprocess.run(["cmake", "--install", BUILDDIR, "--prefix", prefix],
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc)
        for name in ("bin/pelk", "libexec/tapd", "share/man/man1/pelk.1", "share/man/man8/tapd.8",
                     "share/bash-completion/completions/pelk"):
            with self.subTest(name=name):
                self.assertTrue(os.path.isfile(os.path.join(prefix, name)), name)


if __name__ == "__main__":
    unittest.main()
