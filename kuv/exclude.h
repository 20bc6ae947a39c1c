// Exclusion lists: shell patterns and literal names, each with its matching
// flags, tested in the order they were added.
//
// The flags word combines the pattern-matcher flags of <fnmatch.h>
// (FNM_PATHNAME 1, FNM_NOESCAPE 2, FNM_LEADING_DIR 8, FNM_CASEFOLD 16) with
// the three pattern bits below.  The support library reports no errors of
// its own: functions that can fail return -1 with errno set, and the caller
// words the message.
#pragma once

#include <cstdio>

struct exclude;

// Bits of the flags word (besides the pattern-matcher flags).
inline constexpr int EXCLUDE_ANCHORED = 1 << 30;
inline constexpr int EXCLUDE_INCLUDE = 1 << 29;
inline constexpr int EXCLUDE_WILDCARDS = 1 << 28;

// An empty list; release it with free_exclude.
exclude* new_exclude();
void free_exclude(exclude* ex);

// Appends one pattern.  With EXCLUDE_WILDCARDS and a wildcard character in
// the pattern it is a shell pattern; otherwise it is a literal name, kept in
// a hash set (folding case with FNM_CASEFOLD; with EXCLUDE_WILDCARDS and
// without FNM_NOESCAPE its quoting backslashes are dropped).  The text is
// copied.
void add_exclude(exclude* ex, const char* pattern, int options);

// Reads patterns from a file ("-" is standard input), one per
// line_end-ended line; the last line needs no terminator.  When line_end is
// white space, trailing white space is dropped from each line and blank
// lines are skipped.  Each pattern is handed to add_func with options.
// Returns 0, or -1 with errno set when the file cannot be opened or read
// (the lines read before a read error are added all the same).
int add_exclude_file(void (*add_func)(exclude*, const char*, int), exclude* ex,
                     const char* file_name, int options, char line_end);

// Is the name excluded?  A null or empty list excludes nothing.
bool excluded_file_name(const exclude* ex, const char* name);

// True when the pattern holds an unescaped '*', '?', '[' or ']' (with
// FNM_NOESCAPE in options a backslash escapes nothing).
bool fnmatch_pattern_has_wildcards(const char* pattern, int options);

// The single-pattern matcher shared by the exclusion lists and the archiver's
// member selection.  With EXCLUDE_WILDCARDS the pattern is a shell pattern,
// otherwise a literal name (with FNM_LEADING_DIR it also matches anything
// below it, with FNM_CASEFOLD case is ignored).  Without EXCLUDE_ANCHORED the
// pattern may also match the part of the name after any slash.
bool exclude_fnmatch(const char* pattern, const char* name, int options);

// The platform's shell-pattern matcher with the flags word's matcher bits
// (0 for a match, FNM_NOMATCH otherwise), with a fast path of the same
// results for the patterns most lists hold.
int wildcard_match(const char* pattern, const char* name, int options);
