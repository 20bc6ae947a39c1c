// Names reached through held directory descriptors.
#include "dirwalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct level {
  size_t end = 0;  // the level stands for the chain's leading part [0, end)
  int fd = -1;     // -1 while closed
  dev_t dev = 0;
  ino_t ino = 0;
};

struct chain {
  std::string dir;  // the leading part of the last name, up to its last slash
  std::vector<level> levels;
  unsigned long wd = 0;

  void reset(size_t from = 0) {
    for (size_t i = from; i < levels.size(); i++)
      if (levels[i].fd >= 0) close(levels[i].fd);
    levels.resize(std::min(from, levels.size()));
    if (!from) dir.clear();
  }
};

}  // namespace

static chain chains[2];
static walk_links link_rule = WALK_FOLLOW_LINKS;
static struct timespec old_links_before {};
static size_t follow_limit = SIZE_MAX;

// The levels held open: the outermost, the innermost, and one in every
// stride between.  The stride is a power of two that grows with the depth,
// so the count stays bounded and the levels held at one stride are held at
// the next smaller one too.
static constexpr size_t kept_outer = 4;
static constexpr size_t kept_inner = 16;
static constexpr size_t min_stride = 32;
static constexpr size_t max_stride_count = 32;
// Links followed for one name, as a path lookup allows.
static constexpr size_t max_links = 40;

// Opening a directory only to reach what is in it needs no more than the
// right to search it, as a path lookup does.
#ifdef O_PATH
static constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
static constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

static void forget_all() {
  for (chain& c : chains) c.reset();
}

void walk_follow_links() {
  link_rule = WALK_FOLLOW_LINKS;
  forget_all();
}

void walk_old_links_before(struct timespec t) {
  link_rule = WALK_OLD_LINKS;
  old_links_before = t;
  forget_all();
}

size_t walk_follow_limit(size_t limit) {
  size_t old = follow_limit;
  if (limit != old) {
    follow_limit = limit;
    forget_all();
  }
  return old;
}

void walk_forget() { forget_all(); }

static bool older_p(struct timespec a, struct timespec b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static int open_dir_component(int at, const char* comp, bool follow, size_t* links);

// The directory that text leads to from the directory at, every component
// opened by the link rule.
static int open_dir_text(int at, const std::string& text, size_t* links) {
  const char* p = text.c_str();
  int cur = *p == '/' ? open("/", dir_flags) : openat(at, ".", dir_flags);
  std::string comp;
  while (cur >= 0) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* e = strchr(p, '/');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    comp.assign(p, n);
    p += n;
    if (comp == ".") continue;
    int next = open_dir_component(cur, comp.c_str(), true, links);
    int err = errno;
    close(cur);
    errno = err;
    cur = next;
  }
  return cur;
}

// Follows the symbolic link comp of the directory at, when it was made
// before the run started: its text is read from the link itself, so what
// is followed is the link that was examined, whatever takes its name.
static int follow_old_link(int at, const char* comp, size_t* links) {
  if (++*links > max_links) {
    errno = ELOOP;
    return -1;
  }
  int lfd = openat(at, comp, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (lfd < 0) return -1;
  struct stat st;
  std::string text;
  bool ok = fstat(lfd, &st) == 0 && S_ISLNK(st.st_mode) && older_p(st.st_ctim, old_links_before);
  if (ok) {
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256;
    for (;;) {
      text.resize(size);
      ssize_t n = readlinkat(lfd, "", text.data(), size);
      if (n < 0) {
        ok = false;
        break;
      }
      if (static_cast<size_t>(n) < size) {
        text.resize(static_cast<size_t>(n));
        break;
      }
      size *= 2;
    }
  }
  close(lfd);
  if (!ok) {
    errno = ENOTDIR;
    return -1;
  }
  return open_dir_text(at, text, links);
}

static int open_dir_component(int at, const char* comp, bool follow, size_t* links) {
  if (link_rule == WALK_FOLLOW_LINKS) return openat(at, comp, dir_flags | (follow ? 0 : O_NOFOLLOW));
  int fd = openat(at, comp, dir_flags | O_NOFOLLOW);
  if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP)) return fd;
  int e = errno;
  struct stat st;
  if (fstatat(at, comp, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    errno = e;
    return -1;
  }
  return follow_old_link(at, comp, links);
}

// The component of the chain's name that ends at end.
static std::string component_ending(const std::string& dir, size_t end) {
  size_t start = dir.rfind('/', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return dir.substr(start, end - start);
}

// Opens again the closed level i from the nearest held one before it; each
// level on the way must be the directory it was, and is held again (the
// trim that follows closes what is too many).
static bool reopen_level(chain& c, size_t i) {
  size_t j = i;
  while (j > 0 && c.levels[j - 1].fd < 0) j--;
  // levels[j - 1] is held (the outermost levels always are).
  int cur = j > 0 ? c.levels[j - 1].fd : AT_FDCWD;
  size_t links = 0;
  for (size_t k = j; k <= i; k++) {
    level& l = c.levels[k];
    std::string comp = component_ending(c.dir, l.end);
    int fd = open_dir_component(cur, comp.c_str(), link_rule == WALK_OLD_LINKS || l.end <= follow_limit, &links);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) {
      if (fd >= 0) close(fd);
      c.reset(k);
      errno = ENOENT;
      return false;
    }
    l.fd = fd;
    cur = fd;
  }
  return true;
}

