// Member name rewriting.
#include "transform.h"

#include <regex.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common.h"
#include "paxerror.h"
#include "paxnames.h"

namespace {

enum class case_ctl { stop, upcase, locase, upcase_next, locase_next };

// Picks which field of a replace_segment counts: text for literal, ref for backref, ctl for ctl.
enum class seg_kind { literal, backref, ctl };

// One step of a parsed replacement, run in order for each match replaced. For example \U&-x
// becomes ctl upcase, backref 0, literal "-x".
struct replace_segment {
  seg_kind kind;
  std::string text;  // literal
  size_t ref = 0;    // backref
  case_ctl ctl = case_ctl::stop;
};

// One compiled expression. It owns its regex, so copying is deleted: two copies would free the
// same regex_t.
struct transform {
  bool replace_all = false;
  int scope = XFORM_ALL;
  unsigned long occurrence = 0;  // 0: the first match (or all, with g)
  regex_t regex{};
  // Set only after regcomp succeeds, because regfree must not see a regex that was never compiled.
  bool compiled = false;
  std::vector<replace_segment> repl;

  transform() = default;
  transform(const transform&) = delete;
  transform& operator=(const transform&) = delete;
  ~transform() {
    if (compiled) regfree(&regex);
  }
};

}  // namespace

// The expressions in the order given; regex_t is not movable, so each one
// stays where it was allocated.
static std::vector<std::unique_ptr<transform>> transform_list;
// Scope of the expressions that follow, as set by the last "flags=".
static int transform_flags = XFORM_ALL;

// Applies a scope letter to flags; false when c is not one.
static bool scope_letter(char c, int& flags) {
  // Small letters add a kind and capitals remove one, so the result depends on the starting value:
  // from XFORM_ALL (7), S leaves 3, while r changes nothing.
  switch (c) {
    case 'r': flags |= XFORM_REGFILE; return true;
    case 'R': flags &= ~XFORM_REGFILE; return true;
    case 'h': flags |= XFORM_LINK; return true;
    case 'H': flags &= ~XFORM_LINK; return true;
    case 's': flags |= XFORM_SYMLINK; return true;
    case 'S': flags &= ~XFORM_SYMLINK; return true;
    default: return false;
  }
}

// Finds the next unescaped delimiter from p; a backslash always escapes
// the character after it.  Null when there is none.
static const char* find_delim(const char* p, char delim) {
  // In a\/b/c with delimiter / the slash at index 2 is stepped over with its backslash, and the
  // one at index 4 is returned.
  for (; *p; p++) {
    if (*p == '\\') {
      if (!p[1]) return nullptr;
      p++;
    } else if (*p == delim) {
      return p;
    }
  }
  return nullptr;
}

// Ends the literal collected so far. The clear is needed since a moved-from string has no promised
// content, and the caller goes on appending to lit.
static void add_literal(std::vector<replace_segment>& repl, std::string& lit) {
  if (lit.empty()) return;
  repl.push_back({seg_kind::literal, std::move(lit), 0, case_ctl::stop});
  lit.clear();
}

// Splits the replacement into segments, gathering plain text in lit and flushing it before any
// other segment so that the order is kept. The regex must be compiled already, since back
// references are checked against its group count.
static void parse_replacement(transform& tf, const std::string& text) {
  std::string lit;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '&') {
      add_literal(tf.repl, lit);
      tf.repl.push_back({seg_kind::backref, {}, 0, case_ctl::stop});
      continue;
    }
    // A backslash with nothing after it is kept as a plain character.
    if (c != '\\' || i + 1 >= text.size()) {
      lit += c;
      continue;
    }
    char n = text[++i];
    if (isdigit(static_cast<unsigned char>(n))) {
      size_t ref = 0;
      bool big = false;
      // Takes the whole run of digits as one number: with two groups, \12 means group 12 and is
      // refused, not group 1 followed by "2". \0 is the whole match, like &.
      while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
        if (ref > tf.regex.re_nsub) big = true;  // no overflow on long runs
        else ref = ref * 10 + static_cast<size_t>(text[i] - '0');
        i++;
      }
      // The digit loop stops one past the number; stepping back lets the for loop's own increment
      // land there.
      i--;
      if (big || ref > tf.regex.re_nsub)
        paxusage("Invalid transform replacement: back reference out of range");
      add_literal(tf.repl, lit);
      tf.repl.push_back({seg_kind::backref, {}, ref, case_ctl::stop});
      continue;
    }
    case_ctl ctl;
    switch (n) {
      case '&': lit += '&'; continue;
      case '\\': lit += '\\'; continue;
      case 'a': lit += '\a'; continue;
      case 'b': lit += '\b'; continue;
      case 'f': lit += '\f'; continue;
      case 'n': lit += '\n'; continue;
      case 'r': lit += '\r'; continue;
      case 't': lit += '\t'; continue;
      case 'v': lit += '\v'; continue;
      case 'U': ctl = case_ctl::upcase; break;
      case 'L': ctl = case_ctl::locase; break;
      case 'u': ctl = case_ctl::upcase_next; break;
      case 'l': ctl = case_ctl::locase_next; break;
      case 'E': ctl = case_ctl::stop; break;
      default:
        lit += '\\';
        lit += n;
        continue;
    }
    // Text before the escape must be flushed first, or it would be converted under the new mode.
    add_literal(tf.repl, lit);
    tf.repl.push_back({seg_kind::ctl, {}, 0, ctl});
  }
  add_literal(tf.repl, lit);
}

