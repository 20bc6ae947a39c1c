// Backup file names: which kind of backup to make, and the name a file is
// moved to before it is overwritten.
//
// The caller keeps the kind and the simple suffix; this library only takes
// them as arguments.
#pragma once

#include <string>

enum backup_kind {
  no_backups,
  simple_backups,
  numbered_existing_backups,
  numbered_backups,
};

// The words that name a backup kind, ended by nullptr, and the kind each one
// names (parallel to the words).  Words of one kind stand together.
extern const char* const backup_args[];
extern const int backup_types[];

// The argument matcher.  Returns the index of arg in words: an exact match,
// or a prefix of one word, or of several words that all carry the same
// value.  Otherwise argmatch_invalid (nothing matches) or argmatch_ambiguous
// (a prefix of words with different values).
inline constexpr int argmatch_invalid = -1;
inline constexpr int argmatch_ambiguous = -2;
int argmatch(const char* arg, const char* const* words, const int* values);
// "Valid arguments are:", then one line per group of words with the same
// value ("  - `first', `second'"), ended by a newline.
std::string argmatch_valid(const char* const* words, const int* values);

// The outcome of choosing a backup kind by a word.
struct version_choice {
  backup_kind kind = numbered_existing_backups;
  int problem = 0;                // 0, argmatch_invalid or argmatch_ambiguous
  const char* context = nullptr;  // where the word came from, for messages
  const char* word = nullptr;     // the word that was matched
};

// Fills *choice with the kind that version names; a null or empty version
// means "numbered if numbered backups exist".  Returns false, with the
// problem in *choice and nothing reported, for a word that matches no kind
// or is ambiguous.
bool get_version(const char* context, const char* version, version_choice* choice);
// As get_version, but a null or empty version is replaced by the value of
// VERSION_CONTROL, and the context by "$VERSION_CONTROL".
bool xget_version(const char* context, const char* version, version_choice* choice);

// The name that file is moved to before it is overwritten, for backups of
// the given kind: file plus suffix for simple backups; for numbered ones,
// file plus ".~N~" with N one more than the highest numbered backup already
// present (".~1~" when there is none, and the simple name for
// numbered_existing_backups then).  A name too long for its directory is
// cut down to fit and ended by "~"; the result never equals file.
std::string find_backup_file_name(const char* file, backup_kind type, const char* suffix);