static size_t stride_for(size_t n) {
  size_t stride = min_stride;
  while (stride * max_stride_count < n) stride *= 2;
  return stride;
}

// Closes the levels that are not to be held.
static void trim_levels(chain& c) {
  size_t n = c.levels.size();
  if (n <= kept_outer + kept_inner) return;
  size_t stride = stride_for(n);
  for (size_t i = kept_outer; i < n - kept_inner; i++) {
    level& l = c.levels[i];
    if (l.fd >= 0 && (i + 1) % stride != 0) {
      close(l.fd);
      l.fd = -1;
    }
  }
}

// The descriptor of the directory name[0, dlen) (dlen > 0, name[dlen - 1]
// is a slash).
static int resolve_dir(chain& c, const char* name, size_t dlen) {
  size_t common = 0;
  size_t lim = std::min(c.dir.size(), dlen);
  if (memcmp(c.dir.data(), name, lim) == 0)
    common = lim;  // the usual case: the same directory or one below it
  else
    while (common < lim && c.dir[common] == name[common]) common++;
  size_t keep = 0;
  while (keep < c.levels.size() && c.levels[keep].end < common) keep++;
  c.reset(keep);
  c.dir.assign(name, dlen);
  if (keep > 0 && c.levels[keep - 1].fd < 0 && !reopen_level(c, keep - 1)) return -1;

  size_t p = keep > 0 ? c.levels[keep - 1].end : 0;
  if (keep == 0 && name[0] == '/') {
    int fd = open("/", dir_flags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      int e = errno;
      if (fd >= 0) close(fd);
      c.dir.clear();
      errno = e;
      return -1;
    }
    c.levels.push_back(level{0, fd, st.st_dev, st.st_ino});
  }
  size_t links = 0;
  for (;;) {
    while (p < dlen && name[p] == '/') p++;
    if (p >= dlen) break;
    size_t e = p;
    while (name[e] != '/') e++;
    std::string comp(name + p, e - p);
    size_t start = p;
    p = e;
    if (comp == ".") continue;
    int at = c.levels.empty() ? AT_FDCWD : c.levels.back().fd;
    int fd = open_dir_component(at, comp.c_str(), link_rule == WALK_OLD_LINKS || e <= follow_limit, &links);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      int err = errno;
      if (fd >= 0) close(fd);
      // What is held stays valid for the part that was reached.
      c.dir.resize(start);
      trim_levels(c);
      errno = err;
      return -1;
    }
    c.levels.push_back(level{e, fd, st.st_dev, st.st_ino});
    // The level leaving the innermost ones is closed at once, so that a
    // deep name never holds more than the bound.
    size_t n = c.levels.size();
    if (n > kept_outer + kept_inner) {
      level& out = c.levels[n - 1 - kept_inner];
      if (out.fd >= 0 && (n - kept_inner) % stride_for(n) != 0) {
        close(out.fd);
        out.fd = -1;
      }
    }
  }
  trim_levels(c);
  // A leading part of only "." components is the working directory.
  return c.levels.empty() ? AT_FDCWD : c.levels.back().fd;
}

int walk_parent(const char* name, const char** base, walk_chain which) {
  chain& c = chains[which];
  if (c.wd != working_directory_changes) {
    c.reset();
    c.wd = working_directory_changes;
  }
  *base = name;
  size_t end = strlen(name);
  while (end > 0 && name[end - 1] == '/') end--;
  size_t slash = end;
  while (slash > 0 && name[slash - 1] != '/') slash--;
  if (slash == 0) return AT_FDCWD;  // one component, or only slashes
  *base = name + slash;
  return resolve_dir(c, name, slash);
}

int walk_open(const char* name, int flags, mode_t mode) {
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return -1;
  return openat(dir, base, flags, mode);
}

int walk_stat(const char* name, struct stat* st, bool follow) {
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return -1;
  return fstatat(dir, base, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

ssize_t walk_readlink(const char* name, char* buf, size_t size) {
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return -1;
  return readlinkat(dir, base, buf, size);
}

int walk_rename(const char* from, const char* to) {
  const char* fbase;
  int fdir = walk_parent(from, &fbase, WALK_OTHER);
  if (fdir == -1) return -1;
  const char* tbase;
  int tdir = walk_parent(to, &tbase);
  if (tdir == -1) return -1;
  int r = renameat(fdir, fbase, tdir, tbase);
  if (r == 0) forget_all();
  return r;
}

int walk_link(const char* existing, const char* name) {
  const char* ebase;
  int edir = walk_parent(existing, &ebase, WALK_OTHER);
  if (edir == -1) return -1;
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return -1;
  return linkat(edir, ebase, dir, base, 0);
}

int walk_unlink(const char* name, int flags) {
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return -1;
  int r = unlinkat(dir, base, flags);
  if (r == 0 && (flags & AT_REMOVEDIR)) forget_all();
  return r;
}

bool walk_parent_is(const char* name, dev_t dev, ino_t ino) {
  const char* base;
  int dir = walk_parent(name, &base);
  if (dir == -1) return false;
  if (dir == AT_FDCWD) return true;
  const level& l = chains[WALK_MAIN].levels.back();
  if (l.dev == dev && l.ino == ino) return true;
  errno = ENOENT;
  return false;
}
