// Writes the manual pages and the shell completion from the programs' own
// option tables, so that neither can drift from what the programs accept.
//
//   pelk-gendoc pelk.1 FILE      the archiver's manual page
//   pelk-gendoc tapd.8 FILE      the server's manual page
//   pelk-gendoc completion FILE  the bash completion of pelk
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "kuv/argp.h"
#include "kuv/quotearg.h"
#include "options.h"
#include "system.h"
#include "tapd/tapd.h"
#include "warning.h"

namespace {

// One option as the pages show it: every name it answers to and its text.
struct shown_option {
  std::vector<std::string> shorts;  // "-x"
  std::vector<std::string> longs;   // "--name"
  const char* arg = nullptr;
  bool arg_optional = false;
  std::string doc;
  int group = 0;
  // The documentation rows that list this option's values ("FORMAT is one
  // of the following:" and the format names after --format).
  std::string values_title;
  std::vector<std::pair<std::string, std::string>> values;
};

struct shown_group {
  std::string title;
  int group = 0;
  std::vector<shown_option> options;
  std::vector<std::pair<std::string, std::string>> doc_rows;  // OPTION_DOC rows
};

std::string option_text(const kuv_parser_def& def, const kuv_option& o) {
  const char* doc = o.doc ? o.doc : "";
  if (def.help_filter) {
    std::string rewritten = def.help_filter(o.key, doc);
    if (!rewritten.empty()) return rewritten;
  }
  return doc;
}

// The groups of a table in table order; hidden options are left out, as
// the help output leaves them out.
std::vector<shown_group> collect(const kuv_parser_def& def) {
  std::vector<shown_group> groups;
  int group = 0;
  shown_option* last = nullptr;
  auto group_for = [&](int g) -> shown_group& {
    for (auto& sg : groups)
      if (sg.group == g) return sg;
    groups.push_back(shown_group{"", g, {}, {}});
    return groups.back();
  };
  for (const kuv_option* o = def.options; o->name || o->key || o->doc; o++) {
    if (o->group) group = o->group;
    if (!o->name && !o->key) {
      group_for(group).title = o->doc ? o->doc : "";
      last = nullptr;
      continue;
    }
    if (o->flags & OPTION_DOC) {
      std::string name = o->name ? o->name : "";
      size_t start = name.find_first_not_of(' ');
      group_for(group).doc_rows.emplace_back(start == std::string::npos ? "" : name.substr(start),
                                             o->doc ? o->doc : "");
      continue;
    }
    if (o->flags & OPTION_ALIAS) {
      if (last && o->name) last->longs.push_back(std::string("--") + o->name);
      continue;
    }
    if (o->flags & OPTION_HIDDEN) {
      last = nullptr;
      continue;
    }
    shown_option so;
    if (o->key > 0 && o->key < 128 && std::isprint(o->key))
      so.shorts.push_back(std::string("-") + static_cast<char>(o->key));
    if (o->name) so.longs.push_back(std::string("--") + o->name);
    so.arg = o->arg;
    so.arg_optional = o->flags & OPTION_ARG_OPTIONAL;
    so.doc = option_text(def, *o);
    so.group = group;
    auto& sg = group_for(group);
    sg.options.push_back(so);
    last = &sg.options.back();
  }
  // A group of documentation rows alone lists the values of the option just
  // before it, and is shown with that option.
  for (size_t i = 1; i < groups.size(); i++) {
    shown_group& g = groups[i];
    if (!g.options.empty() || g.doc_rows.empty() || groups[i - 1].options.empty()) continue;
    shown_option& owner = groups[i - 1].options.back();
    owner.values_title = g.title;
    owner.values = std::move(g.doc_rows);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i--));
  }
  return groups;
}

// Text for roff: backslashes and hyphens escaped, no line starting with a
// control character.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  return out;
}

// A block of help text: paragraphs become .PP, lines indented by the help
// layout are kept as they stand.
std::string roff_block(std::string_view text) {
  std::string out;
  bool in_nofill = false;
  size_t pos = 0;
  bool pending_break = false;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      pending_break = true;
      if (pos > text.size()) break;
      continue;
    }
    bool indented = line.size() > 1 && line[0] == ' ';
    if (indented != in_nofill) {
      out += indented ? ".PP\n.nf\n" : ".fi\n.PP\n";
      in_nofill = indented;
      pending_break = false;
    } else if (pending_break) {
      out += in_nofill ? ".sp\n" : ".PP\n";
      pending_break = false;
    }
    out += roff(line);
    out += '\n';
  }
  if (in_nofill) out += ".fi\n";
  return out;
}

