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
// Drops every expression and restores the default scope of all kinds.
void clear_transform_expr();
// Applies the user's expressions; true when any applied.
bool transform_name(std::string& name, int kind);

// A step run on the result of the expressions: gets the name and the kind
// and returns the final name.
using transform_post_fn = std::string (*)(const std::string& name, int kind, void* data);
// Applies the expressions, then, whether or not any applied, passes the
// result through fun (when given) and stores what it returns.  True when
// an expression applied or fun ran.
bool transform_name_fp(std::string& name, int kind, transform_post_fn fun, void* data);

// The member-name rewriting of the header decoder: the expressions, then,
// for member names and hard-link targets, the safe-name rules (unless
// --absolute-names) and the dropping of --strip-components leading
// components (all of the name when it has no more).  Symbolic-link targets
// get the expressions only.  Returns false when nothing is left of the name.
bool transform_member_name(std::string& name, int kind);
