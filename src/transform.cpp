// Member name rewriting.
#include "transform.h"

#include <cstdint>

#include "common.h"
#include "paxnames.h"

// The user's expressions are not kept yet: names pass unchanged.
void set_transform_expr(const char*) {}

bool transform_name(std::string&, int) { return false; }

bool transform_name_fp(std::string& name, int kind, transform_post_fn fun, void* data) {
  bool applied = transform_name(name, kind);
  if (!fun) return applied;
  name = fun(name, kind, data);
  return true;
}

// Safe names and --strip-components, for member names and link targets.
static std::string safe_and_stripped(const std::string& name, int kind, void*) {
  const char* s = safer_name_suffix(name.c_str(), kind == XFORM_LINK, absolute_names_option);
  if (strip_name_components) {
    size_t prefix = stripped_prefix_len(s, strip_name_components);
    if (prefix == SIZE_MAX) return std::string();
    s += prefix;
  }
  return s;
}

bool transform_member_name(std::string& name, int kind) {
  transform_name_fp(name, kind, kind == XFORM_SYMLINK ? nullptr : safe_and_stripped, nullptr);
  return !name.empty();
}