std::string option_heading(const shown_option& o) {
  std::string out;
  auto add = [&](const std::string& name, bool is_long) {
    if (!out.empty()) out += ", ";
    out += "\\fB" + roff(name) + "\\fR";
    if (!o.arg) return;
    std::string arg = "\\fI" + roff(o.arg) + "\\fR";
    if (is_long) out += o.arg_optional ? "[=" + arg + "]" : "=" + arg;
    else out += o.arg_optional ? "[" + arg + "]" : " " + arg;
  };
  for (const auto& s : o.shorts) add(s, false);
  for (const auto& l : o.longs) add(l, true);
  return out;
}

std::string title_of(const std::string& t) {
  std::string s = t;
  while (!s.empty() && (s.back() == ':' || s.back() == ' ')) s.pop_back();
  return s;
}

void doc_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  for (const auto& [name, doc] : rows) out += ".TP\n\\fB" + roff(name) + "\\fR\n" + roff(doc) + "\n";
}

void option_list(std::string& out, const shown_group& g) {
  for (const auto& o : g.options) {
    out += ".TP\n" + option_heading(o) + "\n";
    out += o.doc.empty() ? std::string("\\&\n") : roff(o.doc) + "\n";
    if (o.values.empty()) continue;
    out += ".RS\n.PP\n" + roff(o.values_title) + "\n";
    doc_rows(out, o.values);
    out += ".RE\n";
  }
  doc_rows(out, g.doc_rows);
}

// The option parser's own options (help, usage, version), as a group of
// their own; a short letter that the program's table already uses stays the
// program's.
shown_group parser_group(const kuv_parser_def& def) {
  shown_group g{"Other options:", -1, {}, {}};
  for (const kuv_option* o = kuv_parser_options; o->name || o->key || o->doc; o++) {
    if (o->flags & (OPTION_HIDDEN | OPTION_DOC | OPTION_ALIAS) || !o->name) continue;
    shown_option so;
    if (o->key > 0 && o->key < 128 && std::isprint(o->key) && !kuv_find_short(def, o->key))
      so.shorts.push_back(std::string("-") + static_cast<char>(o->key));
    so.longs.push_back(std::string("--") + o->name);
    so.arg = o->arg;
    so.arg_optional = o->flags & OPTION_ARG_OPTIONAL;
    so.doc = o->doc ? o->doc : "";
    g.options.push_back(so);
  }
  return g;
}

