// The --warning keywords.
#include "warning.h"

#include <cstring>

#include "common.h"
#include "backup.h"
#include "kuv/backupfile.h"

// Keywords and their bits, in the order the list of valid ones shows them.
const char* const warning_words[] = {
    "alone-zero-block", "bad-dumpdir", "cachedir", "contiguous-cast", "file-changed",
    "file-ignored", "file-removed", "file-shrank", "file-unchanged", "filename-with-nuls",
    "ignore-archive", "ignore-newer", "new-directory", "rename-directory", "symlink-cast",
    "timestamp", "unknown-cast", "unknown-keyword", "xattr-read", "xattr-record", "xattr-write", "xdev", "all",
    nullptr,
};
static const int warning_bits[] = {
    WARN_ALONE_ZERO_BLOCK, WARN_BAD_DUMPDIR, WARN_CACHEDIR, WARN_CONTIGUOUS_CAST, WARN_FILE_CHANGED,
    WARN_FILE_IGNORED, WARN_FILE_REMOVED, WARN_FILE_SHRANK, WARN_FILE_UNCHANGED, WARN_FILENAME_WITH_NULS,
    WARN_IGNORE_ARCHIVE, WARN_IGNORE_NEWER, WARN_NEW_DIRECTORY, WARN_RENAME_DIRECTORY, WARN_SYMLINK_CAST,
    WARN_TIMESTAMP, WARN_UNKNOWN_CAST, WARN_UNKNOWN_KEYWORD, WARN_XATTR_READ, WARN_XATTR_RECORD, WARN_XATTR_WRITE,
    WARN_XDEV, WARN_ALL,
};

void set_warning_option(const char* arg) {
  if (strcmp(arg, "none") == 0) {
    warning_option = 0;
    return;
  }
  const char* key = arg;
  bool clear = false;
  if (strncmp(arg, "no-", 3) == 0) {
    key += 3;
    clear = true;
  }

  // An exact match wins; else a prefix must name one keyword, or several
  // that mean the same.
  int i = argmatch(key, warning_words, warning_bits);
  if (i < 0) argmatch_die("--warning", arg, i, warning_words, warning_bits);

  if (clear)
    warning_option &= ~warning_bits[i];
  else
    warning_option |= warning_bits[i];
}
