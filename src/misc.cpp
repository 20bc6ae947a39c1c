// Small file-system and string helpers shared by the operations.
#include "misc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive_device.h"
#include "common.h"
#include "dirwalk.h"
#include "kuv/backupfile.h"
#include "kuv/quotearg.h"
#include "paxerror.h"

namespace {

// A working directory named by -C.
struct wd {
  std::string name;       // as given, after leading "./" groups were stripped
  bool saved = false;     // its location below was recorded
  int fd = -1;            // descriptor on it, or -1
  std::string abs_name;   // its absolute name when no descriptor is kept
};

}  // namespace

// Entry 0 is ".", the directory in effect at the start. Indexes returned by chdir_arg point in
// here, and a relative entry is resolved against the entry before it, so order matters.
static std::vector<wd> wd_list;
// Index of the directory currently in effect.
static int chdir_current = 0;

// The growth rule of our growable arrays: 2 entries first, then half as many
// again, rounded up.
static void wd_grow() {
  // From an empty list the requested capacities run 2, 3, 5, 8: for example 3 + (3 + 1) / 2 = 5.
  size_t alloc = wd_list.capacity();
  wd_list.reserve(alloc == 0 ? 2 : alloc + (alloc + 1) / 2);
}

int chdir_arg(const char* dir) {
  if (wd_list.size() == wd_list.capacity()) {
    if (wd_list.empty()) {
      wd_grow();
      wd_list.push_back(wd{".", false, -1, {}});
    }
    if (wd_list.size() == wd_list.capacity()) wd_grow();
  }
  if (*dir) {
    // Strips leading "./" groups with their extra slashes: ".//./src" becomes "src". An empty
    // argument skips this block and is registered as it is.
    while (dir[0] == '.' && dir[1] == '/') {
      dir += 2;
      while (*dir == '/') dir++;
    }
    // Changing to "." leaves the preceding directory in effect, so no entry is added and the last
    // index is returned again.
    if (!*dir || strcmp(dir, ".") == 0) return static_cast<int>(wd_list.size()) - 1;
  }
  wd_list.push_back(wd{dir, false, -1, {}});
  return static_cast<int>(wd_list.size()) - 1;
}

static int start_directory_fd = -1;

void save_start_directory() {
  if (start_directory_fd >= 0) return;
  start_directory_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_directory_fd < 0) paxfatal(errno, "Cannot save working directory");
}

// Remembers the present directory in here_ before moving, so that the destructor can come back.
// Without a saved start directory nothing moves.
in_start_directory::in_start_directory() {
  if (start_directory_fd < 0) return;
  here_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here_ < 0) paxfatal(errno, "Cannot save working directory");
  if (fchdir(start_directory_fd) != 0) paxfatal(errno, "Cannot change working directory");
  // chdir_mark compares this counter with its last mark. A move that did not raise it could go
  // unnoticed, and later members would be tied to the wrong directory.
  working_directory_changes++;
}

in_start_directory::~in_start_directory() {
  if (here_ < 0) return;
  if (fchdir(here_) != 0) paxfatal(errno, "Cannot change working directory");
  working_directory_changes++;
  close(here_);
}

// Entry 0 is not counted, as it stands for the start directory and not for a registered one.
int chdir_count() { return wd_list.empty() ? 0 : static_cast<int>(wd_list.size()) - 1; }

static std::string current_dir_name() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(strlen(buf.c_str()));
      return buf;
    }
    // ERANGE means that the buffer was too small, so it doubles from 256 and getcwd runs again;
    // any other failure is fatal.
    if (errno != ERANGE) paxfatal(errno, "Cannot save working directory");
    buf.resize(buf.size() * 2);
  }
}