// Parses one expression at p and returns where the next one starts.
static const char* parse_transform_expr(const char* p) {
  if (*p != 's') {
    if (strncmp(p, "flags=", 6) != 0) paxusage("Invalid transform expression");
    // A "flags=" list starts from no kinds, unlike the letters after an expression, which adjust
    // the current scope: "flags=r" gives XFORM_REGFILE alone.
    transform_flags = 0;
    for (p += 6; *p && *p != ';'; p++)
      if (!scope_letter(*p, transform_flags)) paxusage("Unknown transform flag: %c", *p);
    return *p == ';' ? p + 1 : p;
  }

  // Whatever character follows the s is the delimiter, so s,a,b, works like s/a/b/.
  char delim = p[1];
  if (!delim) paxusage("Invalid transform expression");
  const char* re_start = p + 2;
  const char* re_end = find_delim(re_start, delim);
  if (!re_end) paxusage("Invalid transform expression");
  const char* repl_start = re_end + 1;
  const char* repl_end = find_delim(repl_start, delim);
  if (!repl_end) paxusage("Invalid transform expression");

  auto tf = std::make_unique<transform>();
  tf->scope = transform_flags;
  int cflags = 0;
  for (p = repl_end + 1; *p && *p != ';';) {
    char c = *p;
    if (c == 'g') {
      tf->replace_all = true;
    } else if (c == 'i') {
      cflags |= REG_ICASE;
    } else if (c == 'x') {
      cflags |= REG_EXTENDED;
    } else if (isdigit(static_cast<unsigned char>(c))) {
      char* end;
      // strtoul leaves end past the number, at least one digit on, so the loop moves forward
      // without the p++ below.
      tf->occurrence = strtoul(p, &end, 0);
      p = end;
      continue;
    } else if (!scope_letter(c, tf->scope)) {
      paxusage("Unknown flag in transform expression: %c", c);
    }
    p++;
  }
  if (*p == ';') p++;

  std::string re(re_start, re_end);
  int rc = regcomp(&tf->regex, re.c_str(), cflags);
  if (rc != 0) {
    char msg[512];
    regerror(rc, &tf->regex, msg, sizeof msg);
    paxusage("Invalid transform expression: %s", msg);
  }
  tf->compiled = true;
  // An anchored expression can match only once.
  if (re[0] == '^' || (!re.empty() && re.back() == '$')) tf->replace_all = false;

  // Comes after regcomp, which fills in the re_nsub that the back references are checked against.
  parse_replacement(*tf, std::string(repl_start, repl_end));
  transform_list.push_back(std::move(tf));
  return p;
}

// Each call consumes one expression and its ";", or ends in a usage error. A scope set by "flags="
// stays in force for later calls too, until clear_transform_expr.
void set_transform_expr(const char* text) {
  while (*text) text = parse_transform_expr(text);
}

void clear_transform_expr() {
  transform_list.clear();
  transform_flags = XFORM_ALL;
}

namespace {
// The case conversion state of one expression's run over one name.
struct case_state {
  case_ctl cur = case_ctl::stop;
  case_ctl saved = case_ctl::stop;

  void set(case_ctl ctl) {
    if (ctl == case_ctl::upcase_next || ctl == case_ctl::locase_next) {
      if (saved != case_ctl::upcase_next && saved != case_ctl::locase_next) saved = cur;
    }
    cur = ctl;
  }

  void emit(std::string& out, const char* s, size_t len) {
    size_t start = out.size();
    out.append(s, len);
    switch (cur) {
      case case_ctl::stop: return;
      case case_ctl::upcase:
        for (size_t i = start; i < out.size(); i++) out[i] = static_cast<char>(toupper(static_cast<unsigned char>(out[i])));
        return;
      case case_ctl::locase:
        for (size_t i = start; i < out.size(); i++) out[i] = static_cast<char>(tolower(static_cast<unsigned char>(out[i])));
        return;
      case case_ctl::upcase_next:
        if (len) out[start] = static_cast<char>(toupper(static_cast<unsigned char>(out[start])));
        break;
      case case_ctl::locase_next:
        if (len) out[start] = static_cast<char>(tolower(static_cast<unsigned char>(out[start])));
        break;
    }
    // A one-character mode is used up even by an empty segment.
    cur = saved;
    // Only the one-character modes get here; the others have returned above and stay in force.
    saved = case_ctl::stop;
  }
};
}  // namespace

