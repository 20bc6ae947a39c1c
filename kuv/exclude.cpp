// Exclusion lists: an ordered list of segments, each either a run of shell
// patterns or a hash set of literal names sharing one flags word.
// Consecutive additions of the same kind and compatible flags share a
// segment, so a long list of plain names costs one look-up per name part.
// While the list excludes only (no include pattern yet), every addition
// joins the segment of its kind and flags wherever it stands: the verdict is
// then whether any entry matches, whatever their order.
//
// Patterns are compiled once, when added: whether the byte matcher may take
// them, and their shape.  Patterns that are a star and plain text ("*.o"),
// plain text and a star ("dir/*") or plain text between two stars ("*~*")
// are found through an index of their texts, by one pass over the name; only
// the candidates it gives, and the patterns of other shapes, go to the
// matcher.
#include "kuv/exclude.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>
#include <unordered_map>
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

enum pattern_shape : unsigned char { shape_general, shape_suffix, shape_prefix, shape_infix, shape_count };

struct patopts {
  std::string pattern;
  int options;
  pattern_shape shape = shape_general;
  std::string text;       // the plain text of a shaped pattern, in lower case with FNM_CASEFOLD
  bool bytewise = false;  // the byte matcher takes it (see bytewise_pattern_p)
  bool ascii = true;      // no byte of the pattern is outside ASCII
};

// The shaped patterns of one shape and case rule, by the two bytes of their
// text at its anchored end (its first two for prefix and infix patterns, its
// last two for suffix ones), or by its one byte.  A bitmap of the keys in use
// keeps the look-ups of the many keys no pattern has cheap.
struct text_index {
  std::vector<uint64_t> present;  // 65536 + 256 bits, empty while no pattern is in
  std::unordered_map<uint32_t, std::vector<uint32_t>> buckets;

  static uint32_t pair_key(unsigned char a, unsigned char b) { return (uint32_t{a} << 8) | b; }
  static uint32_t single_key(unsigned char a) { return 65536 + a; }
  void add(uint32_t key, uint32_t pattern) {
    if (present.empty()) present.assign((65536 + 256) / 64, 0);
    present[key / 64] |= uint64_t{1} << (key % 64);
    buckets[key].push_back(pattern);
  }
  const std::vector<uint32_t>* find(uint32_t key) const {
    if (present.empty() || !(present[key / 64] & (uint64_t{1} << (key % 64)))) return nullptr;
    return &buckets.find(key)->second;
  }
};

enum segment_kind { pattern_segment, name_segment };

struct exclude_segment {
  segment_kind kind;
  int options;                            // for a pattern segment, those of its first pattern
  std::vector<patopts> patterns;          // pattern segment
  std::unordered_set<std::string> names;  // name segment (folded with FNM_CASEFOLD)
  size_t longest = 0;                     // length of the longest entry of names
  // Pattern segment: the shaped patterns by shape, as they are and folded.
  std::array<std::array<text_index, 2>, shape_count> index;
  std::vector<uint32_t> general;      // the patterns of no shape, in order
  std::vector<uint32_t> folded;       // the shaped patterns that fold case
  bool any_folded_index = false;
};

}  // namespace

struct exclude {
  std::vector<exclude_segment> segments;
  bool has_include = false;  // an include pattern was added: order matters from then on
};

// Lower-case folding of a multibyte text, character by character.  A text
// that is not all characters is folded byte by byte, as the platform's
// matcher then matches it.  Folding never creates
// or removes a '/', so the slashes of the folded text stand where those of
// the original stood, one component for one component.
static std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto by_bytes = [&]() {
    out.clear();
    for (char c : s) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (MB_CUR_MAX == 1) return by_bytes();
  mbstate_t in{};
  size_t i = 0;
  while (i < s.size()) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &in);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return by_bytes();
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

static bool ascii_p(const char* s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

// Patterns of '*', '?', escapes and plain characters are matched here byte
// by byte, which is what the platform's matcher does for them too, without
// its conversion to wide characters on every call; bracket expressions and
// case folding go to the platform's matcher, and so do multibyte characters
// (the caller checks that: a pattern or name outside ASCII in a multibyte
// locale).  A trailing lone backslash, and an escaped slash (which the
// platform treats apart when slashes are special), go to the platform too.
static bool bytewise_pattern_p(const char* p, int options) {
  if (options & FNM_CASEFOLD) return false;
  bool noescape = options & FNM_NOESCAPE;
  for (const char* q = p; *q; q++) {
    if (*q == '[' || *q == ']') return false;
    if (*q == '\\' && !noescape && (!*++q || *q == '/')) return false;
  }
  return true;
}

static bool bytewise_match(const char* p, const char* n, int options) {
  bool noescape = options & FNM_NOESCAPE;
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
      if (!*n || (leading_dir && *n == '/')) return true;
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
    if (!star_p || !*star_n || (pathname && *star_n == '/')) return false;
    n = ++star_n;
    p = star_p;
  }
}

