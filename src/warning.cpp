// The --warning keywords.
#include "warning.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "kuv/quotearg.h"
#include "paxerror.h"

struct warning_keyword {
  const char* name;
  int bits;
};

static const warning_keyword warning_keywords[] = {
    {"alone-zero-block", WARN_ALONE_ZERO_BLOCK},
    {"bad-dumpdir", WARN_BAD_DUMPDIR},
    {"cachedir", WARN_CACHEDIR},
    {"contiguous-cast", WARN_CONTIGUOUS_CAST},
    {"file-changed", WARN_FILE_CHANGED},
    {"file-ignored", WARN_FILE_IGNORED},
    {"file-removed", WARN_FILE_REMOVED},
    {"file-shrank", WARN_FILE_SHRANK},
    {"file-unchanged", WARN_FILE_UNCHANGED},
    {"filename-with-nuls", WARN_FILENAME_WITH_NULS},
    {"ignore-archive", WARN_IGNORE_ARCHIVE},
    {"ignore-newer", WARN_IGNORE_NEWER},
    {"new-directory", WARN_NEW_DIRECTORY},
    {"rename-directory", WARN_RENAME_DIRECTORY},
    {"symlink-cast", WARN_SYMLINK_CAST},
    {"timestamp", WARN_TIMESTAMP},
    {"unknown-cast", WARN_UNKNOWN_CAST},
    {"unknown-keyword", WARN_UNKNOWN_KEYWORD},
    {"xdev", WARN_XDEV},
    {"all", WARN_ALL},
};

[[noreturn]] static void bad_warning_keyword(const char* problem, const char* arg) {
  paxerror(0, "%s argument %s for %s", problem, quote_n(0, arg), quote_n(1, "--warning"));
  fputs("Valid arguments are:", stderr);
  for (const warning_keyword& k : warning_keywords) fprintf(stderr, "\n  - `%s'", k.name);
  putc('\n', stderr);
  usage(2);
}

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
  const warning_keyword* found = nullptr;
  bool ambiguous = false;
  size_t len = strlen(key);
  for (const warning_keyword& k : warning_keywords) {
    if (strncmp(k.name, key, len) != 0) continue;
    if (k.name[len] == '\0') {
      found = &k;
      ambiguous = false;
      break;
    }
    if (!found)
      found = &k;
    else if (found->bits != k.bits)
      ambiguous = true;
  }
  if (!found) bad_warning_keyword("invalid", arg);
  if (ambiguous) bad_warning_keyword("ambiguous", arg);

  if (clear)
    warning_option &= ~found->bits;
  else
    warning_option |= found->bits;
}
