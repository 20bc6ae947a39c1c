// Member name rewriting: the user's expressions and the safe-name post-step.
#pragma once

#include <string>

// Kinds of names a transformation applies to.
inline constexpr int XFORM_REGFILE = 1;
inline constexpr int XFORM_LINK = 2;
inline constexpr int XFORM_SYMLINK = 4;
inline constexpr int XFORM_ALL = XFORM_REGFILE | XFORM_LINK | XFORM_SYMLINK;

// Adds the expressions of one --transform argument.
void set_transform_expr(const char* text);
// Applies the user's expressions; true when any applied.
bool transform_name(std::string& name, int kind);
// The member-name rewriting of the header decoder: expressions, then for
// regular names and hard-link targets the safe-name rules and
// --strip-components.  Returns false when nothing is left of the name.
bool transform_member_name(std::string& name, int kind);