int wildcard_match(const char* pattern, const char* name, int options) {
  if (bytewise_pattern_p(pattern, options) && (MB_CUR_MAX == 1 || (ascii_p(pattern) && ascii_p(name))))
    return bytewise_match(pattern, name, options) ? 0 : FNM_NOMATCH;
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
    // (Not in a multibyte locale for a name outside ASCII: the platform
    // matches a name that is not all characters byte by byte, and a part of
    // it that is all characters as characters.)
    if (pattern[0] == '*' && !(options & FNM_PATHNAME) && (MB_CUR_MAX == 1 || ascii_p(name))) return false;
    for (const char* p = name; *p; p++)
      if (*p == '/' && p[1] != '/' && wildcard_match(pattern, p + 1, options) == 0) return true;
    return false;
  }
  for (size_t i = 0; i < nv.size(); i++)
    if (nv[i] == '/' && (i + 1 == nv.size() || nv[i + 1] != '/') && literal_match(pv, nv.substr(i + 1), options))
      return true;
  return false;
}

static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The shape of a pattern: a star and plain text, plain text and a star, or
// plain text between two stars, the text in ASCII and free of escapes.
static pattern_shape shape_of(const std::string& pattern, int options, std::string* text) {
  std::string_view body = pattern;
  pattern_shape shape;
  if (body.size() >= 3 && body.front() == '*' && body.back() == '*') {
    shape = shape_infix;
    body = body.substr(1, body.size() - 2);
  } else if (body.size() >= 2 && body.front() == '*') {
    shape = shape_suffix;
    body.remove_prefix(1);
  } else if (body.size() >= 2 && body.back() == '*') {
    shape = shape_prefix;
    body.remove_suffix(1);
  } else {
    return shape_general;
  }
  for (char c : body)
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) >= 0x80)
      return shape_general;
  text->assign(body);
  if (options & FNM_CASEFOLD)
    for (char& c : *text) c = ascii_lower(c);
  return shape;
}

