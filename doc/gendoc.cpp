// Writes the manual pages and the shell completion from the programs' own
// option tables, so that neither can drift from what the programs accept.
//
//   pelk-gendoc pelk.1 FILE      the archiver's manual page
//   pelk-gendoc tapd.8 FILE      the server's manual page
//   pelk-gendoc bash FILE        the bash completion of pelk
//   pelk-gendoc zsh FILE         its zsh completion
//   pelk-gendoc fish FILE        its fish completion
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "kuv/argp-help.h"
#include "kuv/argp.h"
#include "kuv/option_table.h"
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
  // Null when the option takes no value. The pointer is the table's own string, not a copy, so the
  // table must outlive this record.
  const char* arg = nullptr;
  // Tells nothing by itself while arg is null; readers test arg first and then choose between the
  // forms "-x[ARG]" and "-x ARG".
  bool arg_optional = false;
  // The text after the help filter has had its say, so it can differ from the table's doc string.
  std::string doc;
  int group = 0;
  // The documentation rows that list this option's values ("FORMAT is one
  // of the following:" and the format names after --format).
  std::string values_title;
  // Pairs of value name and explanation. They stay empty until the last pass of collect moves a
  // group of documentation rows here; the manual prints both halves, while the completions take
  // the names alone.
  std::vector<std::pair<std::string, std::string>> values;
};

// One heading of the help output with what stands under it. Options and documentation rows are
// kept apart, so a group that mixes them is printed with its options first and its rows after
// them.
struct shown_group {
  std::string title;
  // The number the table gives the group, used by collect to find it again. The group made by
  // parser_group carries -1.
  int group = 0;
  std::vector<shown_option> options;
  std::vector<std::pair<std::string, std::string>> doc_rows;  // OPTION_DOC rows
};

// Lets the parser's help filter replace an option's text, as for texts completed at run time. An
// empty answer from the filter means that it has nothing to say, and the table's own text stands;
// a null doc becomes an empty string, so callers need no null check.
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
  // Groups stand in the order in which their numbers first turn up and are not sorted. Both
  // pelk_page and completed_options rely on this, since they take the first group to be the
  // subcommands.
  std::vector<shown_group> groups;
  int group = 0;
  // The option that a following alias entry belongs to, or null when there is none. It points into
  // a group's options buffer. Adding another group may move the group objects, but a moved vector
  // keeps its buffer; adding an option to the same group may replace the buffer, and then last is
  // set anew at once.
  shown_option* last = nullptr;
  // Finds the group with this number or appends an empty one, so entries with the same number meet
  // in one group even when others stand between them. The reference holds only until the next
  // group is appended, so it is used at once and not kept.
  auto group_for = [&](int g) -> shown_group& {
    for (auto& sg : groups)
      if (sg.group == g) return sg;
    groups.push_back(shown_group{"", g, {}, {}});
    return groups.back();
  };
  // The table ends at the entry with no name, no key and no doc. An entry with a doc alone is
  // therefore not the end but a group heading.
  for (const kuv_option* o = def.options; o->name || o->key || o->doc; o++) {
    // A zero group means "same as the entry before": entries numbered 10, 0, 0, 20 land in groups
    // 10, 10, 10 and 20.
    if (o->group) group = o->group;
    if (!o->name && !o->key) {
      // A heading names the group that is current after its own number has been applied.
      // Forgetting the last option keeps an alias behind a heading from joining an option of the
      // group above.
      group_for(group).title = o->doc ? o->doc : "";
      last = nullptr;
      continue;
    }
    // This test comes before those for aliases and hidden entries, so a documentation row is kept
    // as a row whatever other flags it has, and it leaves last untouched.
    if (o->flags & OPTION_DOC) {
      std::string name = o->name ? o->name : "";
      // Leading spaces in a row's name serve the layout of the help output and are cut here, so "
      // name" becomes "name". A name of nothing but spaces gives npos, which substr would reject
      // with an exception, hence the separate case.
      size_t start = name.find_first_not_of(' ');
      group_for(group).doc_rows.emplace_back(start == std::string::npos ? "" : name.substr(start),
                                             o->doc ? o->doc : "");
      continue;
    }
    if (o->flags & OPTION_ALIAS) {
      // Only the alias's long name is taken; its value and text are those of the option it
      // follows. With no option remembered, as after a hidden one, the alias is dropped.
      if (last && o->name) last->longs.push_back(std::string("--") + o->name);
      continue;
    }
    if (o->flags & OPTION_HIDDEN) {
      // Without this reset, the aliases of a hidden option would be listed as further names of the
      // visible option before it.
      last = nullptr;
      continue;
    }
    shown_option so;
    // Keys outside the printable ASCII range identify options that have a long name only. Key 120
    // gives "-x", while key 300 gives no short name. The range test comes first because isprint is
    // defined only for unsigned char values and EOF.
    if (o->key > 0 && o->key < 128 && std::isprint(o->key))
      so.shorts.push_back(std::string("-") + static_cast<char>(o->key));
    if (o->name) so.longs.push_back(std::string("--") + o->name);
    so.arg = o->arg;
    so.arg_optional = o->flags & OPTION_ARG_OPTIONAL;
    so.doc = option_text(def, *o);
    so.group = group;
    auto& sg = group_for(group);
    sg.options.push_back(so);
    // Taken after the push, because the push may have moved the options already in the group.
    last = &sg.options.back();
  }
  // A group of documentation rows alone lists the values of the option just
  // before it, and is shown with that option.
  for (size_t i = 1; i < groups.size(); i++) {
    // Three things must hold for a group to be folded away: it has no options, it has rows, and
    // the group before it has an option to own them. The loop starts at 1 because the first group
    // has none before it.
    shown_group& g = groups[i];
    if (!g.options.empty() || g.doc_rows.empty() || groups[i - 1].options.empty()) continue;
    shown_option& owner = groups[i - 1].options.back();
    owner.values_title = g.title;
    owner.values = std::move(g.doc_rows);
    // Erasing brings the next group to index i, so i steps back to have that index looked at
    // again. With an option group at 0 and rows at 1, the rows go to the last option of group 0, i
    // falls to 0, and the loop's increment returns it to 1, where the former group 2 now stands.
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(i--));
  }
  return groups;
}