// Records the location of the directory we are in, for entry w.
static void save_location(wd& w) {
  // The process must still be in w's directory, because both the descriptor and the name are taken
  // from ".". chdir_do therefore calls this before it moves.
  w.saved = true;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    w.abs_name = current_dir_name();
    return;
  }
  // Keep the descriptor only while one more can still be opened; otherwise
  // long -C lists would starve the rest of the program of descriptors.
  int probe = dup(fd);
  if (probe < 0) {
    int e = errno;
    close(fd);
    if (e != EMFILE) paxfatal(e, "Cannot save working directory");
    w.abs_name = current_dir_name();
    return;
  }
  close(probe);
  w.fd = fd;
}

// Where in the archive being written each working directory took over, in
// the order of the archive, with the absolute name of that directory (empty
// when it could not be had: the member is then looked for where verifying
// is).  Names, not descriptors: a long list of -C directories must not use
// up the descriptors that archiving needs.
struct chdir_mark_entry {
  off_t block;
  unsigned long changes;
  int index;
  std::string dir;
};
static std::vector<chdir_mark_entry> chdir_marks;

// Adds a mark only when the directory may have changed since the last one. Blocks must come in
// ascending order, since in_member_directories::enter stops at the first mark beyond its block.
void chdir_mark(off_t block) {
  if (!verify_option) return;
  if (!chdir_marks.empty() && chdir_marks.back().changes == working_directory_changes &&
      chdir_marks.back().index == chdir_current)
    return;
  std::string dir;
  // getcwd allocates the buffer itself when given a null pointer and size 0, which is why the
  // result is released with free.
  if (std::unique_ptr<char, decltype(&free)> cwd{getcwd(nullptr, 0), &free}) dir = cwd.get();
  chdir_marks.push_back(chdir_mark_entry{block, working_directory_changes, chdir_current, std::move(dir)});
}