std::string pelk_page() {
  const kuv_parser_def& def = pelk_argp;
  std::string pre = def.doc, post;
  if (size_t v = pre.find('\v'); v != std::string::npos) {
    post = pre.substr(v + 1);
    pre.resize(v);
  }
  std::string examples;
  if (size_t e = pre.find("\nExamples:\n"); e != std::string::npos) {
    examples = pre.substr(e + strlen("\nExamples:\n"));
    pre.resize(e);
  }
  std::string out;
  out += ".TH PELK 1 \"\" \"pelk " + std::string(PACKAGE_VERSION) + "\" \"User Commands\"\n";
  out += ".SH NAME\npelk \\- store files and their metadata in an archive, and work on archives\n";
  out += ".SH SYNOPSIS\n.B pelk\n[\\fIOPTION\\fR...] [\\fIFILE\\fR]...\n";
  out += ".SH DESCRIPTION\n" + roff_block(pre);
  out += ".PP\nExactly one subcommand is given per run; the options that follow it modify it.\n";
  out += "Default options may be given in \\fBPELK_OPTIONS\\fR.\n";
  auto groups = collect(def);
  // The parser's own options join the table's group of the same title, as
  // in the help output.
  shown_group parser = parser_group(def);
  auto same_title = [&](const shown_group& g) { return g.title == parser.title; };
  if (auto g = std::find_if(groups.begin(), groups.end(), same_title); g != groups.end())
    g->options.insert(g->options.end(), parser.options.begin(), parser.options.end());
  else
    groups.push_back(parser);
  bool first = true;
  for (const auto& g : groups) {
    if (first) {
      out += ".SH SUBCOMMANDS\n";
      option_list(out, g);
      out += ".SH OPTIONS\n";
      first = false;
      continue;
    }
    if (g.options.empty() && g.doc_rows.empty()) continue;
    if (!g.title.empty()) out += ".SS \"" + roff(title_of(g.title)) + "\"\n";
    option_list(out, g);
  }
  if (!post.empty()) out += ".SH BACKUPS\n" + roff_block(post);
  out += ".SH QUOTING STYLES\nValid arguments of \\fB\\-\\-quoting\\-style\\fR:\n";
  for (int i = 0; quoting_style_args[i]; i++) out += std::string(i ? ", " : "") + "\\fB" + roff(quoting_style_args[i]) + "\\fR";
  out += ".\n.PP\nDefaults of this build:\n.PP\n.nf\n" + roff(default_settings_line()) + "\n.fi\n";
  out += R"(.SH ENVIRONMENT
.TP
.B PELK_OPTIONS
Default options, read before those of the command line.
.TP
.B TAPE
The archive to use when no \fB\-f\fR is given; standard input or output otherwise.
.TP
.BR SIMPLE_BACKUP_SUFFIX ", " VERSION_CONTROL
The backup suffix and the kind of backups, unless \fB\-\-suffix\fR or \fB\-\-backup\fR set them.
.TP
.B TMPDIR
The directory named in global extended headers.
.TP
.B SHELL
The shell that the volume menu starts.
.TP
.B TZ
The time zone of listings and of dates given on the command line.
.TP
.BR POSIXLY_CORRECT ", " ARGP_HELP_FMT
Option parsing in strict order, and the layout of the help output.
.PP
Commands run for the user (\fB\-\-to\-command\fR, \fB\-\-info\-script\fR, checkpoint actions)
find \fBPELK_VERSION\fR, \fBPELK_ARCHIVE\fR, \fBPELK_VOLUME\fR, \fBPELK_BLOCKING_FACTOR\fR,
\fBPELK_FORMAT\fR, \fBPELK_SUBCOMMAND\fR, \fBPELK_FILENAME\fR and the other member
variables in their environment.
.SH EXIT STATUS
.TP
.B 0
Success.
.TP
.B 1
Some files differ (\fB\-d\fR), or changed or vanished while they were archived.
.TP
.B 2
A fatal error, or errors met along the way.
.TP
.B 64
The option parser met a command line it cannot read.
.TP
.B 128
A remote host could not be found.
)";
  out += ".SH EXAMPLES\n" + roff_block(examples);
  out += ".SH FILES\n.TP\n.B " + roff(DEFAULT_TAPD_COMMAND) +
         "\nThe remote tape server started on the other host for archives named \\fIhost\\fR:\\fIfile\\fR.\n"
         ".TP\n.B /dev/tty\n"
         "The answers to the volume prompt and to the questions of \\fB\\-\\-interactive\\fR are read from it\n"
         "when standard input carries the archive (or, for \\fB\\-\\-interactive\\fR, a name list), and from\n"
         "standard input otherwise; the volume prompt itself is written to standard error, the questions\n"
         "to the listing output. The checkpoint actions \\fBbell\\fR and \\fBttyout\\fR write to it.\n";
  out += ".SH SEE ALSO\n.BR tapd (8)\n";
  return out;
}

std::string tapd_page() {
  const kuv_parser_def& def = tapd_parser;
  std::string out;
  out += ".TH TAPD 8 \"\" \"pelk " + std::string(PACKAGE_VERSION) + "\" \"System Administration\"\n";
  out += ".SH NAME\ntapd \\- remote tape server of pelk\n";
  out += ".SH SYNOPSIS\n.B tapd\n[\\fIOPTION\\fR...] [\\fIFILE\\fR]\n";
  out += ".SH DESCRIPTION\n" + roff_block(def.doc) + ".PP\n";
  out += "\\fBtapd\\fR is started by \\fBpelk\\fR(1) through a remote shell to reach an archive named\n"
         "\\fIhost\\fR:\\fIfile\\fR. It reads one-line commands on its standard input, performs them on\n"
         "one local file or tape drive, and answers on its standard output. It ends when the client\n"
         "closes the device or its input ends.\n";
  out += ".SH OPTIONS\n";
  for (const auto& g : collect(def)) option_list(out, g);
  option_list(out, parser_group(def));
  out += ".PP\nA \\fIFILE\\fR operand names the debug output file, as \\fB\\-\\-debug\\-file\\fR does.\n";
  out += R"(.SH EXIT STATUS
.TP
.B 0
The conversation ended normally.
.TP
.B 1
A fatal problem: bad options, a debug file that cannot be opened, or a protocol failure.
.SH SEE ALSO
.BR pelk (1)
)";
  return out;
}

