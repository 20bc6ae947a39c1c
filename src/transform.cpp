// Name transformation (placeholder).
#include "transform.h"

void set_transform_expr(const char*) {}
bool transform_name(std::string&, int) { return false; }
bool transform_member_name(std::string&, int) { return true; }
