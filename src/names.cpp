// Name list (placeholder).
#include "names.h"

void name_init() {}
void name_term() {}
void name_add_name(const char*, int) {}
void name_add_dir(const char*) {}
void name_gather() {}
bool name_match(const char*) { return true; }
bool all_names_found(pelk_stat_info*) { return false; }
void names_notfound() {}
const char* name_next(bool) { return nullptr; }
bool excluded_name(const char*) { return false; }
std::string new_name(const char* dir, const char* name) {
  std::string r = dir;
  if (!r.empty() && r.back() != '/') r += '/';
  return r + name;
}
bool exclude_fnmatch(const char*, const char*, int) { return false; }
