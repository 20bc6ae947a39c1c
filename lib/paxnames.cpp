// String sets and safe member names.
#include "paxnames.h"

#include <cstdint>
#include <cstring>

#include "kuv/quotearg.h"
#include "paxerror.h"

bool hash_string_insert_prefix(string_set& set, const char* s, size_t len, const std::string** stored) {
  auto r = set.insert(len ? std::string(s, len) : std::string(s));
  if (stored) *stored = &*r.first;
  return r.second;
}

bool hash_string_insert(string_set& set, const char* s) { return set.insert(s).second; }

bool hash_string_lookup(const string_set* set, const char* s) { return set && set->count(s); }

// The prefixes removed so far: [0] from member names, [1] from link targets.
static string_set prefix_table[2];

bool removed_prefixes_p() { return !prefix_table[0].empty() || !prefix_table[1].empty(); }

static bool dot_dot_at(const char* p) { return p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2]); }

// The start of the component after the one at p, or the end of the name.
static const char* next_component(const char* p) {
  const char* slash = strchr(p, '/');
  return slash ? slash + 1 : p + strlen(p);
}

const char* safer_name_suffix(const char* file_name, bool link_target, bool absolute_names) {
  const char* p = file_name;
  if (!absolute_names) {
    size_t prefix_len = 0;
    for (const char* c = file_name; *c; c = next_component(c))
      if (dot_dot_at(c)) prefix_len = static_cast<size_t>(c + 2 - file_name);
    p = file_name + prefix_len;
    while (*p == '/') p++;
    prefix_len = static_cast<size_t>(p - file_name);

    if (prefix_len) {
      if (hash_string_insert_prefix(prefix_table[link_target], file_name, prefix_len, nullptr)) {
        // The prefix may hold any byte before its ".."; escape it so the
        // warning stays on one line.
        std::string shown(file_name, prefix_len);
        paxwarn(0,
                link_target ? "Removing leading `%s' from hard link targets"
                            : "Removing leading `%s' from member names",
                quotearg_n_style(0, escape_quoting_style, shown.c_str()));
      }
    }
  }

  if (!*p) {
    if (p == file_name)
      paxwarn(0, link_target ? "Substituting `.' for empty hard link target"
                             : "Substituting `.' for empty member name");
    return ".";
  }
  return p;
}

bool contains_dot_dot(const char* name) {
  for (const char* p = name; *p; p = next_component(p))
    if (dot_dot_at(p)) return true;
  return false;
}

size_t stripped_prefix_len(const char* name, size_t count) {
  if (count == 0) return 0;
  const char* p = name;
  while (*p == '/') p++;
  while (*p) {
    bool slash = *p == '/';
    p++;
    if (slash) {
      while (*p == '/') p++;
      if (--count == 0) return static_cast<size_t>(p - name);
    }
  }
  return SIZE_MAX;
}
