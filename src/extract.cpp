// Extraction of members into the file system.
#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer.h"
#include "common.h"
#include "confirm.h"
#include "dirwalk.h"
#include "format.h"
#include "header_block.h"
#include "incremen.h"
#include "kuv/quotearg.h"
#include "kuv/sysio.h"
#include "list.h"
#include "listing.h"
#include "member.h"
#include "member_data.h"
#include "misc.h"
#include "names.h"
#include "paxerror.h"
#include "paxnames.h"
#include "sparse.h"
#include "system.h"
#include "tempfile.h"
#include "xattrs.h"

static bool we_are_root = false;
static mode_t newdir_umask = 0;   // the umask found at start
static mode_t current_umask = 0;  // applied to archived permissions

// What is known of a file's permissions when its metadata is set.
enum permstatus {
  UNKNOWN_PERMSTATUS = 0,   // it may have existed before
  ARCHIVED_PERMSTATUS = 1,  // created with the archived permissions (less the invert mask)
  INTERDIR_PERMSTATUS = 2,  // made only to hold members
  TEMPORARY_PERMSTATUS = 3, // a temporary file of mode 0600, to be given its whole mode
  CREATED_PERMSTATUS = 4,   // a new file made with its whole mode, and no set-id bits
};

// The metadata wanted for a file.
struct wanted_stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec atime {};
  struct timespec mtime {};
  member_xattrs xattrs;  // applied only with the options that select them
};

static wanted_stat wanted_from_member(const pelk_stat_info* st) {
  wanted_stat w;
  if (xattrs_wanted_p()) w.xattrs = st->xattrs;
  w.mode = st->st.st_mode;
  w.uid = st->st.st_uid;
  w.gid = st->st.st_gid;
  w.atime = st->atime;
  w.mtime = st->mtime;
  return w;
}

// A directory whose status is set once nothing more is put into it.
struct delayed_set_stat {
  dev_t dev = 0;
  ino_t ino = 0;
  bool identified = false;  // dev and ino were taken when it was recorded
  wanted_stat wanted;
  mode_t invert = 0;
  permstatus status = UNKNOWN_PERMSTATUS;
  // The directory holds a placeholder: its status waits for the links.
  bool after_links = false;
  std::string name;
};

// A link made at the end in place of its placeholder files.
struct delayed_link {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  bool is_symlink = false;
  uid_t uid = 0;
  gid_t gid = 0;
  member_xattrs xattrs;  // a symbolic link's, applied once it is made
  std::vector<std::string> sources;  // oldest first
  std::string target;
};

// Both stacks keep the newest entry at the back.
static std::vector<delayed_set_stat> delayed_set_stat_head;
static std::vector<delayed_link> delayed_link_head;
// The delayed links by the device and inode of their placeholder, oldest
// first, so that a hard link finds its placeholder without a walk of them all.
struct dev_ino_hash {
  size_t operator()(const std::pair<dev_t, ino_t>& k) const {
    return std::hash<ino_t>()(k.second) * 31 + std::hash<dev_t>()(k.first);
  }
};
static std::unordered_map<std::pair<dev_t, ino_t>, std::vector<size_t>, dev_ino_hash> delayed_link_index;

// Parent directories were made for the current member (one such recovery
// per member).
static bool interdir_made = false;

// What the settings and the user running the extraction decide, set by
// extr_init: whether owners and permissions are restored as archived, and
// whether directories get their metadata only at the end (as they do from
// the first dumpdir member on).
static bool keep_owners = false;
static bool keep_permissions = false;
static bool delay_directories = false;

enum recover { RECOVER_NO = 0, RECOVER_OK = 1, RECOVER_SKIP = 2 };

using extractor = int (*)(member& m, const char* name, char typeflag);

// Renames a directory while member m is extracted, making the missing
// parents of dst as the extraction of m makes them.  Reports and returns
// false on failure.
static bool rename_directory(const member& m, const char* src, const char* dst);

