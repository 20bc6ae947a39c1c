// The --help and --usage output, produced from the same option table that
// the parser reads: entries grouped, sorted, laid out in columns and wrapped.
#include "kuv/argp-help.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/option_table.h"

// ---------------------------------------------------------------------------
// The parser's own options.

const kuv_option kuv_parser_options[] = {
    {"help", KUV_PARSER_KEY_HELP, nullptr, 0, "give this help list", -1},
    {"usage", KUV_PARSER_KEY_USAGE, nullptr, 0, "give a short usage message", 0},
    {"program-name", KUV_PARSER_KEY_PROGRAM_NAME, "NAME", OPTION_HIDDEN, "set the program name", 0},
    {"HANG", KUV_PARSER_KEY_HANG, "SECS", OPTION_ARG_OPTIONAL | OPTION_HIDDEN,
     "hang for SECS seconds (default 3600)", 0},
    {"version", KUV_PARSER_KEY_VERSION, nullptr, 0, "print program version", -1},
    {nullptr, 0, nullptr, 0, nullptr, 0},
};

// ---------------------------------------------------------------------------
// Layout parameters

namespace {

// One row ties an ARGP_HELP_FMT name to the field it sets. Just one of column and flag is
// non-null, and is_bool tells which; code must test is_bool before it goes through either pointer.
struct uparam_name {
  const char* name;
  bool is_bool;
  int kuv_help_params::*column;
  bool kuv_help_params::*flag;
};

// A column added here is also held to the check against rmargin at the end of read_help_fmt, which
// walks this same table and reports the first row that fails.
const uparam_name uparam_names[] = {
    {"dup-args", true, nullptr, &kuv_help_params::dup_args},
    {"dup-args-note", true, nullptr, &kuv_help_params::dup_args_note},
    {"short-opt-col", false, &kuv_help_params::short_opt_col, nullptr},
    {"long-opt-col", false, &kuv_help_params::long_opt_col, nullptr},
    {"doc-opt-col", false, &kuv_help_params::doc_opt_col, nullptr},
    {"opt-doc-col", false, &kuv_help_params::opt_doc_col, nullptr},
    {"header-col", false, &kuv_help_params::header_col, nullptr},
    {"usage-indent", false, &kuv_help_params::usage_indent, nullptr},
    {"rmargin", false, &kuv_help_params::rmargin, nullptr},
};

// kuv_help_layout returns a reference to this object, so kuv_help_reset_layout changes the values
// under a caller that still holds one.
kuv_help_params uparams;
bool uparams_read = false;

// Standard output is flushed first so that the complaint appears after what was already printed
// when both streams go to the same place.
void fmt_complaint(const char* program, const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", program, message.c_str());
}

const uparam_name* find_uparam(std::string_view name) {
  for (const uparam_name& u : uparam_names)
    if (name == u.name) return &u;
  return nullptr;
}

bool name_char_p(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

bool blank_p(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Applies the items of ARGP_HELP_FMT to a copy of the defaults; the copy is
// taken only when every column stays left of the right margin.
void read_help_fmt(const char* program) {
  const char* value = getenv("ARGP_HELP_FMT");
  if (!value) return;
  // Items are checked against the margin only after all are read, since their order is free:
  // "opt-doc-col=90,rmargin=100" is accepted although 90 lies beyond the default margin of 79.
  kuv_help_params params = uparams;
  const char* p = value;
  for (;;) {
    while (*p && (blank_p(*p) || *p == ',')) p++;
    if (!*p) break;
    if (!isalpha(static_cast<unsigned char>(*p))) {
      fmt_complaint(program, std::string("Garbage in ARGP_HELP_FMT: ") + p);
      // This leaves the loop, not the function: items read before the garbage still take effect if
      // the margin check passes.
      break;
    }
    const char* start = p;
    while (name_char_p(*p)) p++;
    std::string_view name(start, static_cast<size_t>(p - start));
    const char* after_name = p;
    while (*p && blank_p(*p)) p++;
    bool has_value = false;
    long number = 0;
    if (*p != '=') {
      // Going back to the end of the name leaves the skipped blanks in place as the separator.
      // Without it, "dup-args rmargin=60" would stop at the "r" and be reported as garbage.
      p = after_name;
    } else {
      p++;
      while (*p && blank_p(*p)) p++;
      const char* digits = p;
      // A minus sign is taken in so that "rmargin=-5" gets the complaint about the sign of the
      // value and not the one about garbage.
      if (*p == '-') p++;
      if (isdigit(static_cast<unsigned char>(*p))) {
        char* end = nullptr;
        number = strtol(digits, &end, 10);
        p = end;
        has_value = true;
      } else if (*digits && *digits != ',') {
        fmt_complaint(program, std::string("Garbage in ARGP_HELP_FMT: ") + digits);
        break;
      } else {
        // An "=" with nothing after it, or only a comma, counts as no value: a boolean is then
        // switched on, and a column draws the complaint that it requires a value.
        p = digits;
      }
    }
    std::string item(name);
    bool negated = false;
    const uparam_name* u = find_uparam(name);
    // The full name is tried first, and the "no-" form is accepted only for booleans, so
    // "no-rmargin" stays unknown.
    if (!u && name.substr(0, 3) == "no-") {
      const uparam_name* b = find_uparam(name.substr(3));
      if (b && b->is_bool) {
        u = b;
        negated = true;
      }
    }
    if (!u) {
      fmt_complaint(program, item + ": Unknown ARGP_HELP_FMT parameter");
    } else if (u->is_bool) {
      // The negated form wins over a value: "no-dup-args=1" gives false, as does "dup-args=0".
      params.*(u->flag) = negated ? false : has_value ? number != 0 : true;
    } else if (!has_value) {
      fmt_complaint(program, item + ": ARGP_HELP_FMT parameter requires a value");
    } else if (number < 0) {
      fmt_complaint(program, item + ": ARGP_HELP_FMT parameter must be positive");
    } else {
      // The cap of 1048576 is applied while the number is still a long, so the cast to int cannot
      // lose bits. strtol returns the largest long on overflow, and that is capped here too.
      params.*(u->column) = static_cast<int>(std::min<long>(number, 1 << 20));
    }
    // The next item must be set apart by a comma or a blank.
    if (*p && *p != ',' && !blank_p(*p)) {
      fmt_complaint(program, std::string("Garbage in ARGP_HELP_FMT: ") + p);
      break;
    }
  }
  // A single bad column drops the whole variable, booleans included. "rmargin=20" alone is
  // refused, because the default opt-doc-col of 29 is not left of it.
  for (const uparam_name& u : uparam_names) {
    if (u.is_bool || u.column == &kuv_help_params::rmargin) continue;
    if (params.*(u.column) >= params.rmargin) {
      fmt_complaint(program, std::string("ARGP_HELP_FMT: rmargin value is less than or equal to ") +
                                 u.name);
      return;
    }
  }
  uparams = params;
}

}  // namespace

const kuv_help_params& kuv_help_layout(const char* program) {
  if (!uparams_read) {
    // Set before reading, and whatever the outcome, so a faulty variable is complained about once
    // and not on every call.
    uparams_read = true;
    read_help_fmt(program);
  }
  return uparams;
}

void kuv_help_reset_layout() {
  uparams = kuv_help_params();
  uparams_read = false;
}

// ---------------------------------------------------------------------------
// Output with columns and wrapping

namespace {

// Text built line by line; knows its current column, and indents a line
// only when something is put on it, so blank lines carry no blanks.
class help_stream {
 public:
  explicit help_stream(int rmargin) : rmargin_(static_cast<size_t>(rmargin)) {}

  // Blanks still owed count as well, so callers can measure and pad before any text has been put.
  size_t column() const { return col_ + pending_; }

  // The text must hold no newline, because its whole size is added to the column; wrapped() splits
  // at newlines before calling this.
  void put(std::string_view text) {
    if (text.empty()) return;
    text_.append(pending_, ' ');
    col_ += pending_;
    pending_ = 0;
    text_.append(text);
    col_ += text.size();
  }

  // Padding only moves forward. When the column is already at or past col nothing happens, so
  // callers that need a gap must ask for it themselves.
  void pad_to(size_t col) {
    if (column() < col) pending_ += col - column();
  }

  void newline() {
    text_ += '\n';
    col_ = 0;
    pending_ = 0;
  }

  // Ends the current line unless nothing is on it.
  void end_line() {
    // A line that has only pending blanks is not ended; its padding is dropped and no empty line
    // results.
    if (col_ > 0) newline();
    pending_ = 0;
  }

  // Puts text from the current column, breaking lines at blanks so that no
  // line reaches the right margin; lines after a break, and the lines after
  // each newline of the text, begin at indent.  A word longer than any line
  // stands alone on its line and runs past the margin.
  void wrapped(std::string_view text, size_t indent) {
    for (;;) {
      size_t nl = text.find('\n');
      wrap_line(text.substr(0, nl), indent);
      if (nl == std::string_view::npos) return;
      text.remove_prefix(nl + 1);
      // Done for empty lines too, so blank lines inside the text survive.
      newline();
      pad_to(indent);
    }
  }

  const std::string& text() const { return text_; }

 private:
  void wrap_line(std::string_view line, size_t indent) {
    constexpr size_t npos = std::string_view::npos;
    while (!line.empty()) {
      size_t col = column();
      // With a margin of 79 and a column of 29 there is room for 50 characters, which fill columns
      // 29 to 78.
      size_t room = rmargin_ > col ? rmargin_ - col : 0;
      if (line.size() <= room) {
        put(line);
        return;
      }
      // Leading blanks belong to the line (indented examples keep them).
      size_t lead = line.find_first_not_of(' ');
      // Nothing but blanks that do not fit: they are dropped.
      if (lead == npos) return;
      size_t cut = npos;
      // The search starts at room itself, since a blank there leaves a head of exactly room
      // characters. It stops before lead, so leading blanks are never the break. With room 10,
      // "hello world foo" is cut at index 5.
      for (size_t i = std::min(room, line.size() - 1); i > lead; --i) {
        if (line[i] == ' ') {
          cut = i;
          break;
        }
      }
      if (cut == npos) {
        size_t word_end = std::min(line.find(' ', lead), line.size());
        size_t widest = rmargin_ > indent ? rmargin_ - indent : 0;
        // The word moves to a fresh line only if that helps: the current line must be past indent
        // and the word must fit a full line. After the move the column equals indent, so this
        // branch cannot repeat for the same word and the loop ends.
        if (col > indent && word_end - lead <= widest) {
          newline();
          pad_to(indent);
          line.remove_prefix(lead);
          continue;
        }
        // The word fits no line, so it is put whole and runs past the margin.
        cut = word_end;
      }
      std::string_view head = line.substr(0, cut);
      // The head always contains a non-blank, as cut lies beyond lead, so the search for its last
      // one succeeds.
      put(head.substr(0, head.find_last_not_of(' ') + 1));
      line.remove_prefix(cut);
      size_t next = line.find_first_not_of(' ');
      if (next == npos) return;
      line.remove_prefix(next);
      newline();
      pad_to(indent);
    }
  }

  std::string text_;
  size_t col_ = 0;
  size_t pending_ = 0;
  size_t rmargin_;
};

// ---------------------------------------------------------------------------
// Help entries

bool end_row_p(const kuv_option* o) {
  // The group field is not tested: a row that sets nothing but a group also ends the table.
  return !o->name && !o->key && !o->arg && !o->flags && !o->doc;
}

// Keeps out the negative keys of the parser's own options, and bounds the index into the used
// array of make_entries.
bool short_key_p(int key) { return key > ' ' && key < 127; }

// One line of the option list: a principal row merged with the alias rows after it. An entry with
// no visible rows never leaves make_entries. The position counts rows across both tables and
// settles ties in the sort.
struct help_entry {
  const kuv_option* principal = nullptr;    // the row that carries arg, doc, flags
  std::vector<const kuv_option*> rows;      // its visible rows, in table order
  std::string shorts;                       // short letters shown
  std::vector<const char*> longs;           // long names shown
  int group = 0;
  size_t position = 0;
  bool header = false;
  bool doc_only = false;
};

bool has_arg(const help_entry& e) { return e.principal->arg != nullptr; }
bool optional_arg(const help_entry& e) { return e.principal->flags & OPTION_ARG_OPTIONAL; }

// Builds the entries of the program's table followed by the parser's own.
std::vector<help_entry> make_entries(const kuv_parser_def& def) {
  std::vector<help_entry> entries;
  // Shared by both tables. The program's table is read first, so its letters win: if it uses V,
  // the parser's --version is listed without -V.
  bool used[128] = {};
  const kuv_option* tables[] = {def.options, kuv_parser_options};
  size_t position = 0;
  int group = 0;
  for (const kuv_option* table : tables) {
    if (!table) continue;
    // Reset for each table and closed by a header, so an alias row with no option directly open
    // before it starts an entry of its own.
    bool entry_open = false;
    for (const kuv_option* o = table; !end_row_p(o); ++o, ++position) {
      // A zero group means the group of the row before, even across tables. That is how --usage,
      // written with 0, falls into group -1 after --help.
      if (o->group) group = o->group;
      bool header = !o->key && !o->name && !(o->flags & OPTION_DOC);
      if (!(o->flags & OPTION_ALIAS) || !entry_open || header) {
        help_entry e;
        e.principal = o;
        e.group = group;
        e.position = position;
        e.header = header;
        e.doc_only = (o->flags & OPTION_DOC) != 0;
        entries.push_back(e);
        entry_open = !header;
      }
      help_entry& e = entries.back();
      if (header) {
        // A header without text gets no row and is removed at the end, but its group still applies
        // to the rows after it.
        if (o->doc) e.rows.push_back(o);
        continue;
      }
      bool letter = !(o->flags & OPTION_DOC) && short_key_p(o->key);
      bool fresh = letter && !used[o->key];
      // Marked before the test for hidden rows, because a hidden option still owns its letter when
      // the command line is parsed.
      if (letter) used[o->key] = true;
      // A hidden principal hides its aliases as well, while a hidden alias only leaves itself out
      // of a visible entry.
      if ((o->flags & OPTION_HIDDEN) || (e.principal->flags & OPTION_HIDDEN)) continue;
      e.rows.push_back(o);
      if (fresh) e.shorts += static_cast<char>(o->key);
      if (o->name && !e.doc_only) e.longs.push_back(o->name);
    }
  }
  // An entry whose rows are all hidden is not shown.
  std::erase_if(entries, [](const help_entry& e) { return e.rows.empty(); });
  return entries;
}

// Groups of number 0 and up first, in ascending order, then the negative
// ones, again ascending.
int group_rank(int a, int b) {
  // The resulting order is, for example, 0, 1, 2, -2, -1, which puts group -1, where the parser's
  // options are, at the end.
  if ((a < 0) != (b < 0)) return a < 0 ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// A documentation row whose name starts with a dash, such as "-NUM", is sorted among the options;
// the others follow the options of their group.
bool counts_as_doc(const help_entry& e) {
  return e.doc_only && !(e.principal->name && e.principal->name[0] == '-');
}

const char* first_long(const help_entry& e) { return e.longs.empty() ? nullptr : e.longs[0]; }

// The character an entry sorts by: its first short letter, else the first
// letter of its first long name.  A documentation entry has neither; one
// written as an option (such as "-NUM") sorts by the letter after its dashes,
// the others keep their table order.
int first_char(const help_entry& e) {
  if (!e.shorts.empty()) return static_cast<unsigned char>(e.shorts[0]);
  if (const char* l = first_long(e)) return static_cast<unsigned char>(*l);
  if (e.doc_only && !counts_as_doc(e)) {
    const char* l = e.principal->name;
    while (*l == '-') l++;
    return static_cast<unsigned char>(*l);
  }
  // Zero is below every letter, so a group's header sorts ahead of its lettered options.
  return 0;
}

// Compares by group, then options before documentation, then by letter or name, then by table
// position. Full names are compared only when neither entry has a short letter and both have a
// long name.
bool entry_less(const help_entry& a, const help_entry& b) {
  if (int g = group_rank(a.group, b.group)) return g < 0;
  bool doc_a = counts_as_doc(a), doc_b = counts_as_doc(b);
  if (doc_a != doc_b) return doc_b;
  const char* long_a = first_long(a);
  const char* long_b = first_long(b);
  if (!a.shorts.empty() || !b.shorts.empty() || !long_a || !long_b) {
    int ca = first_char(a), cb = first_char(b);
    int la = tolower(ca), lb = tolower(cb);
    if (la != lb) return la < lb;
    // Lower-case letters have the higher codes: "a" is 97 and "A" is 65, so -a comes before -A.
    if (ca != cb) return ca > cb;  // the lower-case letter first
    return a.position < b.position;
  }
  int c = strcasecmp(long_a, long_b);
  if (c) return c < 0;
  return a.position < b.position;
}

// An empty result from the filter leaves the text as it was, so a filter can replace or supply
// text but not remove it. A null text reaches the filter as an empty string.
std::string filtered(const kuv_parser_def& def, int key, const char* text) {
  std::string result = text ? text : "";
  if (def.help_filter) {
    std::string rewritten = def.help_filter(key, result.c_str());
    if (!rewritten.empty()) result = std::move(rewritten);
  }
  return result;
}

// Carries word from print_entry to kuv_help that some short option was shown without its argument,
// which calls for the explanatory note.
struct list_result {
  bool args_left_out = false;
};

void print_entry(const kuv_parser_def& def, const help_entry& e, const kuv_help_params& up,
                 help_stream& out, list_result& result) {
  const size_t opt_doc = static_cast<size_t>(up.opt_doc_col);
  if (e.doc_only) {
    out.pad_to(static_cast<size_t>(up.doc_opt_col));
    out.put(e.principal->name ? e.principal->name : "");
  } else {
    const char* arg = e.principal->arg;
    bool optional = optional_arg(e);
    bool any = false;
    for (char c : e.shorts) {
      if (any) out.put(", ");
      // Only the first item is really padded. With the default columns "  -f, " ends at column 6,
      // just where long options begin, so entries with and without a letter line up.
      out.pad_to(static_cast<size_t>(up.short_opt_col));
      out.put(std::string("-") + c);
      if (arg) {
        // An entry without long names must show its argument here, whatever dup_args says, as it
        // would appear nowhere else.
        if (up.dup_args || e.longs.empty())
          out.put(optional ? std::string("[") + arg + "]" : std::string(" ") + arg);
        else
          result.args_left_out = true;
      }
      any = true;
    }
    for (const char* name : e.longs) {
      if (any) out.put(", ");
      out.pad_to(static_cast<size_t>(up.long_opt_col));
      std::string text = std::string("--") + name;
      if (arg) text += optional ? std::string("[=") + arg + "]" : std::string("=") + arg;
      out.put(text);
      any = true;
    }
  }
  std::string doc = filtered(def, e.principal->key, e.principal->doc);
  if (!doc.empty()) {
    // With opt_doc at 29, option text ending before column 29 is padded to it, text ending at 29
    // to 32 is followed by three blanks, and text beyond 32 sends the description to the next
    // line.
    if (out.column() > opt_doc + 3) {
      out.newline();
      out.pad_to(opt_doc);
    } else if (out.column() < opt_doc) {
      out.pad_to(opt_doc);
    } else {
      out.pad_to(out.column() + 3);
    }
    out.wrapped(doc, opt_doc);
  }
  out.end_line();
}

void print_list(const kuv_parser_def& def, const std::vector<help_entry>& entries,
                const kuv_help_params& up, help_stream& out, list_result& result) {
  bool printed = false;
  bool prev_header = false;
  int prev_group = 0;
  for (const help_entry& e : entries) {
    if (e.header) {
      if (printed) out.newline();
      out.pad_to(static_cast<size_t>(up.header_col));
      out.wrapped(filtered(def, 0, e.principal->doc), static_cast<size_t>(up.header_col));
      out.end_line();
    } else {
      // A change of group leaves a blank line, except right after a header, which has to stay next
      // to its options.
      if (printed && !prev_header && e.group != prev_group) out.newline();
      print_entry(def, e, up, out, result);
    }
    printed = true;
    prev_header = e.header;
    prev_group = e.group;
  }
}

std::vector<help_entry> sorted_entries(const kuv_parser_def& def) {
  std::vector<help_entry> entries = make_entries(def);
  std::stable_sort(entries.begin(), entries.end(), entry_less);
  return entries;
}

// A block of free text: wrapped at the margin, ended by a newline.
void print_text(help_stream& out, const std::string& text) {
  std::string_view body = text;
  // One final newline is taken off because one is added below; otherwise such a text would be
  // followed by an empty line.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  out.wrapped(body, 0);
  out.newline();
}

}  // namespace

void kuv_help(const kuv_parser_def& def, FILE* out, const char* program) {
  const kuv_help_params& up = kuv_help_layout(program);
  help_stream s(up.rmargin);
  std::string usage = std::string("Usage: ") + program + " [OPTION...]";
  if (def.args_doc && *def.args_doc) usage += std::string(" ") + def.args_doc;
  s.put(usage);
  s.newline();

  std::string pre, post;
  bool has_post = false;
  if (def.doc) {
    // A vertical tab in doc divides the text printed before the options from the text printed
    // after them.
    const char* v = strchr(def.doc, '\v');
    pre.assign(def.doc, v ? static_cast<size_t>(v - def.doc) : strlen(def.doc));
    if (v) {
      post = v + 1;
      has_post = true;
    }
  }
  // The filter is asked even when there is no text, so it can supply an introduction of its own.
  pre = filtered(def, KUV_KEY_HELP_PRE_DOC, pre.c_str());
  if (!pre.empty()) print_text(s, pre);

  std::vector<help_entry> entries = sorted_entries(def);
  list_result result;
  s.newline();
  print_list(def, entries, up, s, result);

  if (result.args_left_out && up.dup_args_note) {
    s.newline();
    print_text(s,
               "Mandatory or optional arguments to long options are also mandatory or optional "
               "for any corresponding short options.");
  }

  post = filtered(def, KUV_KEY_HELP_POST_DOC, has_post ? post.c_str() : "");
  // This text can come only from the filter; without one it is empty and skipped.
  std::string extra = filtered(def, KUV_KEY_HELP_EXTRA, "");
  for (const std::string* text : {&post, &extra}) {
    if (text->empty()) continue;
    s.newline();
    print_text(s, *text);
  }
  fputs(s.text().c_str(), out);
}

void kuv_usage(const kuv_parser_def& def, FILE* out, const char* program) {
  const kuv_help_params& up = kuv_help_layout(program);
  std::vector<help_entry> entries = sorted_entries(def);
  std::vector<std::string> items;

  // Letters without an argument are gathered into one item such as "[-abc]". Letters with an
  // argument, long names and operands follow in that order, each as its own item.
  std::string bare;
  for (const help_entry& e : entries)
    if (!e.header && !e.doc_only && !has_arg(e)) bare += e.shorts;
  if (!bare.empty()) items.push_back("[-" + bare + "]");

  for (const help_entry& e : entries) {
    if (e.header || e.doc_only || !has_arg(e)) continue;
    for (char c : e.shorts) {
      std::string item = std::string("[-") + c;
      item += optional_arg(e) ? std::string("[") + e.principal->arg + "]]"
                              : std::string(" ") + e.principal->arg + "]";
      items.push_back(item);
    }
  }
  for (const help_entry& e : entries) {
    if (e.header || e.doc_only) continue;
    for (const char* name : e.longs) {
      std::string item = std::string("[--") + name;
      if (!has_arg(e))
        item += "]";
      else if (optional_arg(e))
        item += std::string("[=") + e.principal->arg + "]]";
      else
        item += std::string("=") + e.principal->arg + "]";
      items.push_back(item);
    }
  }
  if (def.args_doc && *def.args_doc) items.push_back(def.args_doc);

  help_stream s(up.rmargin);
  s.put(std::string("Usage: ") + program);
  const size_t rmargin = static_cast<size_t>(up.rmargin);
  for (const std::string& item : items) {
    // Items are never split. With a margin of 79 and the column at 70, an item of 8 characters
    // stays and one of 9 moves to the next line. The second test keeps an item on the current line
    // when that line has not passed the indent, since a break would gain nothing.
    if (s.column() + 1 + item.size() > rmargin && s.column() > static_cast<size_t>(up.usage_indent)) {
      s.newline();
      s.pad_to(static_cast<size_t>(up.usage_indent));
      s.put(item);
    } else {
      s.put(" " + item);
    }
  }
  s.newline();
  fputs(s.text().c_str(), out);
}