// The matcher's verdict on a compiled pattern (one that holds wildcards,
// with EXCLUDE_WILDCARDS), as exclude_fnmatch gives it.  bytes_ok: the name
// may be matched byte by byte (a single-byte locale, or a name in ASCII).
static bool pattern_hit(const patopts& p, const char* name, bool bytes_ok) {
  const char* pat = p.pattern.c_str();
  bool fast = p.bytewise && bytes_ok && (p.ascii || MB_CUR_MAX == 1);
  auto one = [&](const char* n) {
    return fast ? bytewise_match(pat, n, p.options) : fnmatch(pat, n, p.options & FNMATCH_MASK) == 0;
  };
  if (one(name)) return true;
  if (p.options & EXCLUDE_ANCHORED) return false;
  // A leading star that may cross slashes has already tried every later
  // start within the whole name (see exclude_fnmatch).
  if (pat[0] == '*' && !(p.options & FNM_PATHNAME) && bytes_ok) return false;
  for (const char* q = name; *q; q++)
    if (*q == '/' && q[1] != '/' && one(q + 1)) return true;
  return false;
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

static void index_pattern(exclude_segment& seg, uint32_t i) {
  const patopts& p = seg.patterns[i];
  if (p.shape == shape_general) {
    seg.general.push_back(i);
    return;
  }
  bool fold = p.options & FNM_CASEFOLD;
  if (fold) {
    seg.folded.push_back(i);
    seg.any_folded_index = true;
  }
  const std::string& t = p.text;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  uint32_t key;
  if (t.size() == 1)
    key = text_index::single_key(byte(0));
  else if (p.shape == shape_suffix)
    key = text_index::pair_key(byte(t.size() - 2), byte(t.size() - 1));
  else
    key = text_index::pair_key(byte(0), byte(1));
  seg.index[p.shape][fold].add(key, i);
}

void add_exclude(exclude* ex, const char* pattern, int options) {
  auto& segs = ex->segments;
  if (options & EXCLUDE_INCLUDE) ex->has_include = true;
  // The segment of this kind that the addition joins: the last one, or, while
  // the list only excludes, any one of compatible flags.
  auto joinable = [&](segment_kind kind, int mask) -> exclude_segment* {
    for (size_t k = segs.size(); k-- > 0;) {
      exclude_segment& seg = segs[k];
      if (seg.kind == kind && !((seg.options ^ options) & mask)) return &seg;
      if (ex->has_include) break;
    }
    return nullptr;
  };
  if ((options & EXCLUDE_WILDCARDS) && fnmatch_pattern_has_wildcards(pattern, options)) {
    exclude_segment* seg = joinable(pattern_segment, EXCLUDE_INCLUDE);
    if (!seg) seg = &segs.emplace_back(exclude_segment{pattern_segment, options, {}, {}, 0, {}, {}, {}, false});
    patopts p{pattern, options, shape_general, {}, false, true};
    p.shape = shape_of(p.pattern, options, &p.text);
    p.bytewise = bytewise_pattern_p(pattern, options);
    p.ascii = ascii_p(pattern);
    seg->patterns.push_back(std::move(p));
    index_pattern(*seg, static_cast<uint32_t>(seg->patterns.size() - 1));
    return;
  }
  exclude_segment* seg = joinable(name_segment, NAME_SEGMENT_MASK);
  if (!seg) seg = &segs.emplace_back(exclude_segment{name_segment, options, {}, {}, 0, {}, {}, {}, false});
  std::string name = pattern;
  // Where wildcards are on, a backslash quotes the character after it: the
  // name "a\*" stands for a file called "a*", as it would in a shell pattern.
  if ((options & (EXCLUDE_WILDCARDS | FNM_NOESCAPE)) == EXCLUDE_WILDCARDS) unescape_name(name);
  auto it = seg->names.insert(options & FNM_CASEFOLD ? fold_case(name) : std::move(name)).first;
  if (it->size() > seg->longest) seg->longest = it->size();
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
  const char* begin = rest.data();
  for (;;) {
    // A part that begins with a slash is no start of its own: the part after
    // that slash is.
    if (rest.data() == begin || rest.empty() || rest[0] != '/') {
      if (rest.size() <= seg.longest && hit(rest)) return true;
      if (options & FNM_LEADING_DIR) {
        std::string_view head = rest.substr(0, seg.longest + 1);
        for (size_t slash = head.find('/'); slash != std::string_view::npos; slash = head.find('/', slash + 1))
          if (hit(head.substr(0, slash))) return true;
      }
    }
    if (options & EXCLUDE_ANCHORED) return false;
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    rest = rest.substr(slash + 1);
  }
}

// Calls f with each pattern of the index whose text stands in the name where
// its shape puts it: at the end of the name or before a slash (suffix), at
// its start or after a slash (prefix), anywhere (infix).  Stops when f says
// so; returns whether it did.
template <typename F> static bool each_candidate(const exclude_segment& seg, const text_index& ix,
                                                 pattern_shape shape, std::string_view n, F f) {
  if (ix.present.empty()) return false;
  auto check = [&](const std::vector<uint32_t>* found, size_t at_start, size_t at_end) {
    if (!found) return false;
    for (uint32_t i : *found) {
      const std::string& t = seg.patterns[i].text;
      bool there = shape == shape_suffix ? at_end >= t.size() && n.compare(at_end - t.size(), t.size(), t) == 0
                                         : n.compare(at_start, t.size(), t) == 0;
      if (there && f(i)) return true;
    }
    return false;
  };
  auto byte = [&](size_t k) { return static_cast<unsigned char>(n[k]); };
  auto try_start = [&](size_t s) {
    if (s < n.size() && check(ix.find(text_index::single_key(byte(s))), s, 0)) return true;
    return s + 1 < n.size() && check(ix.find(text_index::pair_key(byte(s), byte(s + 1))), s, 0);
  };
  auto try_end = [&](size_t e) {
    if (e >= 1 && check(ix.find(text_index::single_key(byte(e - 1))), 0, e)) return true;
    return e >= 2 && check(ix.find(text_index::pair_key(byte(e - 2), byte(e - 1))), 0, e);
  };
  for (size_t k = 0; k <= n.size(); k++) {
    bool boundary = k == n.size() || n[k] == '/';
    if (shape == shape_infix && k < n.size() && try_start(k)) return true;
    if (shape == shape_suffix && boundary && try_end(k)) return true;
    if (shape == shape_prefix && (k == 0 || n[k - 1] == '/') && try_start(k)) return true;
  }
  return false;
}

// A pattern segment that excludes says whether any of its patterns matches.
static bool any_pattern_hit(const exclude_segment& seg, const char* name) {
  bool ascii = ascii_p(name);
  bool bytes_ok = ascii || MB_CUR_MAX == 1;
  std::string_view n = name;
  std::string lower;
  // Case is folded byte by byte only in ASCII; other names try every
  // pattern that folds case.
  bool fold_by_index = ascii && seg.any_folded_index;
  if (fold_by_index) {
    lower.assign(n);
    for (char& c : lower) c = ascii_lower(c);
  }
  auto hit = [&](uint32_t i) { return pattern_hit(seg.patterns[i], name, bytes_ok); };
  for (int shape = shape_suffix; shape < shape_count; shape++) {
    auto sh = static_cast<pattern_shape>(shape);
    if (each_candidate(seg, seg.index[shape][0], sh, n, hit)) return true;
    if (fold_by_index && each_candidate(seg, seg.index[shape][1], sh, lower, hit)) return true;
  }
  if (!ascii)
    for (uint32_t i : seg.folded)
      if (hit(i)) return true;
  for (uint32_t i : seg.general)
    if (hit(i)) return true;
  return false;
}

// A pattern segment decides by its first pattern whose result differs from
// the segment's own default (its include bit).
static bool pattern_segment_verdict(const exclude_segment& seg, const char* name) {
  bool seg_default = (seg.options & EXCLUDE_INCLUDE) != 0;
  if (!seg_default) return any_pattern_hit(seg, name);
  bool bytes_ok = MB_CUR_MAX == 1 || ascii_p(name);
  for (const patopts& p : seg.patterns)
    if (pattern_hit(p, name, bytes_ok) != seg_default) return !seg_default;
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