in_member_directories::in_member_directories() {
  if (!chdir_marks.empty()) here_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void in_member_directories::enter(off_t block) {
  if (here_ < 0) return;
  // here_ is opened only when marks exist, so front() is valid. The last mark at or before block
  // wins: with marks at 0, 40 and 90, block 57 uses the one at 40.
  const std::string* dir = &chdir_marks.front().dir;
  for (const chdir_mark_entry& m : chdir_marks) {
    if (m.block > block) break;
    dir = &m.dir;
  }
  // A directory gone since shows as members whose files are missing.
  if (!dir->empty() && chdir(dir->c_str()) == 0) working_directory_changes++;
}

in_member_directories::~in_member_directories() {
  if (here_ < 0) return;
  if (fchdir(here_) != 0) paxfatal(errno, "Cannot change working directory");
  working_directory_changes++;
  close(here_);
}

// Makes entry i the working directory. The entry being left is saved first, so a later return
// needs no walk through its predecessors. Failure to change directory is fatal.
void chdir_do(int i) {
  if (i == chdir_current) return;
  if (wd_list.empty()) return;  // nothing registered: only the start directory exists
  wd& prev = wd_list[static_cast<size_t>(chdir_current)];
  if (!prev.saved) save_location(prev);

  wd& cur = wd_list[static_cast<size_t>(i)];
  if (cur.saved) {
    int r = cur.fd >= 0 ? fchdir(cur.fd) : chdir(cur.abs_name.c_str());
    if (r != 0) paxfatal(0, "Cannot change working directory");
  } else {
    // A relative name counts from the entry before it, so that one is entered first. With ".", "a"
    // and "b", going from 0 to 2 enters "a", then "b". Entry 1 is passed through without being
    // saved; a later chdir_do(1) reaches it again by way of entry 0.
    if (i != 0 && cur.name[0] != '/') chdir_do(i - 1);
    if (chdir(cur.name.c_str()) != 0) chdir_fatal(cur.name.c_str());
  }
  chdir_current = i;
  working_directory_changes++;
}

// Decodes backslash escapes in place; no escape grows, so dst cannot overtake src. Unknown escapes
// stay in the text but make the result false: "\101\q" becomes "A\q" and returns false.
bool unquote_string(char* str) {
  bool result = true;
  char* src = str;
  char* dst = str;
  while (*src) {
    if (*src != '\\') {
      *dst++ = *src++;
      continue;
    }
    char c = src[1];
    switch (c) {
      case '\\': *dst++ = '\\'; src += 2; break;
      case 'a': *dst++ = 7; src += 2; break;
      case 'b': *dst++ = 8; src += 2; break;
      case 'f': *dst++ = 12; src += 2; break;
      case 'n': *dst++ = 10; src += 2; break;
      case 'r': *dst++ = 13; src += 2; break;
      case 't': *dst++ = 9; src += 2; break;
      case 'v': *dst++ = 11; src += 2; break;
      case '?': *dst++ = 127; src += 2; break;
      case '0': case '1': case '2': case '3':
      case '4': case '5': case '6': case '7': {
        unsigned value = 0;
        src++;
        // Takes at most three octal digits and stops early at any other character: "\18" gives the
        // byte 1 followed by "8". The mask below keeps the low eight bits, so "\777" gives 255.
        for (int n = 0; n < 3 && *src >= '0' && *src <= '7'; n++, src++) value = value * 8 + unsigned(*src - '0');
        *dst++ = static_cast<char>(value & 0xff);
        break;
      }
      // A backslash at the very end is copied alone. Copying two characters here would carry src
      // past the terminator.
      case '\0':
        *dst++ = *src++;
        result = false;
        break;
      default:
        *dst++ = *src++;
        *dst++ = *src++;
        result = false;
        break;
    }
  }
  *dst = '\0';
  return result;
}

// Cuts trailing slashes in place but keeps the first character, so "a//" becomes "a" and "///"
// becomes "/". Null and empty strings come back unchanged.
char* zap_slashes(char* s) {
  if (!s || !*s) return s;
  size_t n = strlen(s);
  while (n > 1 && s[n - 1] == '/') s[--n] = '\0';
  return s;
}

int deref_stat(bool deref, const char* name, struct stat* st) {
  return walk_stat(name, st, deref);
}

// ---------------------------------------------------------------------------
// Removal.

bool must_be_dot_or_slash(const char* name) {
  // name stays on a slash while "/", "/./" and "/../" steps are skipped. "/..//" ends on a slash
  // with nothing after it and gives true; "/../etc" gives false.
  if (*name == '/') {
    for (;;) {
      if (name[1] == '/')
        name++;
      else if (name[1] == '.' && name[2] == '/')
        name += 2;
      else if (name[1] == '.' && name[2] == '.' && name[3] == '/')
        name += 3;
      else
        return !name[1];
    }
  }
  while (name[0] == '.' && name[1] == '/') {
    name += 2;
    while (*name == '/') name++;
  }
  // After the "./" groups, an empty rest or a single "." means the current directory. An empty
  // name therefore gives true as well.
  return !name[0] || (name[0] == '.' && !name[1]);
}

int safer_rmdir(const char* name) {
  if (must_be_dot_or_slash(name)) {
    errno = 0;
    return -1;
  }
  return walk_unlink(name, AT_REMOVEDIR);
}

bool cannot_unlink_dir() {
#ifdef __linux__
  // Linux refuses to unlink a directory for everyone, the superuser too.
  return true;
#else
  // Evaluated once, on the first call. Where the superuser may unlink directories, the removal
  // functions try rmdir first, since unlinking a full directory would cut its contents loose.
  static const bool cannot = geteuid() != 0;
  return cannot;
#endif
}

// Removes the entry name of the directory open as dirfd, with everything
// in it; 1 when it is gone, 0 when not (errno tells why).  The walk holds
// each directory by its descriptor and opens the next one without
// following a link, so a directory swapped for a symbolic link during the
// walk is removed as a link, never followed.
// Removes name in dirfd if it is not a directory that has entries: 1 when
// it is gone, 0 after an error (errno), -1 when it is a directory that is
// not empty.
static int remove_entry_at(int dirfd, const char* name) {
  bool tried_unlink = false;
  if (cannot_unlink_dir()) {
    if (unlinkat(dirfd, name, 0) == 0) return 1;
    if (errno != EPERM && errno != EISDIR) return 0;
    tried_unlink = true;
  }
  if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return 1;
  switch (errno) {
    case ENOTDIR:
      return !tried_unlink && unlinkat(dirfd, name, 0) == 0;
    case EEXIST:
#if ENOTEMPTY != EEXIST
    case ENOTEMPTY:
#endif
      return -1;
    default:
      return 0;
  }
}

namespace {
// One directory of a removal in progress: its entries, the next one to
// remove, and its descriptor, which is closed while the removal is deeper
// than the descriptors it may hold and opened again on the way back up.
struct removal_level {
  int fd = -1;
  dev_t dev;
  ino_t ino;
  std::string entries;
  size_t next = 0;
  std::string name;  // its name in the directory above
};
}  // namespace

// The descriptors a removal holds at most, whatever the depth of the tree.
static constexpr size_t removal_open_levels = 64;

static bool open_level(removal_level& level, int fd) {
  struct stat st;
  int listing = fstat(fd, &st) == 0 ? dup(fd) : -1;
  std::optional<std::string> entries;
  if (listing >= 0) entries = savedir_fd(listing);
  if (!entries) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  level.fd = fd;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  level.entries = std::move(*entries);
  return true;
}

// Opens the directory above the innermost level again, from it, and makes
// sure it is the one left: a directory moved meanwhile stops the removal.
static bool reopen_parent(removal_level& parent, const removal_level& child) {
  int fd = openat(child.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    errno = e;
    return false;
  }
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
    close(fd);
    errno = ENOENT;
    return false;
  }
  parent.fd = fd;
  return true;
}

