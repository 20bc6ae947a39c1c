// Choosing the backup kind, with bad words reported by the archiver's
// diagnostics.
#include "backup.h"

#include <cstdio>

#include "kuv/backupfile.h"
#include "kuv/quotearg.h"
#include "paxerror.h"

// Each two-argument lookup below calls its three-argument overload; when that returns false, the
// context, word and problem left in the version_choice are reported here and the program exits
// with status 2.
void argmatch_die(const char* context, const char* word, int problem, const char* const* words,
                  const int* values) {
  // Quoting slots 0 and 1 differ because both quoted strings must stay valid within this one call.
  paxerror(0, "%s argument %s for %s", problem == argmatch_ambiguous ? "ambiguous" : "invalid",
           quote_n(0, word), quote_n(1, context));
  fputs(argmatch_valid(words, values).c_str(), stderr);
  usage(2);
}

backup_kind get_version(const char* context, const char* version) {
  version_choice c;
  if (!get_version(context, version, &c))
    argmatch_die(c.context, c.word, c.problem, backup_args, backup_types);
  // Reached only after a successful lookup, since argmatch_die never returns.
  return c.kind;
}

backup_kind xget_version(const char* context, const char* version) {
  version_choice c;
  if (!xget_version(context, version, &c))
    argmatch_die(c.context, c.word, c.problem, backup_args, backup_types);
  return c.kind;
}