// Copies input to the result, replacing the chosen matches. With s/a/X/2g, "banana" becomes
// "banXnX"; without the g it becomes "banXna".
static std::string run_transform(const transform& tf, const std::string& input) {
  std::string out;
  // Slot 0 is the whole match and the rest are the groups; parse_replacement has limited seg.ref
  // to this range.
  std::vector<regmatch_t> rm(tf.regex.re_nsub + 1);
  // Lives across matches, so a mode still on at the end of one replacement carries into the next.
  // Text between matches is appended directly and never converted.
  case_state cs;
  unsigned long count = 0;
  size_t pos = 0;
  const char* base = input.c_str();
  // Names hold no NUL, so the C string is the whole name.
  while (pos <= input.size()) {
    // Past the start, ^ must not match at the point where the search resumes.
    int eflags = pos > 0 ? REG_NOTBOL : 0;
    if (regexec(&tf.regex, base + pos, rm.size(), rm.data(), eflags) != 0) break;
    // regexec counts offsets from base + pos, so pos is added to get places in input.
    size_t mstart = pos + static_cast<size_t>(rm[0].rm_so);
    size_t mend = pos + static_cast<size_t>(rm[0].rm_eo);
    out.append(input, pos, mstart - pos);
    count++;
    if (tf.occurrence && count < tf.occurrence) {
      out.append(input, mstart, mend - mstart);
    } else {
      for (const replace_segment& seg : tf.repl) {
        switch (seg.kind) {
          case seg_kind::literal: cs.emit(out, seg.text.data(), seg.text.size()); break;
          case seg_kind::backref: {
            const regmatch_t& g = rm[seg.ref];
            // A group that took no part in the match has rm_so -1; it emits an empty segment,
            // which still uses up a pending one-character mode.
            if (g.rm_so >= 0) cs.emit(out, base + pos + g.rm_so, static_cast<size_t>(g.rm_eo - g.rm_so));
            else cs.emit(out, "", 0);
            break;
          }
          case seg_kind::ctl: cs.set(seg.ctl); break;
        }
      }
      if (!tf.replace_all) {
        pos = mend;
        break;
      }
    }
    pos = mend;
    // An empty match must not stall: copy the next character and go on.
    if (mend == mstart) {
      if (pos >= input.size()) break;
      out += input[pos++];
    }
    if (pos >= input.size()) break;
  }
  // The rest after the last match, or the whole name when nothing matched.
  if (pos < input.size()) out.append(input, pos, std::string::npos);
  return out;
}

// Expressions are chained, each one working on the result of the one before. An expression counts
// as applied when its scope covers kind, even if its regex matched nothing.
bool transform_name(std::string& name, int kind) {
  bool applied = false;
  std::string cur = name;
  for (const auto& tf : transform_list) {
    if (!(tf->scope & kind)) continue;
    cur = run_transform(*tf, cur);
    applied = true;
  }
  if (applied) name = std::move(cur);
  return applied;
}

bool transform_name_fp(std::string& name, int kind, transform_post_fn fun, void* data) {
  bool applied = transform_name(name, kind);
  if (!fun) return applied;
  name = fun(name, kind, data);
  return true;
}

// Safe names and --strip-components, for member names and link targets.
static std::string safe_and_stripped(const std::string& name, int kind, void*) {
  const char* s = safer_name_suffix(name.c_str(), kind == XFORM_LINK, absolute_names_option);
  if (strip_name_components) {
    size_t prefix = stripped_prefix_len(s, strip_name_components);
    // SIZE_MAX means that no component is left after stripping; the empty name makes
    // transform_member_name return false.
    if (prefix == SIZE_MAX) return std::string();
    s += prefix;
  }
  // --one-top-level puts what is not under its directory yet there.
  const std::string& top = one_top_level_dir;
  // An empty name stays empty instead of turning into "top/", so the caller can still tell that
  // nothing is left.
  if (top.empty() || !*s) return s;
  size_t n = top.size();
  // The prefix must end at a component boundary: with top "out", "out" and "out/a" stay as they
  // are, but "outer/a" becomes "out/outer/a".
  bool under = strncmp(s, top.c_str(), n) == 0 && (s[n] == '\0' || s[n] == '/');
  return under ? std::string(s) : top + "/" + s;
}

// Judges by the final name alone; whether any expression applied is ignored.
bool transform_member_name(std::string& name, int kind) {
  transform_name_fp(name, kind, kind == XFORM_SYMLINK ? nullptr : safe_and_stripped, nullptr);
  return !name.empty();
}
