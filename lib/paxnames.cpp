// String sets and safe member names (placeholder).
#include "paxnames.h"

#include <cstdint>
#include <cstring>

bool hash_string_insert_prefix(string_set& set, const char* s, size_t len, const std::string** stored) {
  auto r = set.insert(len ? std::string(s, len) : std::string(s));
  if (stored) *stored = &*r.first;
  return r.second;
}
bool hash_string_insert(string_set& set, const char* s) { return set.insert(s).second; }
bool hash_string_lookup(const string_set* set, const char* s) { return set && set->count(s); }
const char* safer_name_suffix(const char* name, bool, bool) { return name; }
bool removed_prefixes_p() { return false; }
bool contains_dot_dot(const char*) { return false; }
size_t stripped_prefix_len(const char*, size_t) { return SIZE_MAX; }
