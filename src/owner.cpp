// Caches of the user and group databases.
#include "owner.h"

#include <grp.h>
#include <pwd.h>

#include <optional>

namespace {
// One cache per database.  The last entry found serves both directions; the
// last misses are kept so that a member list full of one unknown owner asks
// the database once.
template <typename Id> struct owner_cache {
  std::optional<std::string> name;
  Id id{};
  Id no_such_id{};  // 0 means none
  std::optional<std::string> no_such_name;

  // lookup(id) gives the entry's name or null.
  template <typename ById> std::string name_of(Id want, ById lookup) {
    if (want != 0 && want == no_such_id) return {};
    if (name && want == id) return *name;
    if (const char* found = lookup(want)) {
      id = want;
      name = found;
      return *name;
    }
    no_such_id = want;
    return {};
  }

  // lookup(name, &id) tells whether the database has the name.
  template <typename ByName> bool id_of(const char* want, Id* out, ByName lookup) {
    if (no_such_name && *no_such_name == want) return false;
    if (name && *name == want) {
      *out = id;
      return true;
    }
    Id found{};
    if (lookup(want, &found)) {
      id = found;
      name = want;
      *out = id;
      return true;
    }
    no_such_name = want;
    return false;
  }
};

owner_cache<uid_t> users;
owner_cache<gid_t> groups;
}  // namespace

std::string uid_to_uname(uid_t uid) {
  return users.name_of(uid, [](uid_t u) -> const char* {
    struct passwd* pw = getpwuid(u);
    return pw ? pw->pw_name : nullptr;
  });
}

std::string gid_to_gname(gid_t gid) {
  return groups.name_of(gid, [](gid_t g) -> const char* {
    struct group* gr = getgrgid(g);
    return gr ? gr->gr_name : nullptr;
  });
}

bool uname_to_uid(const char* uname, uid_t* uid) {
  return users.id_of(uname, uid, [](const char* n, uid_t* found) {
    struct passwd* pw = getpwnam(n);
    if (pw) *found = pw->pw_uid;
    return pw != nullptr;
  });
}

bool gname_to_gid(const char* gname, gid_t* gid) {
  return groups.id_of(gname, gid, [](const char* n, gid_t* found) {
    struct group* gr = getgrnam(n);
    if (gr) *found = gr->gr_gid;
    return gr != nullptr;
  });
}
