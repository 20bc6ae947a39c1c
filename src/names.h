// The names and patterns given by the user, and member selection.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

// Bits of the matching-flags word beside the pattern-matcher flags.
inline constexpr int MATCH_FNM_PATHNAME = 1 << 0;
inline constexpr int MATCH_FNM_NOESCAPE = 1 << 1;
inline constexpr int MATCH_FNM_LEADING_DIR = 1 << 3;
inline constexpr int MATCH_FNM_CASEFOLD = 1 << 4;
inline constexpr int PATTERN_WILDCARDS = 1 << 28;
inline constexpr int PATTERN_INCLUDE = 1 << 29;
inline constexpr int PATTERN_ANCHORED = 1 << 30;

// True when neither --wildcards nor --no-wildcards was given: the not-found
// report then warns about names that look like patterns.
inline bool warn_regex_usage = true;

void name_init();
void name_term();
void name_add_name(const char* name, int flags);
void name_add_dir(const char* dir);
void name_gather();
bool name_match(const char* name);
bool all_names_found(pelk_stat_info* st);
void names_notfound();
// The next name for creating, with directory changes carried out; null at the end.
const char* name_next(bool change_dirs);
bool excluded_name(const char* name);
// dir and name joined by one slash.
std::string new_name(const char* dir, const char* name);
// The single-pattern matcher shared with the exclusion lists.
bool exclude_fnmatch(const char* pattern, const char* name, int options);
