// --quoting-style: the archiver's side of the quoting library, which has to
// report an unknown style as a fatal error.
#include <cstring>

#include "kuv/progname.h"
#include "kuv/quotearg.h"
#include "paxerror.h"

void pelk_set_quoting_style(const char* name) {
  for (int i = 0; quoting_style_args[i]; i++)
    if (strcmp(name, quoting_style_args[i]) == 0) {
      set_quoting_style(nullptr, static_cast<quoting_style>(i));
      return;
    }
  const char* slash = strrchr(program_name, '/');
  const char* short_name = slash ? slash + 1 : program_name;
  paxfatal(0, "Unknown quoting style `%s'. Try `%s --quoting-style=help' to get a list.", name,
           short_name);
}
