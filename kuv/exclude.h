// Exclusion lists: patterns and literal names, each with its matching flags.
#pragma once

#include <cstdio>

struct exclude;

// Bits of the flags word (besides the pattern-matcher flags).
inline constexpr int EXCLUDE_ANCHORED = 1 << 30;
inline constexpr int EXCLUDE_INCLUDE = 1 << 29;
inline constexpr int EXCLUDE_WILDCARDS = 1 << 28;

exclude* new_exclude();
void free_exclude(exclude* ex);
void add_exclude(exclude* ex, const char* pattern, int options);
// Reads patterns from a file ("-" is standard input), one per line_end-ended
// line, trailing blanks dropped, blank lines skipped; -1 with errno on failure.
int add_exclude_file(void (*add_func)(exclude*, const char*, int), exclude* ex,
                     const char* file_name, int options, char line_end);
bool excluded_file_name(const exclude* ex, const char* name);
