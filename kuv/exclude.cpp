// Exclusion lists: an ordered list of segments, each either a run of shell
// patterns tried one by one or a hash set of literal names sharing one flags
// word.  Consecutive additions of the same kind and compatible flags share a
// segment, so a long list of plain names costs one look-up per name part.
#include "kuv/exclude.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

static_assert(FNM_PATHNAME == 1 && FNM_NOESCAPE == 2 && FNM_LEADING_DIR == 8 && FNM_CASEFOLD == 16,
              "the flags word relies on the platform's matcher bit values");

// The bits handed on to fnmatch; the pattern bits above them are ours.
static constexpr int FNMATCH_MASK = FNM_PATHNAME | FNM_NOESCAPE | FNM_LEADING_DIR | FNM_CASEFOLD;

// Flags whose change forces a new name segment: they decide how a name is
// looked up in the set.
static constexpr int NAME_SEGMENT_MASK = EXCLUDE_ANCHORED | EXCLUDE_INCLUDE | FNM_LEADING_DIR | FNM_CASEFOLD;

namespace {

// Patterns that are a star and plain text ("*.o"), or the text between two
// stars ("*~*"), are common in exclusion lists; they are matched by a
// comparison of bytes instead of through the pattern matcher.
enum pattern_shape : unsigned char { shape_general, shape_suffix, shape_infix };

struct patopts {
  std::string pattern;
  int options;
  pattern_shape shape = shape_general;
  std::string text;  // the plain text of a suffix or infix pattern
};

enum segment_kind { pattern_segment, name_segment };

struct exclude_segment {
  segment_kind kind;
  int options;                            // for a pattern segment, those of its first pattern
  std::vector<patopts> patterns;          // pattern segment
  std::unordered_set<std::string> names;  // name segment (folded with FNM_CASEFOLD)
  size_t longest = 0;                     // length of the longest entry of names
};

}  // namespace

struct exclude {
  std::vector<exclude_segment> segments;
};

// Lower-case folding of a multibyte text, character by character.  Bytes
// that do not form a character are kept as they are.  Folding never creates
// or removes a '/', so the slashes of the folded text stand where those of
// the original stood, one component for one component.
static std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (MB_CUR_MAX == 1) {
    for (char c : s) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
  }
  mbstate_t in{};
  size_t i = 0;
  while (i < s.size()) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &in);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += s[i++];
      in = mbstate_t{};
      continue;
    }
    if (n == 0) n = 1;  // an embedded NUL
    char buf[MB_LEN_MAX];
    mbstate_t st{};
    size_t m = wcrtomb(buf, static_cast<wchar_t>(towlower(static_cast<wint_t>(wc))), &st);
    if (m == static_cast<size_t>(-1))
      out.append(s.data() + i, n);
    else
      out.append(buf, m);
    i += n;
  }
  return out;
}

bool fnmatch_pattern_has_wildcards(const char* str, int options) {
  for (;;) {
    switch (*str++) {
      case '\\':
        if (!(options & FNM_NOESCAPE) && *str) str++;
        break;
      case '?':
      case '*':
      case '[':
      case ']':
        return true;
      case '\0':
        return false;
      default:
        break;
    }
  }
}

// The shell-pattern matcher.  Patterns of '*', '?', escapes and plain
// characters are matched here byte by byte, which is what the platform's
// matcher does for them too, without its conversion to wide characters on
// every call; bracket expressions, case folding and multibyte characters go
// to the platform's matcher.  Returns 1 for a match, 0 for none, -1 when the
// pattern or name is not one this matcher takes.
static int simple_wildcard_match(const char* p, const char* n, int options) {
  if (options & FNM_CASEFOLD) return -1;
  bool multibyte = MB_CUR_MAX > 1;
  bool noescape = options & FNM_NOESCAPE;
  for (const char* q = p; *q; q++) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '[' || c == ']' || (multibyte && c >= 0x80)) return -1;
    // A trailing lone backslash, and an escaped slash (which the platform
    // treats apart when slashes are special), go to the platform.
    if (c == '\\' && !noescape && (!*++q || *q == '/')) return -1;
    if (multibyte && static_cast<unsigned char>(*q) >= 0x80) return -1;
  }
  if (multibyte)
    for (const char* q = n; *q; q++)
      if (static_cast<unsigned char>(*q) >= 0x80) return -1;

  bool pathname = options & FNM_PATHNAME;
  bool leading_dir = options & FNM_LEADING_DIR;
  const char* star_p = nullptr;  // the pattern after the last star
  const char* star_n = nullptr;  // where that star's match ends for now
  for (;;) {
    if (*p == '*') {
      while (*p == '*') p++;
      star_p = p;
      star_n = n;
      continue;
    }
    if (!*p) {
      if (!*n || (leading_dir && *n == '/')) return 1;
    } else if (*n) {
      if (*p == '?') {
        if (!(pathname && *n == '/')) {
          p++;
          n++;
          continue;
        }
      } else {
        const char* lit = (*p == '\\' && !noescape) ? p + 1 : p;
        if (*lit == *n) {
          p = lit + 1;
          n++;
          continue;
        }
      }
    }
    // Let the last star take one more character.  With slashes matched only
    // by slashes, an earlier star cannot help where the last one cannot.
    if (!star_p || !*star_n || (pathname && *star_n == '/')) return 0;
    n = ++star_n;
    p = star_p;
  }
}