// Text for roff: backslashes and hyphens escaped, no line starting with a
// control character.
std::string roff(std::string_view text) {
  // Text must pass through here exactly once: a second pass would escape the backslashes that the
  // first one wrote. Font changes and requests are therefore added around the result by the
  // callers and are not part of the input.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // A dot or quote at the start of a line would be read as a roff request and the line would
    // vanish from the page. The zero-width \& in front makes it ordinary text. The start of the
    // text counts as a line start, so a caller must put it at one or accept a harmless extra \&.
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
  // Works line by line with two pieces of state: whether no-fill mode is on, and whether an empty
  // line is waiting to be turned into a break. The break is written only when another line
  // follows, so empty lines at the end leave nothing, and several in a row count as one.
  std::string out;
  bool in_nofill = false;
  size_t pos = 0;
  bool pending_break = false;
  // The bound is inclusive so that the position just behind a final newline is still visited as an
  // empty line. Since pos then moves past the size, the loop ends there, as it does after a last
  // line without a newline. An empty text yields an empty result.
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
    // A leading space marks a line whose layout matters, such as a command example or a small
    // table. A line of a single space does not count as indented.
    bool indented = line.size() > 1 && line[0] == ' ';
    if (indented != in_nofill) {
      // Changing between filled and unfilled text already starts a new paragraph, so a waiting
      // break is dropped; writing it too would add a second .PP.
      out += indented ? ".PP\n.nf\n" : ".fi\n.PP\n";
      in_nofill = indented;
      pending_break = false;
    } else if (pending_break) {
      // Inside no-fill text an empty line becomes .sp, which leaves a gap and keeps the indented
      // block as one piece; in running text it starts a new paragraph.
      out += in_nofill ? ".sp\n" : ".PP\n";
      pending_break = false;
    }
    out += roff(line);
    out += '\n';
  }
  // A text that ends in an indented block must turn filling on again, or whatever the caller
  // appends next would be set unfilled.
  if (in_nofill) out += ".fi\n";
  return out;
}

// Builds the tag line of an option with its value repeated after each name, short names first. A
// required value reads "-x ARG, --name=ARG" and an optional one "-x[ARG], --name[=ARG]", which are
// the forms the parser takes.
std::string option_heading(const shown_option& o) {
  std::string out;
  auto add = [&](const std::string& name, bool is_long) {
    if (!out.empty()) out += ", ";
    out += "\\fB" + roff(name) + "\\fR";
    // The return leaves the lambda only; the loops go on to the option's other names.
    if (!o.arg) return;
    std::string arg = "\\fI" + roff(o.arg) + "\\fR";
    if (is_long) out += o.arg_optional ? "[=" + arg + "]" : "=" + arg;
    else out += o.arg_optional ? "[" + arg + "]" : " " + arg;
  };
  for (const auto& s : o.shorts) add(s, false);
  for (const auto& l : o.longs) add(l, true);
  return out;
}

// Cuts the colon and spaces that end a title in the help output, so that "Other options:" becomes
// the subsection heading "Other options". A title of only such characters becomes empty.
std::string title_of(const std::string& t) {
  std::string s = t;
  while (!s.empty() && (s.back() == ':' || s.back() == ' ')) s.pop_back();
  return s;
}

// Appends one tagged paragraph for each row to out. It serves both the rows that stand in a group
// and the values listed under an option.
void doc_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  for (const auto& [name, doc] : rows) out += ".TP\n\\fB" + roff(name) + "\\fR\n" + roff(doc) + "\n";
}

