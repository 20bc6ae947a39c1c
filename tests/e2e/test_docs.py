"""The manual pages and the shell completions generated from the option
tables, and what `cmake --install` puts in place."""

import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import unittest
from unittest import mock

import pelktest
from pelktest import PelkTestCase

DOCDIR = os.path.abspath(os.environ["PELK_DOCDIR"]) if os.environ.get("PELK_DOCDIR") else ""
BUILDDIR = os.path.dirname(DOCDIR) if DOCDIR else ""


def clean_env(home, **extra):
    """An environment made afresh, so that nothing of the caller's (DESTDIR,
    MANOPT, BASH_ENV, ZDOTDIR, the shells' data directories) reaches the
    programs the tests run."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LC_ALL": "C.UTF-8"}
    env.update(extra)
    return env


def long_options(help_text):
    return sorted(set(re.findall(r"(?<![\w-])--[a-zA-Z][\w-]*", help_text)))


@unittest.skipUnless(DOCDIR and os.path.isdir(DOCDIR), "PELK_DOCDIR does not name the generated pages")
class ManualPageTest(PelkTestCase):
    def render(self, page):
        man = shutil.which("man")
        if not man:
            self.skipTest("man is not installed")
        env = clean_env(self.dir, MANWIDTH="100")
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
        self.assertEqual(re.sub(r"\s+", " ", re.sub(r"\u2010\n\s*", "", files)).strip(),
                         "FILES /usr/libexec/tapd The remote tape server started on the other host for "
                         "archives named host:file. /dev/tty The answers to the volume prompt and to the "
                         "questions of --interactive are read from it when standard input carries the "
                         "archive (or, for --interactive, a name list), and from standard input otherwise; "
                         "the volume prompt itself is written to standard error, the questions to the "
                         "listing output. The checkpoint actions bell and ttyout write to it. "
                         ".pelk-XXXXXXXXXX A file being extracted, a snapshot or an archive being rewritten, "
                         "under its temporary name in the directory of the file it replaces (see "
                         "INTERRUPTIONS AND CONCURRENT WRITERS)."
                         .replace("/usr/libexec/tapd", self.tapd_command()))

    def tapd_command(self):
        shown = pelktest.run(["--show-defaults"])
        return re.search(r"--tapd-command=(\S+)", shown.stdout).group(1)


class Terminal:
    """An interactive shell on a pseudo-terminal, where `pelk` is a function
    that prints its arguments between control characters: keys typed after the
    prompt go through the shell's own completion, and the words the line ends
    up with come back.  Every step waits for output, never for time."""

    PROMPT = "pelk-test> "

    def __init__(self, test, argv, env):
        self.test = test
        self.fd, child = pty.openpty()
        self.proc = subprocess.Popen(argv, stdin=child, stdout=child, stderr=child, cwd=test.path("work"),
                                     env=env, start_new_session=True)
        os.close(child)
        test.addCleanup(self.close)
        self.buffer = b""
        self.wait_for(self.PROMPT.encode())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.fd)

    def wait_for(self, token):
        """Reads until token; returns what came before it and keeps the rest."""
        while token not in self.buffer:
            ready, _, _ = select.select([self.fd], [], [], 60)
            self.test.assertTrue(ready, "the shell stopped answering after %r" % self.buffer)
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            self.test.assertTrue(chunk, "the shell ended after %r" % self.buffer)
            self.buffer += chunk
        before, _, self.buffer = self.buffer.partition(token)
        return before

    def line(self, keys):
        """Types keys and a newline; returns the words pelk was called with."""
        os.write(self.fd, keys.encode() + b"\n")
        self.wait_for(b"\036")
        words = self.wait_for(b"\037").decode().split("\036")
        self.wait_for(self.PROMPT.encode())
        return words


# What the stand-in prints: each word after \036, then \037.
STAND_IN = "pelk() { printf '\\036%s' \"$@\"; printf '\\037\\n'; }\n"

# Tab completes as the user sees it; ^T (bound by each shell's set-up below)
# inserts every match, so that a list of matches comes back as words.
ALL = "\x14"


@unittest.skipUnless(DOCDIR and os.path.isdir(DOCDIR), "PELK_DOCDIR does not name the generated completion")
class CompletionTest(PelkTestCase):
    # Each shell hands "--format=p" to the completion in its own way (bash
    # as three words by COMP_WORDBREAKS); the replies must fit the line.
    VALUE_CASES = [
        ("--format=p" + ALL, ["--format=pax", "posix"]),
        ("--format=us\t", ["--format=ustar"]),
        ("--format=" + ALL, ["--format=kuv", "oldkuv", "pax", "posix", "ustar", "v7"]),
        ("-H u" + ALL, ["-H", "ustar"]),
        ("--quoting-style=sh" + ALL, ["--quoting-style=shell", "shell-always"]),
        ("--warning=no-file-c\t", ["--warning=no-file-changed"]),
        ("--sparse-version=" + ALL, ["--sparse-version=0.0", "0.1", "1.0"]),
        ("--sort=" + ALL, ["--sort=inode", "name", "none"]),
        ("--list-format=j\t", ["--list-format=json"]),
        ("--file=c\t", ["--file=c.tgz"]),
        ("-f sub/\t", ["-f", "sub/x.pelk"]),
        ("--directory=s\t", ["--directory=sub/"]),
        ("--form\t", ["--format="]),
        ("--vers\t", ["--version"]),
    ]

    def setUp(self):
        super().setUp()
        self.tree({"a.pelk": "", "b.txt": "", "c.tgz": "", "d.pk.xz": "", "sub": {"x.pelk": ""}}, under="work")

    def shell(self, name):
        path = shutil.which(name)
        if not path:
            self.skipTest("%s is not installed" % name)
        return path

    def bash(self, wordbreaks=None):
        rc = self.path("bashrc")
        with open(rc, "w") as f:
            f.write("PS1='%s'\nsource '%s'\n%s" % (Terminal.PROMPT, os.path.join(DOCDIR, "pelk.bash"), STAND_IN))
            f.write("bind 'set bell-style none'\nbind 'set enable-bracketed-paste off'\n"
                    "bind '\"\\C-t\": insert-completions'\n")
            if wordbreaks is not None:
                f.write("COMP_WORDBREAKS=%s\n" % wordbreaks)
        return Terminal(self, [self.shell("bash"), "--noprofile", "--rcfile", rc, "-i"],
                        clean_env(self.dir, TERM="dumb", INPUTRC="/dev/null"))

    def test_bash_option_values(self):
        # By default "=" breaks words; a user may take it out of COMP_WORDBREAKS.
        for wordbreaks in (None, "$' \\t\\n\"\\'\\'><;|&(:'"):
            term = self.bash(wordbreaks)
            for keys, expected in self.VALUE_CASES:
                with self.subTest(wordbreaks=wordbreaks, keys=keys):
                    words = term.line("pelk " + keys)
                    # Matches inserted together repeat the option when it is
                    # part of the word completed.
                    prefix = re.match(r"--[\w-]+=|", words[0]).group(0)
                    if prefix:
                        words[1:] = [w[len(prefix):] if w.startswith(prefix) else w for w in words[1:]]
                    self.assertEqual(words, expected)

    def test_bash_archives_subcommands_and_files(self):
        term = self.bash()
        cases = [
            ("-tf -f " + ALL, ["-tf", "-f", "a.pelk", "c.tgz", "d.pk.xz", "sub/"]),
            ("--ext\t", ["--extract"]),
            ("--c" + ALL, None),
            ("-x b\t", ["-x", "b.txt"]),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                got = term.line("pelk " + keys)
                if expected is None:
                    self.assertIn("--create", got)
                    self.assertIn("--catenate", got)
                else:
                    self.assertEqual(got, expected)

    def share(self, source, name):
        """The generated file under the name a shell looks for, in a data
        directory laid out as the install lays it out."""
        path = self.path("share", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(os.path.join(DOCDIR, source), path)
        return os.path.dirname(path)

    def test_zsh(self):
        fpath = self.share("pelk.zsh", "zsh/vendor-completions/_pelk")
        zdotdir = self.path("zdotdir")
        os.mkdir(zdotdir)
        with open(os.path.join(zdotdir, ".zshrc"), "w") as f:
            f.write("PS1='%s'\nfpath=(%s $fpath)\nautoload -Uz compinit && compinit -u -D\n%s"
                    % (Terminal.PROMPT, fpath, STAND_IN))
            f.write("zle -C pelk-all complete-word _generic\nbindkey '^T' pelk-all\n"
                    "zstyle ':completion:pelk-all:*' completer _all_matches _complete\n"
                    "zstyle ':completion:pelk-all:*' insert true\n")
        term = Terminal(self, [self.shell("zsh"), "-i"], clean_env(self.dir, TERM="dumb", ZDOTDIR=zdotdir))
        # zsh takes back a "/" or "=" it added when the line ends there.
        cases = [
            ("--format=p" + ALL, ["--format=pax", "--format=posix"]),
            ("--format=us\t", ["--format=ustar"]),
            ("-H u\t", ["-H", "ustar"]),
            ("--quoting-style=sh" + ALL, ["--quoting-style=shell", "--quoting-style=shell-always"]),
            ("--warning=no-file-c\t", ["--warning=no-file-changed"]),
            ("--sparse-version=1\t", ["--sparse-version=1.0"]),
            ("--sort=i\t", ["--sort=inode"]),
            ("--file=" + ALL, ["--file=a.pelk", "--file=c.tgz", "--file=d.pk.xz", "--file=sub"]),
            ("-tf " + ALL, ["-tf", "a.pelk", "c.tgz", "d.pk.xz", "sub"]),
            ("-f sub/\t", ["-f", "sub/x.pelk"]),
            ("--directory=" + ALL, ["--directory=sub"]),
            ("--form\tus\t", ["--format=ustar"]),
            ("--vers\t", ["--version"]),
            ("-x b\t", ["-x", "b.txt"]),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.assertEqual(term.line("pelk " + keys), expected)

    def test_fish(self):
        # fish loads a command's completion from its data directories when
        # the command is first completed; the command must be on PATH.
        data = os.path.dirname(os.path.dirname(self.share("pelk.fish", "fish/vendor_completions.d/pelk.fish")))
        cases = [
            ("--format=p", ["--format=pax", "--format=posix"]),
            ("-H u", ["ustar"]),
            ("--quoting-style=sh", ["--quoting-style=shell", "--quoting-style=shell-always"]),
            ("--warning=no-file-c", ["--warning=no-file-changed"]),
            ("--sparse-version=", ["--sparse-version=0.0", "--sparse-version=0.1", "--sparse-version=1.0"]),
            ("--list-format=", ["--list-format=json", "--list-format=text"]),
            ("--file=", ["--file=a.pelk", "--file=c.tgz", "--file=d.pk.xz", "--file=sub/"]),
            ("-tf ", ["a.pelk", "c.tgz", "d.pk.xz", "sub/"]),
            ("-f sub/", ["sub/x.pelk"]),
            ("--directory=", ["--directory=sub/"]),
            ("--form", ["--format"]),
            ("--vers", ["--version"]),
            ("-x b", ["b.txt"]),
        ]
        script = "".join("complete -C %s; echo '\036'\n" % shlex.quote("pelk " + keys) for keys, _ in cases)
        env = clean_env(self.dir, XDG_DATA_DIRS=data, XDG_CONFIG_HOME=self.path("config"),
                        PATH=os.path.dirname(os.path.abspath(pelktest.PELK)) + os.pathsep + os.environ["PATH"])
        proc = subprocess.run([self.shell("fish"), "-c", script], capture_output=True, cwd=self.path("work"),
                              env=env, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc)
        replies = proc.stdout.decode().split("\036\n")
        for (keys, expected), reply in zip(cases, replies):
            with self.subTest(keys=keys):
                self.assertEqual([line.split("\t")[0] for line in reply.splitlines()], expected)


@unittest.skipUnless(BUILDDIR and shutil.which("cmake"), "the build tree or cmake is not at hand")
class InstallTest(PelkTestCase):
    def test_install_puts_programs_pages_and_completions(self):
        prefix = self.path("prefix")
        # What a packaging shell may have set must not move the install.
        stray = {"DESTDIR": self.path("stray"), "CMAKE_INSTALL_MODE": "SYMLINK"}
        with mock.patch.dict(os.environ, stray):
            proc = subprocess.run(["cmake", "--install", BUILDDIR, "--prefix", prefix],
                                  capture_output=True, env=clean_env(self.dir), timeout=120)
        self.assertEqual(proc.returncode, 0, proc)
        self.assertFalse(os.path.exists(self.path("stray")))
        for name in ("bin/pelk", "libexec/tapd", "share/man/man1/pelk.1", "share/man/man8/tapd.8",
                     "share/bash-completion/completions/pelk", "share/zsh/vendor-completions/_pelk",
                     "share/fish/vendor_completions.d/pelk.fish"):
            with self.subTest(name=name):
                path = os.path.join(prefix, name)
                self.assertTrue(os.path.isfile(path) and not os.path.islink(path), name)


if __name__ == "__main__":
    unittest.main()