int wildcard_match(const char* pattern, const char* name, int options) {
  int fast = simple_wildcard_match(pattern, name, options);
  if (fast >= 0) return fast ? 0 : FNM_NOMATCH;
  return fnmatch(pattern, name, options & FNMATCH_MASK);
}

// A literal pattern against one starting position of a name; both already
// folded when case is ignored.
static bool literal_match(std::string_view pattern, std::string_view name, int options) {
  if (!(options & FNM_LEADING_DIR)) return pattern == name;
  return name.substr(0, pattern.size()) == pattern &&
         (name.size() == pattern.size() || name[pattern.size()] == '/');
}

static bool one_match(const char* pattern, std::string_view folded_pattern, const char* name,
                      std::string_view folded_name, int options) {
  if (options & EXCLUDE_WILDCARDS) return wildcard_match(pattern, name, options) == 0;
  return literal_match(folded_pattern, folded_name, options);
}

bool exclude_fnmatch(const char* pattern, const char* name, int options) {
  // Without wildcards and with case folding, fold both once; positions after
  // each slash of the folded name are those of the original name.
  std::string fp, fn;
  std::string_view pv = pattern, nv = name;
  bool fold = !(options & EXCLUDE_WILDCARDS) && (options & FNM_CASEFOLD);
  if (fold) {
    fp = fold_case(pv);
    fn = fold_case(nv);
    pv = fp;
    nv = fn;
  }
  if (one_match(pattern, pv, name, nv, options)) return true;
  if (options & EXCLUDE_ANCHORED) return false;
  // Try the text after every slash that is not itself followed by a slash.
  // The wildcard matcher gets positions in the original name, the literal
  // one positions in the (possibly folded) view.
  if (options & EXCLUDE_WILDCARDS) {
    // A leading star that may cross slashes has already tried every later
    // start within the whole name; skipping them keeps long names linear.
    if (pattern[0] == '*' && !(options & FNM_PATHNAME)) return false;
    for (const char* p = name; *p; p++)
      if (*p == '/' && p[1] != '/' && wildcard_match(pattern, p + 1, options) == 0) return true;
    return false;
  }
  for (size_t i = 0; i < nv.size(); i++)
    if (nv[i] == '/' && (i + 1 == nv.size() || nv[i + 1] != '/') && literal_match(pv, nv.substr(i + 1), options))
      return true;
  return false;
}

// The shape of a pattern.  Only where a leading star may cross slashes: the
// pattern then stands or falls on the whole name.
static pattern_shape shape_of(const std::string& pattern, int options, std::string* text) {
  if ((options & (FNM_PATHNAME | FNM_CASEFOLD)) || !(options & EXCLUDE_WILDCARDS) || pattern.size() < 2 ||
      pattern[0] != '*')
    return shape_general;
  std::string_view body(pattern.data() + 1, pattern.size() - 1);
  bool infix = body.back() == '*';
  if (infix) body.remove_suffix(1);
  if (body.empty()) return shape_general;
  for (char c : body)
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) >= 0x80)
      return shape_general;
  text->assign(body);
  return infix ? shape_infix : shape_suffix;
}

static bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 1 or 0 for a shaped pattern, -1 when the name needs the matcher (a
// multibyte locale and a byte that is not ASCII).
static int shaped_match(const patopts& p, const char* name) {
  std::string_view n = name;
  if (MB_CUR_MAX > 1)
    for (char c : n)
      if (static_cast<unsigned char>(c) >= 0x80) return -1;
  if (p.shape == shape_infix) return n.find(p.text) != std::string_view::npos;
  if (ends_with(n, p.text)) return 1;
  // With FNM_LEADING_DIR the pattern may also match up to any slash.
  if (p.options & FNM_LEADING_DIR)
    for (size_t slash = n.find('/'); slash != std::string_view::npos; slash = n.find('/', slash + 1))
      if (ends_with(n.substr(0, slash), p.text)) return 1;
  return 0;
}

static bool pattern_hit(const patopts& p, const char* name) {
  if (p.shape != shape_general) {
    int r = shaped_match(p, name);
    if (r >= 0) return r;
  }
  return exclude_fnmatch(p.pattern.c_str(), name, p.options);
}

// Drops each quoting backslash; a backslash at the very end stays.
static void unescape_name(std::string& s) {
  size_t out = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) i++;
    s[out++] = s[i];
  }
  s.resize(out);
}