static bool same_time(struct timespec a, struct timespec b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Nanoseconds count only when the archive being read carries them.
static int member_time_cmp(pelk_format format, struct timespec a, struct timespec b) {
  if (!format_row_of(format).subsecond_times) a.tv_nsec = b.tv_nsec = 0;
  return timespec_cmp(a, b);
}

// ---------------------------------------------------------------------------
// Start.

// A time on the coarse clock (the one that stamps files) later than now by
// the fine clock.  Every link made before this call is stamped earlier (a
// stamp may be fine-grained, ahead of the coarse clock, but never ahead of
// the fine one); one made after the return is stamped with it or later.
// So "older than this" tells the two apart even for a link made an
// instant before the run.  The coarse clock can lag by a tick or two, so
// the wait is a few milliseconds at most.
static struct timespec start_of_run_tick() {
  struct timespec now, coarse;
  clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec nap = {0, 500000};
  for (;;) {
    clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (coarse.tv_sec > now.tv_sec || (coarse.tv_sec == now.tv_sec && coarse.tv_nsec > now.tv_nsec)) return coarse;
    nanosleep(&nap, nullptr);
  }
}

void extr_init() {
  we_are_root = geteuid() == 0;
  // Root keeps owners and permissions unless told not to; others only
  // when told to.
  keep_owners = same_owner_option + (we_are_root ? 1 : 0) > 0;
  keep_permissions = same_permissions_option + (we_are_root ? 1 : 0) > 0;
  delay_directories = delay_directory_restore_option;
  // A symbolic link met on the way to a member is followed only when it
  // was there before the run: one that this run made, or that someone put
  // in a directory's place meanwhile, is not.
  walk_old_links_before(start_of_run_tick());
  newdir_umask = umask(0);
  if (keep_permissions) {
    current_umask = 0;
  } else {
    umask(newdir_umask);
    current_umask = newdir_umask;
  }
}

// ---------------------------------------------------------------------------
// Times, modes and owners.

static void check_time(const char* name, struct timespec t) {
  if (!(warning_option & WARN_TIMESTAMP)) return;
  if (t.tv_sec <= 0) {
    warnopt(WARN_TIMESTAMP, 0, "%s: implausibly old time stamp %s", name, pelktime(t, true).c_str());
    return;
  }
  if (timespec_cmp(volume_start_time, t) >= 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (timespec_cmp(now, t) >= 0) return;
  struct timespec diff;
  diff.tv_sec = t.tv_sec - now.tv_sec;
  diff.tv_nsec = t.tv_nsec - now.tv_nsec;
  if (diff.tv_nsec < 0) {
    diff.tv_nsec += 1000000000;
    diff.tv_sec--;
  }
  char buf[TIMESPEC_STRSIZE_BOUND];
  warnopt(WARN_TIMESTAMP, 0, "%s: time stamp %s is %s s in the future", name, pelktime(t, true).c_str(),
          code_timespec(diff, buf));
}

// Metadata is set through the descriptor of the file when there is one,
// and otherwise by name without following a symbolic link at the name: a
// file swapped for a link after it was made must not hand its owner, mode
// or times to the link's target.

// Directory status set since extraction began: a directory may have been
// given a set-group-id bit that its new files take their group from.
static unsigned long directory_status_changes = 0;

// The directory that the last new file was made in, and the group that new
// files get there.  That group is learned from a file made there, not
// worked out: a set-group-id directory gives its own, and so does every
// directory of a file system mounted to give new files their directory's
// group, whatever its mode.
namespace {
struct new_file_directory {
  std::string prefix;  // the member name's leading part
  unsigned long working_directory = ~0UL;
  unsigned long status_changes = ~0UL;
  bool known = false;
  gid_t gid = 0;
};
}  // namespace
static new_file_directory new_file_dir;

// Whether the file open as fd, just made for name by this process, already
// has owner uid and group gid: this process's effective user and the group
// that new files get in its directory.
static bool new_file_owner_p(int fd, const char* name, uid_t uid, gid_t gid) {
  static const uid_t euid = geteuid();
  if (uid != euid) return false;
  const char* slash = strrchr(name, '/');
  size_t len = slash ? static_cast<size_t>(slash - name) + 1 : 0;
  new_file_directory& d = new_file_dir;
  if (d.working_directory != working_directory_changes || d.status_changes != directory_status_changes ||
      d.prefix.size() != len || memcmp(d.prefix.data(), name, len) != 0) {
    d.prefix.assign(name, len);
    d.working_directory = working_directory_changes;
    d.status_changes = directory_status_changes;
    struct stat st;
    d.known = fstat(fd, &st) == 0 && st.st_uid == euid;
    d.gid = d.known ? st.st_gid : 0;
  }
  return d.known && gid == d.gid;
}

// fchmodat refuses AT_SYMLINK_NOFOLLOW where the system cannot change a
// mode without following; a name that is not a symbolic link may then be
// changed by name.
static int chmod_nofollow(const char* name, mode_t mode) {
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return -1;
  if (fchmodat(dir, base, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS) return -1;
  int e = errno;
  struct stat st;
  if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    errno = e;
    return -1;
  }
  return fchmodat(dir, base, mode, 0);
}

static void set_mode(const char* name, int fd, const wanted_stat& w, const struct stat* cur, mode_t invert,
                     permstatus status, char typeflag) {
  mode_t mode;
  if (status == CREATED_PERMSTATUS) {
    return;
  } else if (status == TEMPORARY_PERMSTATUS) {
    mode = keep_permissions ? w.mode & 07777 : w.mode & 0777 & ~current_umask;
  } else if (keep_permissions && status != INTERDIR_PERMSTATUS) {
    mode = w.mode & 07777;
    mode_t allowed = keep_owners ? 0700 : 0777;
    if (status == ARCHIVED_PERMSTATUS && !(mode & ~allowed) && typeflag != DIRTYPE &&
        typeflag != KUVTYPE_DUMPDIR)
      return;
  } else if (!invert) {
    return;
  } else {
    struct stat st;
    if (!cur) {
      if ((fd >= 0 ? fstat(fd, &st) : walk_stat(name, &st, false)) != 0) {
        stat_error(name);
        return;
      }
      cur = &st;
    }
    mode = (cur->st_mode ^ invert) & 07777;
  }
  if ((fd >= 0 ? fchmod(fd, mode) : chmod_nofollow(name, mode)) != 0) chmod_error_details(name, mode);
}

// Sets attributes and ACLs, times, then the owner, then the mode (a change
// of owner may clear the set-id bits, so the mode comes last), then the
// capability attribute and the file flags.  fd is the file's open
// descriptor, or -1 to work by name; has_owner says that the file has its
// owner already.
static void set_stat(const char* name, int fd, const wanted_stat& w, const struct stat* cur, mode_t invert,
                     permstatus status, char typeflag, bool has_owner = false) {
  if (status != INTERDIR_PERMSTATUS) xattrs_apply(fd, name, w.xattrs, typeflag, XATTRS_BEFORE_STAT);
  if (typeflag != SYMTYPE && !touch_option && status != INTERDIR_PERMSTATUS) {
    struct timespec ts[2];
    ts[0] = incremental_option ? w.atime : start_time;
    ts[1] = w.mtime;
    const char* base;
    int dir = fd >= 0 ? -1 : walk_parent(name, &base);
    int r = fd >= 0 ? futimens(fd, ts) : dir == -1 ? -1 : utimensat(dir, base, ts, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      utime_error(name);
    } else {
      check_time(name, ts[0]);
      check_time(name, ts[1]);
    }
  }

  if (typeflag == DIRTYPE || typeflag == KUVTYPE_DUMPDIR) directory_status_changes++;
  if (keep_owners && status != INTERDIR_PERMSTATUS && !has_owner) {
    const char* base;
    int dir = fd >= 0 ? -1 : walk_parent(name, &base);
    int r = fd >= 0 ? fchown(fd, w.uid, w.gid) : dir == -1 ? -1 : fchownat(dir, base, w.uid, w.gid, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
      chown_error_details(name, w.uid, w.gid);
    else if (cur && (cur->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) && (cur->st_mode & (S_ISUID | S_ISGID)))
      cur = nullptr;  // the change of owner may have cleared those bits
  }

  if (typeflag != SYMTYPE) set_mode(name, fd, w, cur, invert, status, typeflag);
  // A temporary file takes these once it is at its name (see extract_file).
  if (status != INTERDIR_PERMSTATUS && status != TEMPORARY_PERMSTATUS)
    xattrs_apply(fd, name, w.xattrs, typeflag, XATTRS_AFTER_STAT);
}

// ---------------------------------------------------------------------------
// Delayed directory status.

// Directories whose status was set while members were still arriving, by
// name, with the mode each had just before: an archive that does not keep
// a directory's members together may put more into one of them later, and
// its status is then set again (see reopen_applied_ancestors).
struct applied_set_stat {
  delayed_set_stat entry;
  mode_t working_mode = 0;
};
static std::unordered_map<std::string, applied_set_stat> applied_set_stat_table;

static void delay_set_stat(const char* name, const pelk_stat_info* st, mode_t invert, permstatus status) {
  delayed_set_stat d;
  d.wanted = wanted_from_member(st);
  d.invert = invert;
  d.status = status;
  d.name = name;
  // The directory it is for: only that one gets the status, whatever takes
  // its name meanwhile.
  struct stat dst;
  if (walk_stat(name, &dst, false) == 0) {
    d.dev = dst.st_dev;
    d.ino = dst.st_ino;
    d.identified = true;
  }
  // The newest status recorded for a directory is the one it keeps.
  if (!applied_set_stat_table.empty()) applied_set_stat_table.erase(d.name);
  delayed_set_stat_head.push_back(std::move(d));
}

// The directory name was made by make_directories for this very member:
// the entry recorded for it then takes the member's status.
static void repair_delayed_set_stat(const member& m, const char* name, const struct stat* dir_stat) {
  for (auto it = delayed_set_stat_head.rbegin(); it != delayed_set_stat_head.rend(); ++it) {
    struct stat st;
    if (walk_stat(it->name.c_str(), &st, true) != 0) {
      stat_error(it->name.c_str());
      return;
    }
    if (st.st_dev == dir_stat->st_dev && st.st_ino == dir_stat->st_ino) {
      it->wanted = wanted_from_member(&m.info);
      it->invert = (m.info.st.st_mode ^ st.st_mode) & 0777 & ~current_umask;
      it->status = ARCHIVED_PERMSTATUS;
      return;
    }
  }
  paxerror(0, "%s: Unexpected inconsistency when making directory", quotearg_colon(name));
}

static bool ancestor_name_p(const std::string& dir, const char* name, size_t name_len) {
  size_t len = dir.size();
  return len < name_len && memcmp(name, dir.data(), len) == 0 &&
         (name[len] == '/' || (len > 0 && dir[len - 1] == '/'));
}

// Before a member goes into directories whose status was already set, puts
// them back among the delayed ones (outermost first, so that the innermost
// is set first again), with the mode they had before, so that a directory
// made read-only takes the member in.
static void reopen_applied_ancestors(const char* name) {
  if (applied_set_stat_table.empty()) return;
  size_t name_len = strlen(name);
  // A directory still waiting holds the ones outside it waiting too (it was
  // made after them, or they were put back when it was): only directories
  // below the innermost one can have been set.
  size_t from = 0;
  if (!delayed_set_stat_head.empty() && ancestor_name_p(delayed_set_stat_head.back().name, name, name_len))
    from = delayed_set_stat_head.back().name.size();
  std::string prefix;
  for (size_t i = from + 1; i < name_len; i++) {
    if (name[i] != '/' || name[i - 1] == '/') continue;
    prefix.assign(name, i);
    auto it = applied_set_stat_table.find(prefix);
    if (it == applied_set_stat_table.end()) continue;
    const char* dname = prefix.c_str();
    struct stat st;
    if (walk_stat(dname, &st, false) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != it->second.working_mode)
      chmod_nofollow(dname, it->second.working_mode);
    delayed_set_stat_head.push_back(std::move(it->second.entry));
    applied_set_stat_table.erase(it);
  }
}

// Sets the status of every delayed directory, newest first, until one is
// an ancestor of name (or, unless after_links, until one waits for links).
static void apply_nonancestor_delayed_set_stat(const char* name, bool after_links) {
  size_t name_len = strlen(name);
  bool check_for_renamed = false;
  while (!delayed_set_stat_head.empty()) {
    delayed_set_stat& d = delayed_set_stat_head.back();
    if (!after_links && d.after_links) break;
    if (ancestor_name_p(d.name, name, name_len)) break;
    if (d.after_links) check_for_renamed = true;

    // The directory itself, never what a link put at its name leads to.
    // Without read permission it cannot be opened; it is then worked on
    // by name, still without following a link.
    const char* dname = d.name.c_str();
    int fd = walk_open(dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    int r = fd >= 0 ? fstat(fd, &st) : walk_stat(dname, &st, false);
    const struct stat* cur = nullptr;
    bool skip = false;
    if (check_for_renamed) {
      // Links were made since the entry was recorded: make sure the name
      // is still the directory made here and not something put in its place.
      if (r != 0) {
        stat_error(dname);
        skip = true;
      } else if (!S_ISDIR(st.st_mode) || st.st_dev != d.dev || st.st_ino != d.ino) {
        // (What took the name may have been given the directory's inode
        // number once it was removed.)
        paxerror(0, "%s: Directory renamed before its status could be extracted", quotearg_colon(dname));
        skip = true;
      } else {
        cur = &st;
      }
    } else if (r != 0 || !S_ISDIR(st.st_mode) || (d.identified && (st.st_dev != d.dev || st.st_ino != d.ino))) {
      // A later member put something else in the directory's place (a
      // file, the placeholder of a link, another directory), or another
      // process did: the directory made here is no longer at its name.
      skip = true;
    } else {
      cur = &st;
    }
    if (!skip) {
      mode_t working_mode = st.st_mode & 07777;
      set_stat(dname, fd, d.wanted, cur, d.invert, d.status, DIRTYPE);
      // Members still to come may go into it.
      if (*name) {
        std::string key = d.name;
        applied_set_stat_table[key] = applied_set_stat{std::move(d), working_mode};
      }
    }
    if (fd >= 0) close(fd);
    delayed_set_stat_head.pop_back();
  }
}

// ---------------------------------------------------------------------------
// Recovery from failed creations.

// True when the file at name is not older than the member.
static bool file_newer_p(const char* name, const member& m) {
  struct stat st;
  if (walk_stat(name, &st, true) != 0) {
    if (errno != ENOENT) {
      stat_warn(name);
      return true;
    }
    return false;
  }
  if (S_ISDIR(st.st_mode)) return false;
  return member_time_cmp(m.format, m.info.mtime, st.st_mtim) <= 0;
}

// Makes the missing parent directories of name; true when any was made.
static bool make_directories(const member& m, const char* name) {
  bool made = false;
  std::string prefix;
  size_t len = strlen(name);
  size_t component = 0;  // start of the component being ended
  for (size_t i = 0; i < len; i++) {
    if (name[i] != '/') continue;
    size_t start = component;
    component = i + 1;
    if (i == 0 || name[i - 1] == '/') continue;
    size_t clen = i - start;
    if ((clen == 1 && name[start] == '.') || (clen == 2 && name[start] == '.' && name[start + 1] == '.')) continue;

    prefix.assign(name, i);
    mode_t mode = 0777 & ~newdir_umask;
    mode_t invert = 0;
    if (!we_are_root && (mode & 0300) != 0300) {
      invert = ~mode & 0300;
      mode |= 0300;
    }
    const char* base;
    int dir = walk_parent(prefix.c_str(), &base);
    if (dir == -1) break;
    if (mkdirat(dir, base, mode) == 0) {
      // The process umask would take the owner's bits away again.
      if ((invert & current_umask) && chmod_nofollow(prefix.c_str(), mode) != 0)
        chmod_error_details(prefix.c_str(), mode);
      delay_set_stat(prefix.c_str(), &m.info, invert, INTERDIR_PERMSTATUS);
      // The line gives the block just after the member's header, before
      // the extension blocks of a sparse header.
      print_for_mkdir(prefix.c_str(), prefix.size(), mode,
                      current_block_ordinal() - static_cast<off_t>(m.extension_blocks));
      made = true;
      continue;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOSYS && faccessat(dir, base, W_OK, 0) == 0) continue;
    break;
  }
  return made;
}

// ---------------------------------------------------------------------------
// The directory a member goes into is reached one component at a time from
// the working directory (see dirwalk.h): a directory swapped for a link
// while the archive is extracted cannot lead a member out of the tree.

// The directory to make name in, with *base set to the last component of
// the name; -1 with errno set when the directory cannot be reached (ENOENT
// when a part of it is missing, which making the directories repairs).
static int parent_directory_of(const char* name, const char** base) { return walk_parent(name, base); }

// Decides what to do after a creation of name failed with errno.
static recover maybe_recoverable(member& m, const char* name, bool* made) {
  int e = errno;
  if (*made) return RECOVER_NO;
  switch (e) {
    case EEXIST:
      switch (old_files_option) {
        case KEEP_OLD_FILES:
          return RECOVER_SKIP;
        case KEEP_NEWER_FILES:
          if (file_newer_p(name, m)) {
            errno = e;
            return RECOVER_NO;
          }
          [[fallthrough]];
        case DEFAULT_OLD_FILES:
        case NO_OVERWRITE_DIR_OLD_FILES:
        case OVERWRITE_OLD_FILES: {
          int r = remove_any_file(name, ORDINARY_REMOVE_OPTION);
          if (r > 0) return RECOVER_OK;
          // Why the old file stays (a read-only file system, a file not
          // ours to remove) is the news; a directory that is not empty is
          // what exists in the way.
          if (errno == 0 || errno == EEXIST || errno == ENOTEMPTY || errno == ENOENT) errno = EEXIST;
          return RECOVER_NO;
        }
        default:
          break;
      }
      [[fallthrough]];
    case ENOENT:
      if (make_directories(m, name)) {
        *made = true;
        return RECOVER_OK;
      }
      // The creation error stays the one reported.
      errno = e;
      return RECOVER_NO;
    default:
      errno = e;
      return RECOVER_NO;
  }
}

// Makes name with make (true when it worked, else errno set), clearing the
// way as the overwrite policy allows, until it is made or cannot be:
// RECOVER_OK when made, RECOVER_SKIP when the member is to be left alone,
// RECOVER_NO (errno kept) when making it failed.
template <typename Make> static recover make_recovering(member& m, const char* name, Make&& make) {
  while (!make()) {
    recover r = maybe_recoverable(m, name, &interdir_made);
    if (r != RECOVER_OK) return r;
  }
  return RECOVER_OK;
}

// ---------------------------------------------------------------------------
// Regular files.

// A regular file being extracted.  It is written under a temporary name in
// its directory and renamed to its own name only once its data and its
// metadata are complete, so that until then whatever was at that name is
// left as it was, and no name of the member's ever holds a partial file.
// Only --overwrite writes into an existing regular file, as it says.
namespace {
struct output_file {
  int fd = -1;
  int dir = AT_FDCWD;          // the directory it is made in
  const char* base = nullptr;  // its name relative to dir
  std::string prefix;          // the leading part of base, with its slash
  std::string temp;            // the temporary name relative to dir; empty when written in place
  bool unnamed = false;        // made without a name (its mode given at once), named when complete
};
}  // namespace

// A new file is made with no name and mode where the file system allows,
// else under a temporary name with mode 0600.
static int open_output_file(const char* name, char typeflag, output_file* out, mode_t mode) {
  static bool conttype_diagnosed = false;
  if (typeflag == CONTTYPE && !conttype_diagnosed) {
    conttype_diagnosed = true;
    warnopt(WARN_CONTIGUOUS_CAST, 0, "Extracting contiguous files as regular files");
  }
  out->temp.clear();
  out->unnamed = false;
  out->dir = parent_directory_of(name, &out->base);
  int dir = out->dir;
  if (dir == -1) return -1;
  const char* base = out->base;

  struct stat st;
  if (old_files_option == KEEP_OLD_FILES && fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;  // left alone, without a word
    return -1;
  }
  // --overwrite writes into an existing regular file.  A symbolic link is
  // not followed (it may lead out of the tree), and a FIFO or device is not
  // opened (that may hang or write to hardware): those are replaced.
  if (old_files_option == OVERWRITE_OLD_FILES && fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    int fd = openat(dir, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      int flags = fcntl(fd, F_GETFL);
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
          ftruncate(fd, 0) != 0) {
        int e = S_ISREG(st.st_mode) ? errno : EEXIST;
        close(fd);
        errno = e;
        return -1;
      }
      return out->fd = fd;
    }
    if (errno != ENOENT && errno != ELOOP) return -1;
  }

  // The temporary file goes where the name leads: into dir, or, when the
  // directory is not held, into the leading part of the name.
  const char* slash = strrchr(base, '/');
  out->prefix = slash ? std::string(base, static_cast<size_t>(slash - base) + 1) : std::string();
  out->fd = create_unnamed_at(dir, out->prefix, mode);
  if (out->fd >= 0 || errno != EOPNOTSUPP) {
    out->unnamed = out->fd >= 0;
    return out->fd;
  }
  return out->fd = create_temporary_at(dir, out->prefix, &out->temp);
}

// Puts the complete temporary file at the member's name: a file or a link
// there is replaced in one step; an empty directory is removed first, as an
// exclusive creation would have had it removed.  Under --keep-old-files
// whatever appeared at the name meanwhile stays.  An unnamed file is
// linked to the name, or, where something stands there, given a temporary
// name first.  False after reporting.
static bool place_output_file(const char* name, output_file& out) {
  if (out.unnamed) {
    if (link_unnamed_at(out.fd, out.dir, out.base) || (errno == EEXIST && old_files_option == KEEP_OLD_FILES))
      return true;
    if (errno != EEXIST || !link_unnamed_temporary_at(out.fd, out.dir, out.prefix, &out.temp)) {
      open_error(name);
      return false;
    }
  }
  if (out.temp.empty()) return true;
  const char* temp = out.temp.c_str();
  if (old_files_option == KEEP_OLD_FILES) {
    if (renameat2(out.dir, temp, out.dir, out.base, RENAME_NOREPLACE) == 0) {
      forget_temporary();
      return true;
    }
    if (errno == EEXIST) {
      remove_temporary();
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      int e = errno;
      remove_temporary();
      errno = e;
      open_error(name);
      return false;
    }
    // No such rename here: a link refuses an existing name as well.
    if (linkat(out.dir, temp, out.dir, out.base, 0) == 0 || errno == EEXIST) {
      remove_temporary();
      return true;
    }
  } else {
    for (int attempt = 0; attempt < 2; attempt++) {
      if (renameat(out.dir, temp, out.dir, out.base) == 0) {
        forget_temporary();
        return true;
      }
      if (attempt || (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)) break;
      if (unlinkat(out.dir, out.base, AT_REMOVEDIR) != 0) {
        errno = EEXIST;
        break;
      }
    }
  }
  int e = errno;
  remove_temporary();
  errno = e;
  open_error(name);
  return false;
}

// Whether what was written to fd has reached the file as far as a close can
// tell: a file system that writes back on close (a network one, or one
// that counts a quota then) reports a failure there, and it does so on the
// close of any descriptor of the file, so a duplicate is closed and fd stays
// open for the work still to be done through it.  errno is set when false.
static bool data_flushed(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 && close(copy) == 0;
}

// Removes the file written in place as fd when its name still leads to it.
static void remove_in_place(const output_file& out, int fd) {
  int e = errno;
  struct stat fst, nst;
  if (fstat(fd, &fst) == 0 && fstatat(out.dir, out.base, &nst, AT_SYMLINK_NOFOLLOW) == 0 &&
      fst.st_dev == nst.st_dev && fst.st_ino == nst.st_ino)
    unlinkat(out.dir, out.base, 0);
  errno = e;
}

static int extract_file(member& m, const char* name, char typeflag) {
  mode_t mode = (m.info.st.st_mode & 0777) & ~current_umask;
  mode_t invert = keep_owners ? mode & 077 : 0;
  int fd;
  output_file out;
  // A file made with no name may get its whole mode at once (the umask of
  // the process is the one the mode is to lose), unless writing into it
  // could clear a set-id bit, or attributes or ACLs may change it.
  mode_t whole = keep_permissions ? m.info.st.st_mode & 07777 : mode;
  bool mode_at_open = !(whole & (S_ISUID | S_ISGID)) && !xattrs_wanted_p();

  if (to_stdout_option) {
    fd = STDOUT_FILENO;
    // The listing may share the descriptor.
    fflush(stdout);
  } else if (to_command_option) {
    fd = sys_exec_command(name, 'f', &m.info);
    if (fd < 0) {
      skip_member(m);
      return 1;
    }
  } else {
    mode_t create_mode = mode_at_open ? whole : 0600;
    recover r = make_recovering(m, name, [&] { return (fd = open_output_file(name, typeflag, &out, create_mode)) >= 0; });
    if (r != RECOVER_OK) {
      int e = errno;
      skip_member(m);
      if (r == RECOVER_SKIP) return 0;
      errno = e;
      open_error(name);
      return 1;
    }
  }

  mv_begin(&m.info);
  // The stored data: a sparse member's regions go to their places in the
  // file; what a member leaves unread is passed over.
  off_t size = m.info.stored_size;
  bool write_failed = false;
  bool sparse_failed = false;
  data_walk w;
  if (m.info.sparse) {
    sparse_failed = sparse_extract_file(fd, m, &size) != dump_status_ok;
  } else {
    w = read_member_data(size, [&](char* data, size_t want) {
      errno = 0;
      size_t written = full_write(fd, data, want);
      if (written == want) return true;
      // A command that stopped reading is judged by how it ends.
      if (!to_command_option) write_error_details(name, written, want);
      write_failed = true;
      return false;
    });
  }
  bool data_lost = w.eof;  // the archive ended inside the data
  if (data_lost)
    paxerror(0, "Unexpected EOF in archive");  // nothing is left to skip either
  else
    skip_file(size - w.passed);
  mv_end();

  if (to_stdout_option) return 0;
  if (to_command_option) {
    close(fd);
    sys_wait_command();
    return 0;
  }

  bool in_place = out.temp.empty() && !out.unnamed;
  if (write_failed || data_lost || sparse_failed) {
    // A file that did not get all its data is a failed member.  Its
    // temporary file goes, and what stood at its name stays.  One written
    // in place (--overwrite) keeps none of the member's metadata, so that
    // nothing takes it for a complete copy; if it could not be written it
    // is removed, since the archive still holds the data.
    if (in_place && write_failed) remove_in_place(out, fd);
    if (close(fd) != 0) close_error(name);
    if (!in_place && !out.unnamed) remove_temporary();
    return 1;
  }

  // The metadata goes to the file that was written, through its
  // descriptor, whatever has been put at its name since.
  wanted_stat wanted = wanted_from_member(&m.info);
  if (in_place) {
    set_stat(name, fd, wanted, nullptr, invert,
             old_files_option == OVERWRITE_OLD_FILES ? UNKNOWN_PERMSTATUS : ARCHIVED_PERMSTATUS, typeflag);
    // Data that a close found short is no copy of the member either.
    if (!data_flushed(fd)) {
      close_error(name);
      remove_in_place(out, fd);
      close(fd);
      return 1;
    }
    int status = close(fd);
    if (status < 0) close_error(name);
    return status;
  }
  // A file just made has the owner it is to have more often than not.
  bool has_owner = keep_owners && new_file_owner_p(fd, name, wanted.uid, wanted.gid);
  set_stat(name, fd, wanted, nullptr, invert, out.unnamed && mode_at_open ? CREATED_PERMSTATUS : TEMPORARY_PERMSTATUS,
           typeflag, has_owner);
  // The file takes its name only once nothing is left to say its data did
  // not arrive: whatever stood at the name stays otherwise.
  if (!data_flushed(fd)) {
    close_error(name);
    close(fd);
    if (!out.unnamed) remove_temporary();
    return 1;
  }
  bool placed = place_output_file(name, out);
  // The capability attribute and the file flags come once the file is at
  // its name: an immutable or append-only file could not be renamed.
  if (placed) xattrs_apply(fd, name, wanted.xattrs, typeflag, XATTRS_AFTER_STAT);
  if (close(fd) != 0) {
    close_error(name);
    return 1;
  }
  return placed ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Directories.

static int extract_dir(member& m, const char* name, char typeflag) {
  if (one_file_system_option && root_device == 0) {
    struct stat st;
    if (stat(".", &st) != 0)
      stat_diag(".");
    else
      root_device = st.st_dev;
  }

  // Incremental restores make the directory's entries match its dumpdir;
  // otherwise the dumpdir is not needed.
  if (incremental_option) {
    purge_directory(m, name, {rename_directory, root_device});
  } else if (typeflag == KUVTYPE_DUMPDIR) {
    skip_member(m);
    m.info.data_consumed = true;
  }

  mode_t member_mode = m.info.st.st_mode & 07777;
  mode_t mode = member_mode;
  if (!we_are_root) mode |= 0300;
  if (keep_owners || (member_mode & (S_ISUID | S_ISGID | S_ISVTX))) mode &= 0700;

  int status;
  bool made = false;
  for (;;) {
    const char* base;
    int dir = parent_directory_of(name, &base);
    status = dir == -1 ? -1 : mkdirat(dir, base, mode);
    if (status == 0) {
      made = true;
      break;
    }
    if (errno == EEXIST &&
        (interdir_made || old_files_option == DEFAULT_OLD_FILES || old_files_option == OVERWRITE_OLD_FILES)) {
      struct stat st;
      if (fstatat(dir, base, &st, 0) == 0) {
        if (interdir_made) {
          repair_delayed_set_stat(m, name, &st);
          return 0;
        }
        if (S_ISDIR(st.st_mode)) {
          status = 0;
          mode = st.st_mode & 07777;
          break;
        }
      }
      errno = EEXIST;
    }
    recover r = maybe_recoverable(m, name, &interdir_made);
    if (r == RECOVER_OK) continue;
    if (r == RECOVER_NO && errno != EEXIST) {
      mkdir_error(name);
      return 1;
    }
    break;
  }

  if (status != 0 && old_files_option != DEFAULT_OLD_FILES && old_files_option != OVERWRITE_OLD_FILES)
    return status;

  if (status == 0) {
    mode_t invert = (mode ^ member_mode) & 0777 & ~current_umask;
    // An ordinary user fills the directory before its status is set, so the
    // owner's bits that the process umask withheld are given now and taken
    // away again with the rest of the invert mask.
    mode_t withheld = made && !we_are_root ? mode & 0300 & current_umask : 0;
    if (withheld && chmod_nofollow(name, (mode & ~current_umask) | withheld) == 0) invert |= withheld;
    delay_set_stat(name, &m.info, invert, ARCHIVED_PERMSTATUS);
  } else {
    delay_set_stat(name, &m.info, 0, UNKNOWN_PERMSTATUS);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Links.

// Puts an empty file of mode 0 at name, to be replaced by the link at the
// end, when nothing can be extracted through it any more.
static int create_placeholder_file(member& m, const char* name, bool is_symlink) {
  unique_fd fd;
  recover r = make_recovering(m, name, [&] {
    fd.reset(walk_open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0));
    return static_cast<bool>(fd);
  });
  if (r == RECOVER_SKIP) return 0;
  if (r == RECOVER_NO) {
    open_error(name);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    stat_error(name);
    return -1;
  }
  if (fd.close() != 0) {
    close_error(name);
    return -1;
  }

  delayed_link l;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.mtime = st.st_mtim;
  l.is_symlink = is_symlink;
  if (is_symlink) {
    l.uid = m.info.st.st_uid;
    l.gid = m.info.st.st_gid;
    if (xattrs_wanted_p()) l.xattrs = m.info.xattrs;
  }
  l.sources.emplace_back(name);
  l.target = m.info.link_target;
  delayed_link_index[{l.dev, l.ino}].push_back(delayed_link_head.size());
  delayed_link_head.push_back(std::move(l));

  // The directories holding the placeholder get their status only after
  // the links are made.
  if (!delayed_set_stat_head.empty() && !delayed_set_stat_head.back().after_links) {
    const std::string& dir = delayed_set_stat_head.back().name;
    size_t len = dir.size();
    if (strncmp(name, dir.c_str(), len) == 0 && name[len] == '/' && !strchr(name + len + 1, '/')) {
      for (auto it = delayed_set_stat_head.rbegin(); it != delayed_set_stat_head.rend() && !it->after_links; ++it) {
        it->after_links = true;
        struct stat dst;
        if (walk_stat(it->name.c_str(), &dst, true) != 0) {
          stat_error(it->name.c_str());
        } else {
          it->dev = dst.st_dev;
          it->ino = dst.st_ino;
        }
      }
    }
  }
  return 0;
}

static int symlink_at_name(const char* target, const char* name) {
  const char* base;
  int dir = parent_directory_of(name, &base);
  return dir == -1 ? -1 : symlinkat(target, dir, base);
}

static int other_lstat(const char* name, struct stat* st) {
  const char* base;
  int dir = walk_parent(name, &base, WALK_OTHER);
  return dir == -1 ? -1 : fstatat(dir, base, st, AT_SYMLINK_NOFOLLOW);
}

// True when both names lead to one file (neither followed as a link).
static bool same_file_p(const char* a, const char* b) {
  struct stat st1, st2;
  return other_lstat(a, &st1) == 0 && walk_stat(b, &st2, false) == 0 && st1.st_dev == st2.st_dev &&
         st1.st_ino == st2.st_ino;
}

// A hard link whose name is taken is made under a temporary name and
// renamed over what is there, which so stays until the link replaces it.
// False (errno set) when the file in the way is to be dealt with as for any
// other creation: kept, or not replaceable in one step (a directory).
static bool link_over(const member& m, const char* link_name, const char* name) {
  if (old_files_option == KEEP_OLD_FILES || old_files_option == UNLINK_FIRST_OLD_FILES ||
      (old_files_option == KEEP_NEWER_FILES && file_newer_p(name, m))) {
    errno = EEXIST;
    return false;
  }
  const char* base;
  int dir = parent_directory_of(name, &base);
  if (dir == -1) return false;
  const char* slash = strrchr(base, '/');
  std::string prefix = slash ? std::string(base, static_cast<size_t>(slash - base) + 1) : std::string();
  std::string temp;
  const char* tbase;
  int tdir = walk_parent(link_name, &tbase, WALK_OTHER);
  if (tdir == -1 || !link_temporary_at(tbase, dir, prefix, &temp, tdir)) {
    errno = EEXIST;
    return false;
  }
  if (renameat(dir, temp.c_str(), dir, base) == 0) {
    forget_temporary();
    return true;
  }
  remove_temporary();
  errno = EEXIST;
  return false;
}

static int extract_link(member& m, const char* name, char) {
  const char* link_name = m.info.link_target.c_str();
  if (!absolute_names_option && contains_dot_dot(link_name)) return create_placeholder_file(m, name, false);

  for (;;) {
    if (walk_link(link_name, name) == 0 ||
        (errno == EEXIST && strcmp(link_name, name) != 0 && !same_file_p(link_name, name) &&
         link_over(m, link_name, name))) {
      struct stat st;
      if (!delayed_link_head.empty() && other_lstat(link_name, &st) == 0) {
        auto found = delayed_link_index.find({st.st_dev, st.st_ino});
        if (found != delayed_link_index.end())
          for (size_t i : found->second) {
            delayed_link& l = delayed_link_head[i];
            if (same_time(l.mtime, st.st_mtim)) {
              // Linked to a placeholder: made again when the link is.
              l.sources.emplace_back(name);
              break;
            }
          }
      }
      return 0;
    }
    int e = errno;
    if (e == EEXIST && strcmp(link_name, name) == 0) return 0;
    if (same_file_p(link_name, name)) return 0;
    errno = e;
    recover r = maybe_recoverable(m, name, &interdir_made);
    if (r == RECOVER_OK) continue;
    if (r == RECOVER_SKIP) return 0;
    if (incremental_option && errno == EEXIST) return 0;
    link_error(link_name, name);
    return 1;
  }
}

static int extract_symlink(member& m, const char* name, char) {
  const char* link_name = m.info.link_target.c_str();
  if (!absolute_names_option && (link_name[0] == '/' || contains_dot_dot(link_name)))
    return create_placeholder_file(m, name, true);

  recover r = make_recovering(m, name, [&] {
    const char* base;
    int dir = parent_directory_of(name, &base);
    return dir != -1 && symlinkat(link_name, dir, base) == 0;
  });
  if (r == RECOVER_SKIP) return 0;
  if (r == RECOVER_NO) {
    symlink_error(link_name, name);
    return 1;
  }
  set_stat(name, -1, wanted_from_member(&m.info), nullptr, 0, UNKNOWN_PERMSTATUS, SYMTYPE);
  return 0;
}

// ---------------------------------------------------------------------------
// Devices and FIFOs.

// An ordinary user is normally not allowed to make devices.  Find that out
// on a spare name before the file in the way is removed, so that a device
// that cannot be made does not cost the file that stood at its name.
static bool node_forbidden_p(const char* name, mode_t mode, dev_t dev) {
  if (we_are_root || !(S_ISCHR(mode) || S_ISBLK(mode))) return false;
  const char* base;
  int dir = parent_directory_of(name, &base);
  if (dir == -1) return false;
  std::string spare = base;
  spare += ".pelk-";
  spare += std::to_string(getpid());
  if (mknodat(dir, spare.c_str(), mode & S_IFMT, dev) == 0) {
    unlinkat(dir, spare.c_str(), 0);
    return false;
  }
  return errno == EPERM;
}

static int extract_node(member& m, const char* name, char typeflag) {
  mode_t mode = m.info.st.st_mode & ~current_umask;
  mode_t invert = keep_owners ? mode & 077 : 0;
  bool forbidden = false;
  recover r = make_recovering(m, name, [&] {
    const char* base;
    int dir = parent_directory_of(name, &base);
    if (dir != -1 && mknodat(dir, base, mode ^ invert, m.info.st.st_rdev) == 0) return true;
    forbidden = errno == EEXIST && old_files_option != KEEP_OLD_FILES &&
                node_forbidden_p(name, mode, m.info.st.st_rdev);
    return forbidden;  // nothing in the way is removed for a node that cannot be made
  });
  if (r == RECOVER_SKIP) return 0;
  if (forbidden || r == RECOVER_NO) {
    mknod_error(name);
    return 1;
  }
  set_stat(name, -1, wanted_from_member(&m.info), nullptr, invert, ARCHIVED_PERMSTATUS, typeflag);
  return 0;
}

static int extract_fifo(member& m, const char* name, char typeflag) {
  mode_t mode = m.info.st.st_mode & 07777 & ~current_umask;
  mode_t invert = keep_owners ? mode & 077 : 0;
  recover r = make_recovering(m, name, [&] {
    const char* base;
    int dir = parent_directory_of(name, &base);
    return dir != -1 && mkfifoat(dir, base, mode ^ invert) == 0;
  });
  if (r == RECOVER_SKIP) return 0;
  if (r == RECOVER_NO) {
    mkfifo_error(name);
    return 1;
  }
  set_stat(name, -1, wanted_from_member(&m.info), nullptr, invert, ARCHIVED_PERMSTATUS, typeflag);
  return 0;
}

static int extract_volhdr(member&, const char*, char) { return 0; }

static int extract_failure(member&, const char*, char) { return 1; }

// ---------------------------------------------------------------------------
// The member.

// Chooses the extractor for the member and clears the way for it; false
// when the member is to be skipped.
static bool prepare_to_extract(member& m, const char* name, char typeflag, extractor* fun) {
  bool to_pipe = to_stdout_option || to_command_option;
  bool ready = !to_pipe;

  switch (typeflag) {
    case REGTYPE:
    case AREGTYPE:
    case CONTTYPE:
      if (m.info.trailing_slash) {
        *fun = extract_dir;
      } else {
        *fun = extract_file;
        ready = true;
      }
      break;
    case KUVTYPE_SPARSE:
      *fun = extract_file;
      ready = true;
      break;
    case LNKTYPE:
      *fun = extract_link;
      break;
    case SYMTYPE:
      *fun = extract_symlink;
      break;
    case CHRTYPE:
      m.info.st.st_mode |= S_IFCHR;
      *fun = extract_node;
      break;
    case BLKTYPE:
      m.info.st.st_mode |= S_IFBLK;
      *fun = extract_node;
      break;
    case DIRTYPE:
    case KUVTYPE_DUMPDIR:
      *fun = extract_dir;
      if (m.info.dumpdir_member) delay_directories = true;
      break;
    case FIFOTYPE:
      *fun = extract_fifo;
      break;
    case KUVTYPE_VOLHDR:
      *fun = extract_volhdr;
      break;
    case KUVTYPE_MULTIVOL:
      paxerror(0, "%s: Cannot extract -- file is continued from another volume", quotearg_colon(name));
      *fun = extract_failure;
      return true;
    case KUVTYPE_LONGLINK:
    case KUVTYPE_LONGNAME:
      paxerror(0, "Unexpected long name header");
      *fun = extract_failure;
      return true;
    default:
      warnopt(WARN_UNKNOWN_CAST, 0, "%s: Unknown file type `%c', extracted as normal file", quotearg_colon(name),
              typeflag);
      *fun = extract_file;
      ready = true;
      break;
  }
  if (!ready) return false;

  switch (old_files_option) {
    case UNLINK_FIRST_OLD_FILES:
      // Data sent to a pipe leaves the file system alone, and the directory
      // being extracted into is never removed for a member that names it.
      if (to_pipe || must_be_dot_or_slash(name)) break;
      errno = 0;
      if (!remove_any_file(name, recursive_unlink_option ? RECURSIVE_REMOVE_OPTION : ORDINARY_REMOVE_OPTION) &&
          errno && errno != ENOENT) {
        unlink_error(name);
        return false;
      }
      break;
    case KEEP_NEWER_FILES:
      if (file_newer_p(name, m)) {
        warnopt(WARN_IGNORE_NEWER, 0, "Current %s is newer or same age", quote(name));
        return false;
      }
      break;
    default:
      break;
  }
  return true;
}

void extract_archive(member& m) {
  fatal_exit_hook = extract_finish;
  off_t block_ordinal = pass_member_header(m);
  interdir_made = false;

  const char* name = m.info.name.c_str();
  if (!*name) {
    skip_member(m);
    return;
  }
  if (!absolute_names_option) {
    // The member was selected by the name it is stored under; what its
    // ".." components cut off must not turn it into a file nobody named.
    std::string stored = m.info.stored_name;
    while (stored.size() > 1 && stored.back() == '/') stored.pop_back();
    if (name_selected_through_dot_dot_p(stored.c_str())) {
      paxwarn(0, "%s: Member selected only through a directory that `..' leaves; not extracted",
              quotearg_colon(stored.c_str()));
      skip_member(m);
      return;
    }
  }
  if (interactive_option && !confirm("extract", name)) {
    skip_member(m);
    return;
  }

  if (verbose_option) print_header(m, block_ordinal);

  if (!delay_directories) {
    apply_nonancestor_delayed_set_stat(name, false);
    reopen_applied_ancestors(name);
  }

  if (backup_option && !maybe_backup_file(name, false)) {
    paxerror(errno, "%s: Was unable to backup this file", quotearg_colon(name));
    skip_member(m);
    return;
  }

  char typeflag = m.info.sparse ? KUVTYPE_SPARSE : m.header->header.typeflag;
  extractor fun = nullptr;
  bool ready = prepare_to_extract(m, name, typeflag, &fun);
  if (!ready) {
    skip_member(m);
    return;
  }
  int status = fun(m, name, typeflag);
  // Files take care of their own data; anything stored after the other
  // kinds is passed over as the listing does.
  if (fun != extract_file) skip_member(m);
  if (status && backup_option) undo_last_backup();
}

// Makes every delayed link in place of its placeholders.
static void apply_delayed_links() {
  for (auto l = delayed_link_head.rbegin(); l != delayed_link_head.rend(); ++l) {
    const char* valid_source = nullptr;
    for (auto s = l->sources.rbegin(); s != l->sources.rend(); ++s) {
      const char* source = s->c_str();
      struct stat st;
      // Only a placeholder that is still ours is replaced.
      if (walk_stat(source, &st, false) != 0 || st.st_dev != l->dev || st.st_ino != l->ino ||
          !same_time(st.st_mtim, l->mtime))
        continue;
      if (walk_unlink(source, 0) != 0) {
        unlink_error(source);
        continue;
      }
      if (valid_source && walk_link(valid_source, source) == 0) continue;
      if (!l->is_symlink) {
        if (walk_link(l->target.c_str(), source) != 0) link_error(l->target.c_str(), source);
      } else if (symlink_at_name(l->target.c_str(), source) != 0) {
        symlink_error(l->target.c_str(), source);
      } else {
        wanted_stat w;
        w.uid = l->uid;
        w.gid = l->gid;
        w.xattrs = l->xattrs;
        set_stat(source, -1, w, nullptr, 0, UNKNOWN_PERMSTATUS, SYMTYPE);
        valid_source = source;
      }
    }
  }
  delayed_link_head.clear();
  delayed_link_index.clear();
}

void extract_finish() {
  // A fatal error may have come in the middle of a file: its temporary
  // file goes before the directory it is in is let go.
  remove_temporary();
  walk_forget();
  apply_nonancestor_delayed_set_stat("", false);
  apply_delayed_links();
  apply_nonancestor_delayed_set_stat("", true);
}

static bool rename_directory(const member& m, const char* src, const char* dst) {
  if (walk_rename(src, dst) == 0) return true;
  int e = errno;
  if (e == ENOENT && make_directories(m, dst)) {
    if (walk_rename(src, dst) == 0) return true;
    e = errno;
  }
  paxerror(e, "Cannot rename %s to %s", quote_n(0, src), quote_n(1, dst));
  return false;
}