bool remove_directory_contents(int fd) {
  // Depth first, by descriptor, with a stack of its own rather than the
  // program's, so that no depth of tree runs out of either.
  std::vector<removal_level> levels(1);
  if (!open_level(levels[0], fd)) return false;
  size_t lowest_open = 0;
  auto fail = [&] {
    int e = errno;
    for (removal_level& level : levels)
      if (level.fd >= 0) close(level.fd);
    errno = e;
    return false;
  };
  for (;;) {
    removal_level& top = levels.back();
    if (top.next < top.entries.size() && top.entries[top.next] != '\0') {
      std::string entry = top.entries.c_str() + top.next;
      top.next += entry.size() + 1;
      int r = remove_entry_at(top.fd, entry.c_str());
      if (r == 1) continue;
      if (r == 0) return fail();
      int sub = openat(top.fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (sub < 0) return fail();
      removal_level below;
      below.name = std::move(entry);
      if (!open_level(below, sub)) return fail();
      levels.push_back(std::move(below));
      if (levels.size() - lowest_open > removal_open_levels) {
        close(levels[lowest_open].fd);
        levels[lowest_open++].fd = -1;
      }
      continue;
    }
    // This directory is empty now.
    if (levels.size() == 1) {
      close(top.fd);
      return true;
    }
    removal_level& parent = levels[levels.size() - 2];
    if (parent.fd < 0) {
      if (!reopen_parent(parent, top)) return fail();
      lowest_open = levels.size() - 2;
    }
    close(top.fd);
    std::string name = std::move(top.name);
    levels.pop_back();
    if (unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0) return fail();
  }
}

int remove_any_file(const char* name, remove_option option) {
  bool tried_unlink = false;
  if (cannot_unlink_dir()) {
    if (walk_unlink(name, 0) == 0) return 1;
    if (errno != EPERM && errno != EISDIR) return 0;
    tried_unlink = true;
  }
  if (safer_rmdir(name) == 0) return 1;

  switch (errno) {
    case ENOTDIR:
      return !tried_unlink && walk_unlink(name, 0) == 0;

    case 0:
    case EEXIST:
#if ENOTEMPTY != EEXIST
    case ENOTEMPTY:
#endif
      switch (option) {
        case ORDINARY_REMOVE_OPTION: return 0;
        case WANT_DIRECTORY_REMOVE_OPTION: return -1;
        case RECURSIVE_REMOVE_OPTION: break;
      }
      {
        // What is at the name now is opened without following a link.
        int fd = walk_open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || !remove_directory_contents(fd)) return 0;
      }
      return safer_rmdir(name) == 0;

    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Backups.

static std::string before_backup_name;
static std::optional<std::string> after_backup_name;
// The backup was made beside the file, which stayed under its name.
static bool backup_beside;

// The listing stream, or standard output before it is set up.
static FILE* listing_stream() { return stdlis ? stdlis : stdout; }

// Under --verbose, what a backup did.
static void say_backup(const char* from, const char* to, const char* how) {
  if (verbose_option) fprintf(listing_stream(), "Renaming %s %s%s\n", quote_n(0, from), how, quote_n(1, to));
}

bool maybe_backup_file(const char* name, bool this_is_the_archive) {
  before_backup_name = name;
  after_backup_name.reset();
  backup_beside = false;

  if (this_is_the_archive && remote_archive_name_p(name)) return true;

  struct stat st;
  if (walk_stat(name, &st, true) != 0) {
    if (errno == ENOENT) return true;
    int e = errno;
    stat_error(name);
    errno = e;
    return false;
  }
  if (S_ISDIR(st.st_mode)) return true;
  if (this_is_the_archive && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return true;

  after_backup_name = find_backup_file_name(name, backup_type, simple_backup_suffix);
  if (walk_rename(before_backup_name.c_str(), after_backup_name->c_str()) == 0) {
    say_backup(before_backup_name.c_str(), after_backup_name->c_str(), "to ");
    return true;
  }
  int e = errno;
  paxerror(e, "%s: Cannot rename to %s", quotearg_colon(before_backup_name.c_str()),
           quote_n(1, after_backup_name->c_str()));
  after_backup_name.reset();
  errno = e;
  return false;
}

void note_archive_backup(const char* name, const std::string& backup) {
  before_backup_name = name;
  after_backup_name = backup;
  backup_beside = true;
  say_backup(name, backup.c_str(), "to ");
}

void undo_last_backup() {
  if (!after_backup_name) return;
  int saved_errno = errno;
  const char* from = after_backup_name->c_str();
  const char* to = before_backup_name.c_str();
  if (backup_beside ? unlink(from) != 0 && errno != ENOENT : walk_rename(from, to) != 0) {
    int e = errno;
    if (backup_beside)
      paxerror(e, "%s: Cannot remove", quotearg_colon(from));
    else
      paxerror(e, "%s: Cannot rename to %s", quotearg_colon(from), quote_n(1, to));
  }
  say_backup(from, to, "back to ");
  after_backup_name.reset();
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// Directories, strings, names and times.

// The entries of an open directory stream, which is closed.
static std::optional<std::string> read_entries(DIR* d) {
  std::string names;
  // With --sort: where each name starts in names, and its inode.
  struct sort_entry {
    ino_t ino;
    size_t offset;
  };
  std::vector<sort_entry> sorted;
  int e = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(d);
    if (!entry) {
      e = errno;
      break;
    }
    const char* n = entry->d_name;
    if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]))) continue;
    if (sort_option != SORT_NONE) sorted.push_back({entry->d_ino, names.size()});
    names.append(n, strlen(n) + 1);
  }
  if (closedir(d) != 0 && !e) e = errno;
  if (e) {
    errno = e;
    return std::nullopt;
  }
  if (sort_option != SORT_NONE) {
    auto text = [&](const sort_entry& s) { return std::string_view(names.c_str() + s.offset); };
    if (sort_option == SORT_NAME)
      std::sort(sorted.begin(), sorted.end(),
                [&](const sort_entry& a, const sort_entry& b) { return sort_name_less(text(a), text(b)); });
    else
      std::sort(sorted.begin(), sorted.end(), [&](const sort_entry& a, const sort_entry& b) {
        return a.ino != b.ino ? a.ino < b.ino : sort_name_less(text(a), text(b));
      });
    std::string ordered;
    ordered.reserve(names.size() + 1);
    for (const sort_entry& s : sorted) ordered.append(names.c_str() + s.offset, text(s).size() + 1);
    names = std::move(ordered);
  }
  names += '\0';
  return names;
}