// Writes the body of one group without its heading, which the caller adds if it wants one. Output
// is appended, so the order of calls is the order on the page.
void option_list(std::string& out, const shown_group& g) {
  for (const auto& o : g.options) {
    out += ".TP\n" + option_heading(o) + "\n";
    // A .TP paragraph needs a line after its tag. For an option without text the empty \& fills
    // that place; otherwise the next request would follow the tag directly.
    out += o.doc.empty() ? std::string("\\&\n") : roff(o.doc) + "\n";
    if (o.values.empty()) continue;
    // The relative indent sets the values under the option's own text. It must be closed by .RE
    // below, or the options that follow would stay indented too.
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
  // The title has to match the heading used in pelk's table to the letter, colon included, since
  // pelk_page compares the two strings to decide whether to merge the groups.
  shown_group g{"Other options:", -1, {}, {}};
  for (const kuv_option* o = kuv_parser_options; o->name || o->key || o->doc; o++) {
    // Entries without a name are passed over as well, which covers headings, so the code below can
    // use the name unchecked.
    if (o->flags & (OPTION_HIDDEN | OPTION_DOC | OPTION_ALIAS) || !o->name) continue;
    shown_option so;
    // The long name is kept even when the letter is taken. If the program's table has its own
    // "-V", for example, the parser's option using that letter is shown by its long name alone.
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

// How to make the same archive twice, and the fields of the JSON listing.
static std::string reproducible_and_json_sections() {
  // This text is finished roff and does not go through roff(), so hyphens, backslashes and leading
  // dots must be escaped by hand when it is edited. It must also not contain a closing parenthesis
  // directly followed by a double quote, which would end the raw string.
  return R"(.SH REPRODUCIBLE ARCHIVES
The same tree archived twice, in another directory, on another day or another machine, gives
byte-identical archives in every format with these options (\fIN\fR is a date in seconds since
the epoch, such as the time of the last change to the sources):
.PP
.nf
\-\-sort=name \-\-mtime=@\fIN\fR \-\-clamp\-mtime \-\-owner=0 \-\-group=0 \-\-numeric\-owner
.fi
.PP
and, for the posix format, also
.PP
.nf
\-\-pax\-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime
.fi
.PP
\fB\-\-sort=name\fR stores the members in the order of their names whatever order the
directories give them in; \fB\-\-mtime\fR with \fB\-\-clamp\-mtime\fR gives files changed
after \fIN\fR the date \fIN\fR and leaves older ones their own; the owner options store the
same owner everywhere.  For posix, the name template leaves the process id (\fB%p\fR of the
default template) out of the extended headers' names, and the access and change times, which
reading the files changes, are not stored.  An extended header is dated like its member, so
\fBexthdr.mtime\fR is not needed.  Permissions are stored as the files have them.
.PP
A compressed archive stays identical when the compressor stores no name and no time of its
own: \fB\-I 'gzip \-n'\fR for gzip.
.PP
.nf
pelk \-c \-\-sort=name \-\-mtime=@1700000000 \-\-clamp\-mtime \-\-owner=0 \-\-group=0 \\
     \-\-numeric\-owner \-\-format=posix \\
     \-\-pax\-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \\
     \-I 'gzip \-n' \-f src.pelk.gz src
.fi
.SH COMPRESSION
The compression options run the compressor as a separate program between pelk and the
archive.  \fB\-\-zstd\fR (and a \fB.zst\fR or \fB.tzst\fR suffix with
\fB\-\-auto\-compress\fR) runs \fBzstd \-T0\fR when compressing, so that it uses every
processor; its output is the same bytes as with one.  A program given with arguments of
its own (\fB\-I 'zstd \-3'\fR) runs as written.
.SH JSON LISTING
With \fB\-\-list\-format=json\fR every member listed (by \fB\-t\fR, and by \fB\-v\fR while
creating, extracting or comparing) is printed as one JSON object on a line of its own, with
these fields; the names do not change between releases:
.TP
.B name
The member name (as \fB\-\-show\-transformed\-names\fR chooses; never quoted).
.TP
.B type
\fBfile\fR, \fBdirectory\fR, \fBsymlink\fR, \fBhardlink\fR, \fBcharacter\-device\fR,
\fBblock\-device\fR, \fBfifo\fR, \fBcontiguous\fR, \fBvolume\-label\fR,
\fBcontinuation\fR (a member continued from the previous volume), \fBlong\-name\fR,
\fBlong\-link\fR or \fBunknown\fR (then \fBtypeflag\fR holds the header's type character).
.TP
.BR mode ", " uid ", " gid
The permission bits and the owner and group ids, as numbers.
.TP
.BR uname ", " gname
The owner and group names the archive stores; empty when it stores none.
.TP
.B size
The bytes of data the member holds in the archive.
.TP
.BR mtime ", " mtime_sec ", " mtime_nsec
The modification time: as one decimal number with its fraction of a second, and exactly, as
whole seconds and nanoseconds.
.TP
.B link_target
For symbolic and hard links: the name linked to.
.TP
.BR devmajor ", " devminor
For devices: the device numbers.
.TP
.B real_size
For sparse members: the size of the file, holes included.
.TP
.B offset
For continued members: where in the file this volume's part starts.
.TP
.B volume
With \fB\-M\fR: the number of the volume that holds the member's header.
.TP
.B block
With \fB\-R\fR: the block number of the member's first header.
.PP
Fields that do not apply are left out.  Names and texts are written as JSON strings: valid
UTF-8 as it is, the quotation mark, the backslash and control characters escaped, and every
byte that is not part of valid UTF-8 as \fB\\udc\fR followed by the byte in two hexadecimal
digits (\fB\\udcff\fR for the byte 0xFF).  No valid UTF-8 text holds these code points, so
the original bytes can always be recovered (in Python, by encoding the string with the
\fBsurrogateescape\fR error handler).  Lines that are not members (the directories
created while extracting, the dumpdir contents of \fB\-tvvv\fR, \fB\-R\fR's notes of zero
blocks) are left out.
)";
}

std::string pelk_page() {
  // The page is put together from two sources: the description, options, quoting styles and
  // default settings come from the program's own tables, while the longer sections are fixed text
  // below. A change in behaviour described in the fixed text has to be made there by hand.
  const kuv_parser_def& def = pelk_argp;
  std::string pre = def.doc, post;
  // A vertical tab parts the text shown before the options in the help output from the text shown
  // after them. The tail is copied out before pre is shortened; without a tab, post stays empty
  // and its section is left out further down.
  if (size_t v = pre.find('\v'); v != std::string::npos) {
    post = pre.substr(v + 1);
    pre.resize(v);
  }
  std::string examples;
  // The examples are cut out of the description here and printed near the end of the page under a
  // heading of their own. The newline in front of the marker makes sure that only a line reading
  // exactly "Examples:" matches.
  if (size_t e = pre.find("\nExamples:\n"); e != std::string::npos) {
    examples = pre.substr(e + strlen("\nExamples:\n"));
    pre.resize(e);
  }
  std::string out;
  // The date field of .TH is left empty, so the page has the same content whatever day it is
  // generated on.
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
  // Compares the titles as the tables spell them, before title_of removes the colon.
  auto same_title = [&](const shown_group& g) { return g.title == parser.title; };
  if (auto g = std::find_if(groups.begin(), groups.end(), same_title); g != groups.end())
    g->options.insert(g->options.end(), parser.options.begin(), parser.options.end());
  else
    groups.push_back(parser);
  // The first group is printed as the subcommands, without its own title, and the OPTIONS heading
  // follows straight after it. The subcommands must therefore remain the first group in pelk's
  // option table.
  bool first = true;
  for (const auto& g : groups) {
    if (first) {
      out += ".SH SUBCOMMANDS\n";
      option_list(out, g);
      out += ".SH OPTIONS\n";
      first = false;
      continue;
    }
    // Skips groups with nothing left to show, for instance one whose options are all hidden, so
    // that no heading stands over an empty subsection.
    if (g.options.empty() && g.doc_rows.empty()) continue;
    if (!g.title.empty()) out += ".SS \"" + roff(title_of(g.title)) + "\"\n";
    option_list(out, g);
  }
  // The whole text behind the vertical tab goes under this one heading, so anything added to the
  // end of the program's help text will appear under BACKUPS.
  if (!post.empty()) out += ".SH BACKUPS\n" + roff_block(post);
  // Fixed roff text like the reproducible archives section, with the same need for escaping by
  // hand. Typographic quotes are written as roff escapes.
  out += R"(.SH EXTENDED ATTRIBUTES, ACLS AND FLAGS
In the posix format, \fB\-\-xattrs\fR stores each file's extended attributes (all but
\fBsystem.*\fR, and \fBsecurity.selinux\fR, which \fB\-\-selinux\fR stores) as
\fBSCHILY.xattr.\fR\fINAME\fR records with their raw values, and its file flags
(\fBnodump\fR, \fBimmutable\fR, \fBappend\fR, \fBnoatime\fR and the others \fBchattr\fR(1) sets) as
\fBSCHILY.fflags\fR; \fB\-\-acls\fR stores access and default ACLs beyond the mode as
\fBSCHILY.acl.access\fR and \fBSCHILY.acl.default\fR in their text form, with the numeric id after each
named entry. \fB\-\-xattrs\-include\fR and \fB\-\-xattrs\-exclude\fR choose attributes by shell patterns
on their names. Creating with one of these options and no \fB\-\-format\fR writes the posix format;
other formats cannot store them: the options then warn once and are ignored.
Without the options nothing is stored, so archives are as before.
.PP
Reading always recognises these records and \fBLIBARCHIVE.xattr.\fR\fINAME\fR (a base64 value, the name
URL-encoded); when both forms give one attribute and disagree, a warning says so and the raw form is used.
Extracting applies them only with the option that selects them, for the super-user too (\fB\-p\fR alone
does not): attributes and ACLs before the times, owner and mode, \fBsecurity.capability\fR and the flags
after them; a directory gets them when its own status is set. A symbolic link takes attributes where the
file system allows. A file that is not open (a link, a device, a FIFO) is reached for them, when creating,
extracting and comparing, through its own directory and never through a link put in the place of one of
its directories since; without \fI/proc/self/fd\fR its attributes are left alone, with a warning.
\fB\-d\fR reports \(lqExtended attributes differ\(rq, \(lqACLs differ\(rq and
\(lqFile flags differ\(rq for what the options select. \fB\-tv\fR marks a member carrying ACLs with \fB+\fR
after its mode, one carrying only attributes or flags with \fB*\fR; \fB\-tvv\fR lists each attribute
(\fBx:\fR size and name), ACL (\fBa:\fR) and the flags (\fBf:\fR) under the member.
.PP
Failures are warnings naming the file and the attribute, in the classes \fBxattr\-read\fR (a file's
attributes, ACLs or flags could not be read when creating; the member is archived without them),
\fBxattr\-write\fR (they could not be applied) and \fBxattr\-record\fR (a record could not be decoded:
it alone is ignored). An ordinary user may set only \fBuser.*\fR attributes and the ACLs and flags of
files that user owns; what the system refuses for lack of privilege is skipped with its warning and leaves
the exit status alone; any other failure to apply what an option asked for makes the exit status 1. A
change of attributes alone does not make a file changed for \fB\-g\fR, which judges by times.
)";
  out += R"(.SH INTERRUPTIONS AND CONCURRENT WRITERS
A run that is killed, interrupted or starved of disk space loses nothing the
file system already had.
.PP
\fBExtracting.\fR Each regular file is written as a file with no name in its
own directory (\fBO_TMPFILE\fR), given its owner, times and mode, and only then
linked to its name; where something stands at the name by then, or where the
file system makes no unnamed files or \fI/proc\fR is missing, it has a
temporary name instead (\fB.pelk\-\fR and ten letters and digits, made
exclusively with mode 0600) and is renamed to its name.  Until that rename the file that stood at the name is untouched, and no
name of a member ever holds a partial file: a member cut short, refused or that
could not be written leaves nothing behind.  A catchable signal (SIGHUP,
SIGINT, SIGQUIT, SIGTERM) or an error that ends the run removes the temporary
file; after SIGKILL or a crash at most one is left.  The files are not flushed
to disk one by one, but a file takes its name only once closing it has
reported no error: where the file system tells of a lost write only then (a
network file system, a quota counted when the data is written back), the
member is reported with that error, nothing of it is left, and whatever stood
at the name stays.  How the options meet this:
\fB\-\-overwrite\fR writes into an existing regular file, truncating it first,
as it says (other kinds of file there are replaced), and removes it when its
data could not be written or closing it failed;
\fB\-\-keep\-old\-files\fR puts the file at its name only where nothing stands
there when it is complete;
\fB\-\-keep\-newer\-files\fR decides before the data is read and then replaces
as the default does;
\fB\-\-unlink\-first\fR removes what stands at the name before extracting, as it
says;
\fB\-\-backup\fR moves the old file to its backup name first, and puts it back
when the member fails;
\fB\-\-to\-stdout\fR and \fB\-\-to\-command\fR write nothing to the file system.
A hard link whose name is taken is made under a temporary name too and
renamed over it; symbolic links, devices and FIFOs are made at their names.
.PP
\fBSnapshots.\fR The snapshot file of \fB\-g\fR, when it is a regular file or does not
exist yet, is written to a temporary file beside it, flushed to disk and
renamed over it at the end; the old snapshot stays until then, at
\fB\-\-level=0\fR too.  A device or a pipe is written as it is.
.PP
\fBDeleting.\fR \fB\-\-delete\fR on a regular file writes the new archive into a
temporary file beside it (the head that stays as it is copied in the kernel,
as a reflink where the file system offers one), flushes it and renames it over
the archive, keeping its mode and owner; this needs room for the new archive.
An archive with more than one hard link, one whose owner could not be kept, one
in a directory that takes no new file, standard input, a tape or a remote
archive are rewritten in place.
.PP
\fBCreating.\fR \fB\-c\fR writes a new archive, where the archive is a local
regular file or does not exist yet, under a temporary name beside it, keeping
the old one's mode and owner; once the archive is closed and its data flushed
to disk it is renamed to its name.  Until then the old archive is untouched and
no half-written archive has the name: a run cut short or failed removes the
temporary file and leaves the old archive (or no archive) there.  This needs
room for both.  \fB\-\-verify\fR reads back the temporary file before the
rename; what it finds sets the exit status, and the new archive is put in place
all the same.  \fB\-\-backup\fR makes the backup once the old archive is
locked, as a second name of the old file (a copy where the file system makes
no second names), so the old archive stays under its name until the new one is
renamed over it: after an error, a signal or a kill the old archive is still
there, with its backup beside it.  A run that fails when it closes the archive
removes the backup again.  With \fB\-\-backup\fR the new archive replaces an old
one with more than one hard link too; the other names keep the old file.  An
archive with more than one hard link, one whose owner could not be kept, one in
a directory that takes no new file, a device, multi-volume archives (\fB\-M\fR),
standard output and remote archives are written in place, truncated once
locked; the backup of a regular file written in place is a copy, made before it
is truncated.  A new archive met during the walk is reported under its own
name.
.PP
Through a compression filter (\fB\-z\fR, \fB\-j\fR, \fB\-J\fR,
\fB\-\-zstd\fR, \fB\-I\fR, \fB\-a\fR and the others) the same rules choose
between a temporary file and writing in place, and pelk itself opens the file
and takes the lock; the filter writes into that file.  The new archive is
flushed and renamed to its name only once the filter has ended soundly: when
the filter exits with a non-zero status or is killed, as after any fatal error
or a catchable signal, the temporary file is removed and the old archive stays
under its name.  Standard output, devices,
FIFOs and remote archives are written in place by the filter's own process.
\fB\-\-verify\fR is refused with a filter, which gives no way to read the
archive back.  During the walk the temporary file is passed over, and the
archive's name is a file like any other: it still holds the old archive, if
there was one.
.PP
\fBAppending.\fR \fB\-r\fR, \fB\-u\fR and \fB\-A\fR on a regular file write the two
blocks where the old end of the archive was only after everything behind
them: a run cut short leaves the old archive as it was, followed by data that a
later append refuses to write over (see \fB\-i\fR).
.PP
\fBConcurrent writers.\fR Writing to an archive that is a regular file (\fB\-c\fR
over it, through a filter too, \fB\-r\fR, \fB\-u\fR, \fB\-A\fR, \fB\-\-delete\fR) takes an exclusive lock
(\fBflock\fR(2)) on it for the whole run.  A second writer says that it waits and
waits, or with \fB\-\-no\-wait\-lock\fR stops with an error.  Readers do not lock.
\fB\-c\fR where nothing stands yet has nothing to lock until its archive is
complete: meanwhile readers find no archive at the name, and a killed run leaves
none.  It then gives the new archive the name only where nothing has it; where
another writer has made an archive there since, it locks that one (waiting for
that writer to finish, as any writer does) and replaces it, as if it had run
after it (with \fB\-\-backup\fR, the other writer's archive becomes the backup).
Where the file system cannot give a name only where nothing has it, the run
makes an empty file at the name and locks it first; a kill at that moment can
leave that empty file.
)";
  out += ".SH QUOTING STYLES\nValid arguments of \\fB\\-\\-quoting\\-style\\fR:\n";
  // The list ends at a null pointer. The index serves to put a comma before every name but the
  // first, and the full stop comes with the next append.
  for (int i = 0; quoting_style_args[i]; i++) out += std::string(i ? ", " : "") + "\\fB" + roff(quoting_style_args[i]) + "\\fR";
  // The settings line is set unfilled, so that roff neither joins nor breaks it and it can be
  // copied as it stands.
  out += ".\n.PP\nDefaults of this build:\n.PP\n.nf\n" + roff(default_settings_line()) + "\n.fi\n";
  out += reproducible_and_json_sections();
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
.B SOURCE_DATE_EPOCH
Not read: \fBpelk\fR takes no date from the environment, so that an archive never
changes with it unnoticed.  Give the date explicitly, as
\fB\-\-mtime=@$SOURCE_DATE_EPOCH \-\-clamp\-mtime\fR (see REPRODUCIBLE ARCHIVES).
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
Some files differ (\fB\-d\fR), or changed or vanished while they were archived, or an attribute, ACL or
flag that an option asked for could not be applied.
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
  // roff_block keeps the indented command lines as they are and makes paragraphs of the rest.
  out += ".SH EXAMPLES\n" + roff_block(examples);
  out += ".SH FILES\n.TP\n.B " + roff(DEFAULT_TAPD_COMMAND) +
         "\nThe remote tape server started on the other host for archives named \\fIhost\\fR:\\fIfile\\fR.\n"
         ".TP\n.B /dev/tty\n"
         "The answers to the volume prompt and to the questions of \\fB\\-\\-interactive\\fR are read from it\n"
         "when standard input carries the archive (or, for \\fB\\-\\-interactive\\fR, a name list), and from\n"
         "standard input otherwise; the volume prompt itself is written to standard error, the questions\n"
         "to the listing output. The checkpoint actions \\fBbell\\fR and \\fBttyout\\fR write to it.\n";
  // The .BI request sets its arguments in bold and italic by turns and joins them without a space,
  // which gives the name as one word. The ten letters X match the ten letters and digits spoken of
  // in the section on interruptions.
  out += ".TP\n.BI .pelk\\- XXXXXXXXXX\nA file being extracted, a snapshot or an archive being rewritten, under "
         "its temporary name in the directory of the file it replaces (see INTERRUPTIONS AND CONCURRENT "
         "WRITERS).\n";
  out += ".SH SEE ALSO\n.BR tapd (8)\n";
  return out;
}

std::string tapd_page() {
  const kuv_parser_def& def = tapd_parser;
  std::string out;
  out += ".TH TAPD 8 \"\" \"pelk " + std::string(PACKAGE_VERSION) + "\" \"System Administration\"\n";
  out += ".SH NAME\ntapd \\- remote tape server of pelk\n";
  out += ".SH SYNOPSIS\n.B tapd\n[\\fIOPTION\\fR...] [\\fIFILE\\fR]\n";
  // The closing .PP separates the program's own description from the fixed paragraph that follows.
  out += ".SH DESCRIPTION\n" + roff_block(def.doc) + ".PP\n";
  out += "\\fBtapd\\fR is started by \\fBpelk\\fR(1) through a remote shell to reach an archive named\n"
         "\\fIhost\\fR:\\fIfile\\fR. It reads one-line commands on its standard input, performs them on\n"
         "one local file or tape drive, and answers on its standard output. It ends when the client\n"
         "closes the device or its input ends.\n";
  out += ".SH OPTIONS\n";
  // Group titles are not printed here: the options of all groups run on as one list, and the
  // parser's own options end it.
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

// ---------------------------------------------------------------------------
// Shell completion: one list of the options, and what each one's value
// completes to, written out in the manner of each shell.

// Values that no rule names complete to any file name.
enum class value_kind { file, words, archive, directory };

// What the three shell writers need to know about an option, free of any shell's syntax. Names
// keep their dashes; fish_completion strips them itself.
struct completed_option {
  std::vector<std::string> shorts, longs;
  std::string doc;
  std::string arg;              // the value's name, when it takes one
  // At most one of this and optional_value is set, and neither is for an option without a value.
  // The distinction matters because the word after an option belongs to it only when the value is
  // required.
  bool takes_value = false;     // required, after "=" or as the next word
  bool optional_value = false;  // only after "=" (or attached to the letter)
  bool subcommand = false;
  // Also the state of an option that takes no value, so this field alone does not tell that a
  // value is expected.
  value_kind kind = value_kind::file;
  std::vector<std::string> words;  // value_kind::words
};

// Copies a list of C strings that ends with a null pointer; a list without that end would be read
// past its last element.
static std::vector<std::string> words_of(const char* const* list) {
  std::vector<std::string> out;
  for (; *list; list++) out.emplace_back(*list);
  return out;
}

// Joins what the option tables say with a few rules for values that the tables do not list, and
// gives the options in the order of the help output, with the parser's own last.
std::vector<completed_option> completed_options() {
  // Every warning word is offered in two forms, so a word "x" adds "x" and "no-x"; "none" stands
  // once, without a negated form.
  std::vector<std::string> quoting, warnings = {"none"};
  for (int i = 0; quoting_style_args[i]; i++) quoting.emplace_back(quoting_style_args[i]);
  for (int i = 0; warning_words[i]; i++) {
    warnings.emplace_back(warning_words[i]);
    warnings.push_back(std::string("no-") + warning_words[i]);
  }
  struct value_rule {
    const char* option;
    value_kind kind;
    std::vector<std::string> words;
  };
  // A rule applies to the option that has this long name, aliases included. A name that no option
  // has matches nothing and raises no error, so renaming an option in the table means renaming it
  // here as well.
  const value_rule rules[] = {
      {"--quoting-style", value_kind::words, quoting},
      {"--warning", value_kind::words, warnings},
      {"--sparse-version", value_kind::words, {"0.0", "0.1", "1.0"}},
      {"--sort", value_kind::words, words_of(sort_words)},
      {"--list-format", value_kind::words, words_of(list_format_words)},
      {"--file", value_kind::archive, {}},
      {"--directory", value_kind::directory, {}},
  };
  auto groups = collect(pelk_argp);
  // Appended before the loop starts, because adding to the vector during it would invalidate the
  // references g and o. Unlike in pelk_page the group is not merged, as titles play no part in
  // completion.
  groups.push_back(parser_group(pelk_argp));
  std::vector<completed_option> out;
  for (const auto& g : groups) {
    for (const auto& o : g.options) {
      completed_option c;
      c.shorts = o.shorts;
      c.longs = o.longs;
      c.doc = o.doc;
      c.arg = o.arg ? o.arg : "";
      c.takes_value = o.arg && !o.arg_optional;
      c.optional_value = o.arg && o.arg_optional;
      // Compares addresses, which works because g is a reference into groups; a copy would never
      // be equal to the front element.
      c.subcommand = &g == &groups.front();
      // Values the table lists with the option (the format names).
      if (!o.values.empty()) c.kind = value_kind::words;
      for (const auto& v : o.values) c.words.push_back(v.first);
      for (const auto& r : rules) {
        if (std::find(o.longs.begin(), o.longs.end(), r.option) == o.longs.end()) continue;
        // Runs after the values from the table have been taken and replaces both kind and words,
        // so a rule wins over the table. For the archive and directory kinds it leaves the word
        // list empty.
        c.kind = r.kind;
        c.words = r.words;
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The entries are the bare suffixes; the callers put the dot in front in the form their shell's
// pattern needs.
std::vector<std::string> archive_suffixes() {
  std::vector<std::string> out = {"pelk"};
  for (const char* s : compression_suffix_list()) out.emplace_back(s);
  return out;
}

// Puts before in front of each word and between only between words: the words a and b with "|" and
// "*." give "*.a|*.b". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& list, const char* between, const std::string& before = "") {
  std::string out;
  for (const auto& w : list) out += (out.empty() ? "" : between) + before + w;
  return out;
}

// Collects three pieces from the option list, namely the long names, the subcommands and the case
// branches for known values, and sets them into a fixed script.
std::string bash_completion() {
  std::vector<std::string> longs, subcommands;
  std::string value_cases;
  for (const auto& o : completed_options()) {
    // The "=" shows that a value is required. The script tells bash to add no space when such a
    // name is the only match, so the value can be typed directly behind it.
    for (const auto& l : o.longs) longs.push_back(o.takes_value ? l + "=" : l);
    if (o.subcommand) {
      // Both forms go into the list that the script offers for a word starting with one dash in
      // the first position. Words starting with two dashes are answered from the full list of long
      // names instead.
      subcommands.insert(subcommands.end(), o.longs.begin(), o.longs.end());
      subcommands.insert(subcommands.end(), o.shorts.begin(), o.shorts.end());
    }
    // Values that are plain file names need no branch of their own, since the script's default
    // branch completes them.
    if (o.kind == value_kind::file) continue;
    std::vector<std::string> names = o.longs;
    // A short option joins the branch only when its value is required, for then the next word is
    // that value. An optional value is attached to the letter, so the word after it is something
    // else.
    if (o.takes_value) names.insert(names.end(), o.shorts.begin(), o.shorts.end());
    // The names become the alternatives of one case pattern, as in "--name|-x)", and the switch
    // below adds the command that ends the branch.
    value_cases += "        " + joined(names, "|") + ")\n            ";
    switch (o.kind) {
      case value_kind::words:
        value_cases += "COMPREPLY=($(compgen -W \"" + joined(o.words, " ") + "\" -- \"$cur\")) ;;\n";
        break;
      case value_kind::archive: value_cases += "_pelk_names archive \"$cur\" ;;\n"; break;
      case value_kind::directory: value_cases += "_pelk_names directory \"$cur\" ;;\n"; break;
      case value_kind::file: break;
    }
  }
  std::string out = "# bash completion for pelk; generated from its option table.\n";
  // The script first settles in opt whose value is being completed. After "--file fo" opt is
  // "--file", its branch fills the reply and the function returns. After a word that has no branch
  // the default clears opt, and the current word is completed as an option or a file name. After
  // "=" the default completes files and leaves opt set, so it returns too. A prefix is put back in
  // front of the replies when bash passed "--name=value" as one word.
  out += R"(
# Names under $2: directories (with their slash), and files as $1 asks:
# "file" any, "archive" those with an archive suffix, "directory" none.
_pelk_names()
{
    local IFS=$'\n' f
    for f in $(compgen -f -- "$2"); do
        if [[ -d $f ]]; then
            COMPREPLY+=("$f/")
        elif [[ $1 == file ]]; then
            COMPREPLY+=("$f")
        elif [[ $1 == archive ]]; then
            case $f in
                )" + joined(archive_suffixes(), "|", "*.") + R"() COMPREPLY+=("$f") ;;
            esac
        fi
    done
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
}

_pelk()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local opt=$prev value= prefix=
    COMPREPLY=()
    # With "=" in COMP_WORDBREAKS, as by default, bash hands "--format=p"
    # over as the words "--format", "=" and "p" and replaces only the last;
    # without it, as one word that the reply replaces whole.
    if [[ $cur == = && $prev == --* ]]; then
        value=1 cur=
    elif [[ $prev == = && $COMP_CWORD -gt 2 && ${COMP_WORDS[COMP_CWORD-2]} == --* ]]; then
        value=1 opt=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == --*=* ]]; then
        value=1 opt=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
    fi
    case $opt in
)" + value_cases + R"(        *)
            if [[ -n $value ]]; then _pelk_names file "$cur"; else opt=; fi ;;
    esac
    if [[ -n $opt ]]; then
        [[ -n $prefix ]] && COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
        return
    fi
    case $cur in
        --*)
            COMPREPLY=($(compgen -W ")" + joined(longs, " ") + R"(" -- "$cur"))
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
            return ;;
        -*)
            if [[ $COMP_CWORD -eq 1 ]]; then
                COMPREPLY=($(compgen -W ")" + joined(subcommands, " ") + R"(" -- "$cur"))
                return
            fi ;;
    esac
    _pelk_names file "$cur"
}
complete -F _pelk pelk
)";
  return out;
}

// A text inside single quotes for zsh or fish, where a quote is written as
// '\'' (zsh) or \' (fish).
std::string single_quoted(std::string_view text, bool fish) {
  // Inside single quotes fish reads a backslash before a quote or another backslash as an escape,
  // so both are escaped for it. In zsh a backslash there is an ordinary character and stays
  // single; a quote closes the string, adds an escaped quote and opens it again. The word don't
  // becomes 'don\'t' in fish and 'don'\''t' in zsh.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += fish ? "\\'" : "'\\''";
    else if (c == '\\' && fish) out += "\\\\";
    else out += c;
  }
  return out + "'";
}

// zsh: one _arguments entry per name.
std::string zsh_completion() {
  // Escapes what would end a field of an _arguments entry too early: square brackets in the
  // explanation, the colon in the value's name. This is apart from the shell quoting, which
  // single_quoted adds around the finished entry.
  auto escaped = [](std::string_view text, const char* special) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || strchr(special, c)) out += '\\';
      out += c;
    }
    return out;
  };
  std::string suffixes = joined(archive_suffixes(), "|");
  std::string options_text;
  for (const auto& o : completed_options()) {
    std::string action;
    // The action is worked out for options without a value too, but it is used only where a value
    // field is written below.
    switch (o.kind) {
      case value_kind::words: action = "(" + joined(o.words, " ") + ")"; break;
      // The qualifier (-.) limits the matches to regular files and follows symbolic links, so a
      // link to an archive is offered as well.
      case value_kind::archive: action = "_files -g \"*.(" + suffixes + ")(-.)\""; break;
      case value_kind::directory: action = "_files -/"; break;
      // An optional value of no known kind is left to the user.
      case value_kind::file: action = o.optional_value ? " " : "_files"; break;
    }
    std::string explanation = "[" + escaped(o.doc, "[]") + "]";
    std::string value;
    if (o.takes_value || o.optional_value) {
      std::string message = escaped(o.arg, ":");
      // One colon introduces a required value and two an optional one. With the name ARCHIVE and
      // the action _files, the field reads ":ARCHIVE:_files".
      value = (o.optional_value ? "::" : ":") + message + ":" + action;
    }
    auto add = [&](const std::string& name, bool is_long) {
      std::string form;
      // The mark behind the name tells _arguments where the value may stand. "=" and "+" allow it
      // in the same word or the next, for long and short names respectively, while "=-" and "-"
      // demand the same word, as an optional value does.
      if (o.takes_value) form = is_long ? "=" : "+";
      else if (o.optional_value) form = is_long ? "=-" : "-";
      // The entry is quoted as a whole, so the double quotes of the archive pattern and the spaces
      // in the texts reach _arguments unchanged. The backslash at the end continues the command on
      // the next line.
      options_text += "    " + single_quoted(name + form + explanation + value, false) + " \\\n";
    };
    for (const auto& s : o.shorts) add(s, false);
    for (const auto& l : o.longs) add(l, true);
  }
  // The last entry, for the operands, carries no backslash and so ends the continued command. In
  // the call, -s allows single letters to be combined, -S stops looking for options after "--",
  // and the lone colon separates these flags from the entries.
  return "#compdef pelk\n# zsh completion for pelk; generated from its option table.\n"
         "_arguments -s -S : \\\n" + options_text + "    '*:file:_files'\n";
}