std::string words(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string completion() {
  std::vector<std::string> longs, shorts, subcommands, formats;
  auto groups = collect(pelk_argp);
  for (const auto& g : groups) {
    for (const auto& o : g.options) {
      for (const auto& l : o.longs) longs.push_back(o.arg && !o.arg_optional ? l + "=" : l);
      for (const auto& s : o.shorts) shorts.push_back(s);
      if (&g == &groups.front()) {
        for (const auto& l : o.longs) subcommands.push_back(l);
        for (const auto& s : o.shorts) subcommands.push_back(s);
      }
    }
    for (const auto& o : g.options)
      if (o.longs.size() && o.longs[0] == "--format")
        for (const auto& v : o.values) formats.push_back(v.first);
  }
  for (const auto& o : parser_group(pelk_argp).options)
    for (const auto& l : o.longs) longs.push_back(l);
  std::vector<std::string> quoting, warnings = {"none"}, suffixes = {"pelk"};
  for (int i = 0; quoting_style_args[i]; i++) quoting.emplace_back(quoting_style_args[i]);
  for (int i = 0; warning_words[i]; i++) {
    warnings.emplace_back(warning_words[i]);
    warnings.push_back(std::string("no-") + warning_words[i]);
  }
  for (const char* s : compression_suffix_list()) suffixes.emplace_back(s);
  std::string suffix_glob;
  for (const auto& s : suffixes) suffix_glob += (suffix_glob.empty() ? "" : "|") + s;

  std::string out = "# bash completion for pelk; generated from its option table.\n";
  out += "_pelk()\n{\n";
  out += "    local cur prev\n";
  out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += "    COMPREPLY=()\n";
  out += "    local longs=\"" + words(longs) + "\"\n";
  out += "    local subcommands=\"" + words(subcommands) + "\"\n";
  out += "    local formats=\"" + words(formats) + "\"\n";
  out += "    local quoting=\"" + words(quoting) + "\"\n";
  out += "    local warnings=\"" + words(warnings) + "\"\n";
  out += "    local sparse_versions=\"0.0 0.1 1.0\"\n";
  out += R"(    _pelk_archives() {
        local IFS=$'\n' f
        COMPREPLY=()
        for f in $(compgen -f -- "$1"); do
            if [[ -d $f ]]; then
                COMPREPLY+=("$f/")
            elif [[ $f == *.@()" + suffix_glob + R"() ]]; then
                COMPREPLY+=("$f")
            fi
        done
        compopt -o nospace 2>/dev/null
    }
    case "$cur" in
        --format=*)
            COMPREPLY=($(compgen -W "$formats" -- "${cur#*=}")); return ;;
        --quoting-style=*)
            COMPREPLY=($(compgen -W "$quoting" -- "${cur#*=}")); return ;;
        --warning=*)
            COMPREPLY=($(compgen -W "$warnings" -- "${cur#*=}")); return ;;
        --sparse-version=*)
            COMPREPLY=($(compgen -W "$sparse_versions" -- "${cur#*=}")); return ;;
        --file=*)
            _pelk_archives "${cur#*=}"; return ;;
        --*)
            COMPREPLY=($(compgen -W "$longs" -- "$cur"))
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
            return ;;
    esac
    case "$prev" in
        -f|--file)
            _pelk_archives "$cur"; return ;;
        -H|--format)
            COMPREPLY=($(compgen -W "$formats" -- "$cur")); return ;;
        -C|--directory)
            COMPREPLY=($(compgen -d -- "$cur")); return ;;
    esac
    if [[ $COMP_CWORD -eq 1 && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur")); return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}
shopt -s extglob 2>/dev/null
complete -F _pelk pelk
)";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s pelk.1|tapd.8|completion FILE\n", argv[0]);
    return 2;
  }
  std::string what = argv[1], text;
  if (what == "pelk.1") text = pelk_page();
  else if (what == "tapd.8") text = tapd_page();
  else if (what == "completion") text = completion();
  else {
    fprintf(stderr, "%s: unknown output %s\n", argv[0], argv[1]);
    return 2;
  }
  FILE* f = fopen(argv[2], "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