bool sort_name_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::optional<std::string> savedir(const char* dir) {
  int fd = walk_open(dir, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return savedir_fd(fd);
}

// Consumes fd: closedir in read_entries closes it, or the failure path here does. Callers must not
// use it afterwards.
std::optional<std::string> savedir_fd(int fd) {
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    errno = e;
    return std::nullopt;
  }
  return read_entries(d);
}

void assign_string(std::string* slot, const char* value) {
  if (value)
    slot->assign(value);
  else
    slot->clear();
}

// Unlike the plain string version, this one keeps a null value (no string) distinct from an empty
// string.
void assign_string(std::optional<std::string>* slot, const char* value) {
  if (value)
    slot->emplace(value);
  else
    slot->reset();
}

// Joins a component to an absolute (or, when the working directory is
// unknown, relative) name.
static void append_component(std::string* result, std::string_view comp) {
  if (!result->empty() && result->back() != '/') *result += '/';
  *result += comp;
}

// Drops the last component of result; the root stays the root.
static void drop_component(std::string* result) {
  // "/usr/lib" becomes "/usr", "/usr" becomes "/", and a relative "a" becomes empty.
  size_t slash = result->rfind('/');
  if (slash == std::string::npos)
    result->clear();
  else
    result->resize(slash == 0 ? 1 : slash);
}