std::string fish_completion() {
  std::string out = "# fish completion for pelk; generated from its option table.\n";
  // The helper strips a leading "--name=" from the current word, so the same function serves a
  // value given after "=" and one given as the next word. The suffixes are set into a regular
  // expression of the form \.(a|b)$ that must match the end of the name.
  out += R"(
# Names for the value being completed: directories (with their slash), and
# files as the argument asks: "archive" those with an archive suffix,
# "directory" none.
function __pelk_names --argument-names kind
    set -l value (string replace -r -- '^--[^=]*=' '' (commandline -ct))
    for f in $value*
        if test -d $f
            echo $f/
        else if test $kind = archive; and string match -qr -- '\.()" +
         joined(archive_suffixes(), "|") + R"()$' $f
            echo $f
        end
    end
end
)";
  for (const auto& o : completed_options()) {
    std::string line = "complete -c pelk";
    // Fish takes names without dashes: substr(1) makes "x" of "-x", and substr(2) below makes
    // "name" of "--name".
    for (const auto& s : o.shorts) line += " -s " + single_quoted(s.substr(1), true);
    for (const auto& l : o.longs) line += " -l " + l.substr(2);
    // An option with an optional value gets no value clause, since these flags declare that a
    // value must follow. "-x" stands for a required value without file names, whose candidates
    // come from "-a"; "-r -F" asks for a required value completed with files.
    if (o.takes_value) {
      switch (o.kind) {
        // The words are one string separated by spaces, which fish splits into single candidates.
        case value_kind::words: line += " -x -a " + single_quoted(joined(o.words, " "), true); break;
        case value_kind::archive: line += " -x -a '(__pelk_names archive)'"; break;
        // The call is in single quotes so that fish runs it when completing and not when the
        // script is loaded.
        case value_kind::directory: line += " -x -a '(__pelk_names directory)'"; break;
        case value_kind::file: line += " -r -F"; break;
      }
    }
    if (!o.doc.empty()) line += " -d " + single_quoted(o.doc, true);
    out += line + "\n";
  }
  return out;
}

}  // namespace

// Builds the whole text in memory first and writes it in one go. The exit status is 2 for a wrong
// command line and 1 when the output file could not be written, so a build that runs this can stop
// on either.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s pelk.1|tapd.8|bash|zsh|fish FILE\n", argv[0]);
    return 2;
  }
  std::string what = argv[1], text;
  if (what == "pelk.1") text = pelk_page();
  else if (what == "tapd.8") text = tapd_page();
  else if (what == "bash") text = bash_completion();
  else if (what == "zsh") text = zsh_completion();
  else if (what == "fish") text = fish_completion();
  else {
    // Reached before the output file is opened, so an unknown name leaves an existing file as it
    // was.
    fprintf(stderr, "%s: unknown output %s\n", argv[0], argv[1]);
    return 2;
  }
  FILE* f = fopen(argv[2], "w");
  // The order of the tests matters: nothing is written to a null stream, and fclose runs after the
  // write has been accepted. Its result counts because buffered data may reach the disk only then,
  // and a full disk may show up there for the first time.
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
