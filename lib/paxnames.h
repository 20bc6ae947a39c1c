// String sets and safe member names.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

using string_set = std::unordered_set<std::string>;

// Inserts the first len bytes of s (all of it when len is 0); true when new.
bool hash_string_insert_prefix(string_set& set, const char* s, size_t len, const std::string** stored);
bool hash_string_insert(string_set& set, const char* s);
bool hash_string_lookup(const string_set* set, const char* s);

// The safe part of a member name: leading "/" and ".." prefixes removed
// (with a warning once per prefix) unless absolute_names; "." when nothing
// is left.
const char* safer_name_suffix(const char* file_name, bool link_target, bool absolute_names);
bool removed_prefixes_p();
bool contains_dot_dot(const char* name);
// Length of the prefix that dropping count leading components removes, or
// SIZE_MAX when the name has fewer components.
size_t stripped_prefix_len(const char* name, size_t count);