// The working directory, or an empty text when it cannot be known (names
// then stay relative, resolved as far as they go).
static std::string working_directory() {
  std::vector<char> buf(256);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// Resolves the components of rest onto result, following links while
// links_left allows (a bounded number of times, so that a loop of links
// ends; after that the components are taken as they stand).
static void resolve_components(std::string* result, int* links_left, std::string rest) {
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == '/') pos++;
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    std::string_view comp = std::string_view(rest).substr(pos, end - pos);
    pos = end;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      drop_component(result);
      continue;
    }
    size_t old_size = result->size();
    append_component(result, comp);
    struct stat st;
    if (*links_left > 0 && lstat(result->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n;
      while ((n = readlink(result->c_str(), target.data(), target.size())) >= 0 &&
             static_cast<size_t>(n) == target.size())
        target.resize(target.size() * 2);
      if (n > 0) {
        --*links_left;
        target.resize(static_cast<size_t>(n));
        rest = target + rest.substr(pos);
        pos = 0;
        if (target[0] == '/')
          *result = "/";
        else
          result->resize(old_size);
      }
    }
  }
}

static std::string finish_normalized(std::string result) {
  if (result.empty()) result = ".";
  zap_slashes(result.data());
  result.resize(strlen(result.c_str()));
  return result;
}

std::string normalize_filename(const char* name) {
  std::string result = name[0] == '/' ? std::string("/") : working_directory();
  int links_left = 40;
  resolve_components(&result, &links_left, name);
  return finish_normalized(std::move(result));
}

