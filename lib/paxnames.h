// String sets and safe member names.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

using string_set = std::unordered_set<std::string>;

// Inserts the first len bytes of s (all of it when len is 0).  True when
// the string was new; *stored (when given) then points at the set's copy.
bool hash_string_insert_prefix(string_set& set, const char* s, size_t len, const std::string** stored);
bool hash_string_insert(string_set& set, const char* s);
// Membership; a set that does not exist yet holds nothing.
bool hash_string_lookup(const string_set* set, const char* s);

// The safe part of a member name or hard-link target: everything up to and
// including the last ".." component, and the slashes after it, or the
// leading slashes of an absolute name, is cut off.  Each distinct prefix is
// reported once per kind ("Removing leading `%s' from member names" or
// "... from hard link targets").  Returns a pointer into file_name, or "."
// when nothing is left (with "Substituting `.' for empty ..." when the name
// itself was empty).  absolute_names leaves the name alone.
const char* safer_name_suffix(const char* file_name, bool link_target, bool absolute_names);
// True when some prefix was removed from a name or link target in this run.
bool removed_prefixes_p();
// True when some component of name is exactly "..".
bool contains_dot_dot(const char* name);
// Length of the prefix that dropping count (at least 1) leading components
// removes, including the slashes after the last of them; SIZE_MAX when the
// name ends before count components are ended by slashes.
size_t stripped_prefix_len(const char* name, size_t count);
