// Caches of the user and group databases.
#include "owner.h"

#include <grp.h>
#include <pwd.h>

#include <optional>

// The last user found serves both directions; the last misses are kept so
// that a member list full of one unknown owner asks the database once.
static std::optional<std::string> cached_uname;
static uid_t cached_uid;
static uid_t cached_no_such_uid;  // 0 means none
static std::optional<std::string> cached_no_such_uname;

static std::optional<std::string> cached_gname;
static gid_t cached_gid;
static gid_t cached_no_such_gid;
static std::optional<std::string> cached_no_such_gname;

std::string uid_to_uname(uid_t uid) {
  if (uid != 0 && uid == cached_no_such_uid) return {};
  if (cached_uname && uid == cached_uid) return *cached_uname;
  if (struct passwd* pw = getpwuid(uid)) {
    cached_uid = uid;
    cached_uname = pw->pw_name;
    return *cached_uname;
  }
  cached_no_such_uid = uid;
  return {};
}

std::string gid_to_gname(gid_t gid) {
  if (gid != 0 && gid == cached_no_such_gid) return {};
  if (cached_gname && gid == cached_gid) return *cached_gname;
  if (struct group* gr = getgrgid(gid)) {
    cached_gid = gid;
    cached_gname = gr->gr_name;
    return *cached_gname;
  }
  cached_no_such_gid = gid;
  return {};
}

bool uname_to_uid(const char* uname, uid_t* uid) {
  if (cached_no_such_uname && *cached_no_such_uname == uname) return false;
  if (cached_uname && *cached_uname == uname) {
    *uid = cached_uid;
    return true;
  }
  if (struct passwd* pw = getpwnam(uname)) {
    cached_uid = pw->pw_uid;
    cached_uname = pw->pw_name;
    *uid = cached_uid;
    return true;
  }
  cached_no_such_uname = uname;
  return false;
}

bool gname_to_gid(const char* gname, gid_t* gid) {
  if (cached_no_such_gname && *cached_no_such_gname == gname) return false;
  if (cached_gname && *cached_gname == gname) {
    *gid = cached_gid;
    return true;
  }
  if (struct group* gr = getgrnam(gname)) {
    cached_gid = gr->gr_gid;
    cached_gname = gr->gr_name;
    *gid = cached_gid;
    return true;
  }
  cached_no_such_gname = gname;
  return false;
}
