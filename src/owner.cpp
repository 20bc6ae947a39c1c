// Caches of the user and group databases.
#include "owner.h"

#include <grp.h>
#include <pwd.h>

#include <optional>
#include <type_traits>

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

namespace {
template <typename Id> uintmax_t id_magnitude(Id id, bool* negative) {
  bool neg = false;
  if constexpr (std::is_signed_v<Id>) neg = id < 0;
  *negative = neg;
  return neg ? -static_cast<uintmax_t>(id) : static_cast<uintmax_t>(id);
}

std::optional<uid_t> uid_nobody;
std::optional<gid_t> gid_nobody;
}  // namespace

uintmax_t uid_substitute(bool* negative) {
  if (!uid_nobody) {
    uid_t id;
    uid_nobody = uname_to_uid("nobody", &id) ? id : static_cast<uid_t>(-2);
  }
  return id_magnitude(*uid_nobody, negative);
}

uintmax_t gid_substitute(bool* negative) {
  if (!gid_nobody) {
    gid_t id;
    gid_nobody = gname_to_gid("nobody", &id) ? id : static_cast<gid_t>(-2);
  }
  return id_magnitude(*gid_nobody, negative);
}