// The components are taken one after the other, so the resolution of a
// name is that of its leading directory carried on by its other components.
std::string filename_normalizer::normalize(const char* name) {
  if (!*name) return normalize_filename(name);
  if (name[0] != '/' && (!cwd_known_ || cwd_changes_ != working_directory_changes)) {
    std::string base = working_directory();
    if (!cwd_known_ || base != cwd_) chain_.clear();
    cwd_ = std::move(base);
    cwd_known_ = true;
    cwd_changes_ = working_directory_changes;
  }
  std::string_view whole = name;
  while (whole.size() > 1 && whole.back() == '/') whole.remove_suffix(1);
  // The deepest kept directory that leads to the name (or is it).
  auto leads_to = [&](const std::string& dir) {
    return whole.substr(0, dir.size()) == dir && (whole.size() == dir.size() || whole[dir.size()] == '/');
  };
  while (!chain_.empty() && !leads_to(chain_.back().name)) chain_.pop_back();
  // An absolute name and a relative one never lead to each other, except
  // through the root, which is taken afresh.
  if (!chain_.empty() && chain_.back().name == "/") chain_.clear();
  if (!chain_.empty() && chain_.back().name.size() == whole.size()) return finish_normalized(chain_.back().result);
  size_t done = chain_.empty() ? 0 : chain_.back().name.size();
  resolution r = chain_.empty() ? resolution{{}, whole[0] == '/' ? std::string("/") : cwd_, 40} : chain_.back();
  // One entry for each further component: its name ends at the next slash
  // or at the end.
  while (done < whole.size()) {
    size_t end = whole.find('/', done + 1);
    if (done == 0 && whole[0] == '/') end = whole.find('/', whole.find_first_not_of('/'));
    if (end == std::string_view::npos) end = whole.size();
    resolve_components(&r.result, &r.links_left, std::string(whole.substr(done, end - done)));
    r.name.assign(whole.substr(0, end));
    chain_.push_back(r);
    done = end;
  }
  return finish_normalized(chain_.back().result);
}

void filename_normalizer::clear() {
  chain_.clear();
  cwd_.clear();
  cwd_known_ = false;
}

void replace_prefix(std::string* name, const char* old_prefix, size_t old_len,
                    const char* new_prefix, size_t new_len) {
  // The slash test keeps the match to whole components: with "dir" as old prefix, "dir/f" changes,
  // while "dirx/f" and "dir" itself do not.
  if (name->size() > old_len && name->compare(0, old_len, old_prefix, old_len) == 0 &&
      (*name)[old_len] == '/')
    name->replace(0, old_len, new_prefix, new_len);
}

char* code_ns_fraction(long ns, char* buf) {
  if (ns == 0) {
    *buf = '\0';
    return buf;
  }
  // Ten characters and the terminator, for ns up to 999999999. As ns is not zero here, trimming
  // stops at a nonzero digit: 500000000 gives ".5".
  snprintf(buf, 11, ".%09ld", ns);
  size_t len = 10;
  while (buf[len - 1] == '0') len--;
  buf[len] = '\0';
  return buf;
}

char* code_timespec(struct timespec t, char* buf) {
  intmax_t s = t.tv_sec;
  long ns = t.tv_nsec;
  if (ns < 0 || ns > 999999999) ns = 0;
  // The sign is taken before s is adjusted. For -0.25 s, held as -1 and 750000000, s becomes 0 and
  // ns 250000000, and the result still reads "-0.25".
  bool negative = s < 0;
  if (negative && ns != 0) {
    s++;
    ns = 1000000000 - ns;
  }
  // Negating as an unsigned number also works for the smallest intmax_t, whose signed negation
  // would overflow.
  uintmax_t magnitude = negative ? -static_cast<uintmax_t>(s) : static_cast<uintmax_t>(s);
  int n = snprintf(buf, TIMESPEC_STRSIZE_BOUND, "%s%" PRIuMAX, negative ? "-" : "", magnitude);
  code_ns_fraction(ns, buf + n);
  return buf;
}

int set_file_atime(int fd, const char* name, const struct timespec times[2]) {
  if (fd >= 0) return futimens(fd, times);
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return -1;
  return utimensat(dir, base, times, 0);
}

// ---------------------------------------------------------------------------
// Reports of failed reads.

