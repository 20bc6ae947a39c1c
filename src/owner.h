// Caches of the user and group databases, one entry per direction and kind,
// kept for the whole run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The name of the id, or the empty string when the id has none.
std::string uid_to_uname(uid_t uid);
std::string gid_to_gname(gid_t gid);
// The id of the name; false when the database has no such name.
bool uname_to_uid(const char* uname, uid_t* uid);
bool gname_to_gid(const char* gname, gid_t* gid);

// The ids written instead of ones too large for any header field: those of
// "nobody", looked up once, or -2 when there is no such user (group).  The
// magnitude is returned; *negative tells whether the id is negative.
uintmax_t uid_substitute(bool* negative);
uintmax_t gid_substitute(bool* negative);
