// Choosing the backup kind and matching option words, with bad words
// reported by the archiver's diagnostics: "invalid argument" or "ambiguous
// argument" with the list of valid words, then a usage error (status 2).
#pragma once

#include "kuv/backupfile.h"

backup_kind get_version(const char* context, const char* version);
backup_kind xget_version(const char* context, const char* version);
// Reports a word the matcher refused, as above, and ends the program.
[[noreturn]] void argmatch_die(const char* context, const char* word, int problem, const char* const* words,
                               const int* values);