exclude* new_exclude() { return new exclude; }

void free_exclude(exclude* ex) { delete ex; }

void add_exclude(exclude* ex, const char* pattern, int options) {
  auto& segs = ex->segments;
  if ((options & EXCLUDE_WILDCARDS) && fnmatch_pattern_has_wildcards(pattern, options)) {
    if (segs.empty() || segs.back().kind != pattern_segment ||
        ((segs.back().options ^ options) & EXCLUDE_INCLUDE))
      segs.push_back(exclude_segment{pattern_segment, options, {}, {}});
    patopts p{pattern, options, shape_general, {}};
    p.shape = shape_of(p.pattern, options, &p.text);
    segs.back().patterns.push_back(std::move(p));
    return;
  }
  if (segs.empty() || segs.back().kind != name_segment ||
      ((segs.back().options ^ options) & NAME_SEGMENT_MASK))
    segs.push_back(exclude_segment{name_segment, options, {}, {}});
  exclude_segment& seg = segs.back();
  std::string name = pattern;
  // Where wildcards are on, a backslash quotes the character after it: the
  // name "a\*" stands for a file called "a*", as it would in a shell pattern.
  if ((options & (EXCLUDE_WILDCARDS | FNM_NOESCAPE)) == EXCLUDE_WILDCARDS) unescape_name(name);
  auto it = seg.names.insert(options & FNM_CASEFOLD ? fold_case(name) : std::move(name)).first;
  if (it->size() > seg.longest) seg.longest = it->size();
}

int add_exclude_file(void (*add_func)(exclude*, const char*, int), exclude* ex,
                     const char* file_name, int options, char line_end) {
  bool use_stdin = strcmp(file_name, "-") == 0;
  int fd = use_stdin ? STDIN_FILENO : open(file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;

  std::string buf;
  int read_errno = 0;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_errno = errno;
      break;
    }
  }
  if (!use_stdin && close(fd) != 0 && !read_errno) read_errno = errno;

  bool trim = isspace(static_cast<unsigned char>(line_end)) != 0;
  size_t start = 0;
  while (start < buf.size()) {
    size_t end = buf.find(line_end, start);
    if (end == std::string::npos) end = buf.size();
    size_t stop = end;
    if (trim)
      while (stop > start && isspace(static_cast<unsigned char>(buf[stop - 1]))) stop--;
    if (stop > start) add_func(ex, std::string(buf, start, stop - start).c_str(), options);
    start = end + 1;
  }

  if (read_errno) {
    errno = read_errno;
    return -1;
  }
  return 0;
}

// A name segment: the whole name, then (with FNM_LEADING_DIR) each leading
// part that ends before a slash, and (unless anchored) all of it again for
// the text after each slash.  Parts longer than the longest entry cannot
// hit, so a member name with thousands of slashes costs time in proportion
// to its slashes, not to their cube.
static bool name_segment_hit(const exclude_segment& seg, const char* name) {
  int options = seg.options;
  std::string folded;
  std::string_view rest = name;
  if (options & FNM_CASEFOLD) {
    folded = fold_case(rest);
    rest = folded;
  }
  std::string key;
  auto hit = [&](std::string_view part) {
    key.assign(part);
    return seg.names.count(key) != 0;
  };
  for (;;) {
    if (rest.size() <= seg.longest && hit(rest)) return true;
    if (options & FNM_LEADING_DIR) {
      std::string_view head = rest.substr(0, seg.longest + 1);
      for (size_t slash = head.find('/'); slash != std::string_view::npos; slash = head.find('/', slash + 1))
        if (hit(head.substr(0, slash))) return true;
    }
    if (options & EXCLUDE_ANCHORED) return false;
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    rest = rest.substr(slash + 1);
  }
}

// A pattern segment decides by its first pattern whose result differs from
// the segment's own default (its include bit).
static bool pattern_segment_verdict(const exclude_segment& seg, const char* name) {
  bool seg_default = (seg.options & EXCLUDE_INCLUDE) != 0;
  for (const patopts& p : seg.patterns)
    if (pattern_hit(p, name) != seg_default) return !seg_default;
  return seg_default;
}

bool excluded_file_name(const exclude* ex, const char* name) {
  if (!ex || ex->segments.empty()) return false;
  bool verdict = (ex->segments.front().options & EXCLUDE_INCLUDE) != 0;
  for (const exclude_segment& seg : ex->segments) {
    bool v = seg.kind == name_segment ? name_segment_hit(seg, name) : pattern_segment_verdict(seg, name);
    if (v != verdict) return v;
  }
  return verdict;
}