static void call_arg_diag(const char* action, const char* name) {
  if (ignore_failed_read_option)
    call_arg_warn(action, name);
  else
    call_arg_error(action, name);
}

void close_diag(const char* name) { call_arg_diag("close", name); }
void open_diag(const char* name) { call_arg_diag("open", name); }
void readlink_diag(const char* name) { call_arg_diag("readlink", name); }
void savedir_diag(const char* name) { call_arg_diag("savedir", name); }
void stat_diag(const char* name) { call_arg_diag("stat", name); }

void read_diag_details(const char* name, off_t offset, size_t size) {
  if (ignore_failed_read_option)
    read_warn_details(name, static_cast<uintmax_t>(offset), size);
  else
    read_error_details(name, static_cast<uintmax_t>(offset), size);
}

void seek_diag_details(const char* name, off_t offset) {
  if (ignore_failed_read_option)
    seek_warn_details(name, static_cast<uintmax_t>(offset));
  else
    seek_error_details(name, static_cast<uintmax_t>(offset));
}

static void removed_diag(const char* what, const char* name, bool top_level,
                         void (*diagfn)(const char*)) {
  // errno must still be that of the failed call. A vanished file below the top level gives a
  // warning and exit status 1; everything else goes to diagfn.
  if (!top_level && errno == ENOENT) {
    warnopt(WARN_FILE_REMOVED, 0, "%s: %s removed before we read it", quotearg_colon(name), what);
    set_exit_status(1);
  } else {
    diagfn(name);
  }
}

void file_removed_diag(const char* name, bool top_level, void (*diagfn)(const char*)) {
  removed_diag("File", name, top_level, diagfn);
}

void dir_removed_diag(const char* name, bool top_level, void (*diagfn)(const char*)) {
  removed_diag("Directory", name, top_level, diagfn);
}

// ---------------------------------------------------------------------------
// Processes and memory.

pid_t xfork() {
  pid_t pid = fork();
  if (pid < 0) call_arg_fatal("fork", "child process");
  return pid;
}

void xpipe(int fd[2]) {
  if (pipe(fd) != 0) call_arg_fatal("pipe", "interprocess channel");
}

// *raw owns the memory and must outlive the returned pointer, which must not be freed itself. The
// extra alignment bytes leave room for the shift: with 4096, an address 100 past a boundary moves
// up by 3996, an aligned one by 0.
char* page_aligned_alloc(std::unique_ptr<char[]>* raw, size_t size) {
  long page = sysconf(_SC_PAGESIZE);
  size_t alignment = page > 0 ? static_cast<size_t>(page) : 4096;
  if (size > SIZE_MAX - alignment) xalloc_die();
  raw->reset(new char[size + alignment]);
  uintptr_t p = reinterpret_cast<uintptr_t>(raw->get());
  return raw->get() + (alignment - p % alignment) % alignment;
}

// ---------------------------------------------------------------------------
// Name buffer.

namebuf namebuf_create(const char* dir) {
  namebuf buf;
  buf.buffer = dir;
  if (buf.buffer.empty() || buf.buffer.back() != '/') buf.buffer += '/';
  // The length includes the slash, so namebuf_name can cut back to it and append the next name
  // directly.
  buf.dir_length = buf.buffer.size();
  return buf;
}

const char* namebuf_name(namebuf* buf, const char* name) {
  buf->buffer.resize(buf->dir_length);
  buf->buffer += name;
  // The pointer leads into the shared buffer, so the next namebuf_name call or namebuf_free makes
  // it invalid.
  return buf->buffer.c_str();
}

void namebuf_free(namebuf* buf) {
  buf->buffer = std::string();
  buf->dir_length = 0;
}

int open_input_file(const char* name, int flags) {
#ifdef O_NOATIME
  if (atime_preserve_option == system_atime_preserve) {
    int fd = walk_open(name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
  }
#endif
  return walk_open(name, flags);
}
