// Incremental dumps: the directory table, directory scans, dumpdirs, the
// snapshot file, and the renames and purge of incremental restores.
#include "incremen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "buffer.h"
#include "common.h"
#include "confirm.h"
#include "dirwalk.h"
#include "dumpdir.h"
#include "format.h"
#include "kuv/decimal.h"
#include "kuv/progname.h"
#include "kuv/quotearg.h"
#include "list.h"
#include "member.h"
#include "misc.h"
#include "names.h"
#include "paxerror.h"
#include "system.h"
#include "tempfile.h"
#include "volume.h"
#include "paxnames.h"

// ===========================================================================
// Dumpdirs.

// The entries of contents, mutable, for the scan that settles their letters.
template <typename F> static void for_each_entry(std::string& contents, F f) {
  size_t pos = 0;
  while (pos < contents.size() && contents[pos] != '\0') {
    size_t len = strlen(contents.c_str() + pos);
    f(&contents[pos]);
    pos += len + 1;
  }
}

// ===========================================================================
// The directory table.

static examined_file pack_examined(const struct stat& st) {
  examined_file e;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  e.size = st.st_size;
  e.blocks = st.st_blocks;
  e.nlink = st.st_nlink;
  e.atime_sec = st.st_atim.tv_sec;
  e.mtime_sec = st.st_mtim.tv_sec;
  e.ctime_sec = st.st_ctim.tv_sec;
  e.atime_nsec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  e.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  e.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  e.mode = st.st_mode;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.blksize = static_cast<uint32_t>(st.st_blksize);
  return e;
}

// The status with the fields kept; the others (the device number a
// special file has) are zero.
static struct stat unpack_examined(const examined_file& e) {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_dev = e.dev;
  st.st_ino = e.ino;
  st.st_size = e.size;
  st.st_blocks = e.blocks;
  st.st_nlink = e.nlink;
  st.st_atim = {static_cast<time_t>(e.atime_sec), static_cast<long>(e.atime_nsec)};
  st.st_mtim = {static_cast<time_t>(e.mtime_sec), static_cast<long>(e.mtime_nsec)};
  st.st_ctim = {static_cast<time_t>(e.ctime_sec), static_cast<long>(e.ctime_nsec)};
  st.st_mode = e.mode;
  st.st_uid = e.uid;
  st.st_gid = e.gid;
  st.st_blksize = static_cast<blksize_t>(e.blksize);
  return st;
}

namespace {
struct meta_key {
  dev_t dev;
  ino_t ino;
  bool operator==(const meta_key&) const = default;
};
struct meta_hash {
  size_t operator()(const meta_key& k) const {
    return static_cast<size_t>(static_cast<uintmax_t>(k.dev) + static_cast<uintmax_t>(k.ino));
  }
};
}  // namespace

// Installed by create before the dump.
static incremental_dump_hooks dump_hooks;

void set_incremental_dump_hooks(const incremental_dump_hooks& hooks) { dump_hooks = hooks; }

static std::vector<std::unique_ptr<directory>> directory_pool;
static directory* dirhead;
static directory* dirtail;
static std::unordered_map<std::string, directory*> directory_table;
static std::unordered_map<meta_key, directory*, meta_hash> directory_meta_table;
// The canonical names of the directories of the table and of the walk: each
// is built from its parent's, so a deep tree costs no more per directory
// than a flat one.
static filename_normalizer directory_names;

directory* directory_list_head() { return dirhead; }

// The records of the parent whose time is to be refreshed and of the
// directory whose entries are being dumped (see update_parent_directory).
static directory* pending_record;
static directory* parent_hint;

void directory_table_clear() {
  pending_record = parent_hint = nullptr;
  directory_table.clear();
  directory_meta_table.clear();
  directory_pool.clear();
  directory_names.clear();
  dirhead = dirtail = nullptr;
}

static directory* make_directory(const char* name) {
  directory_pool.push_back(std::make_unique<directory>());
  directory* d = directory_pool.back().get();
  d->name = name;
  if (d->name.size() > 1 && d->name.back() == '/') d->name.pop_back();
  d->caname = directory_names.normalize(d->name.c_str());
  if (dirtail)
    dirtail->next = d;
  else
    dirhead = d;
  dirtail = d;
  return d;
}

// A record keeps the key it was first known by, so that a directory found
// under the identity another one had in the snapshot can still be told
// renamed from it after that other one was seen under a new identity.
static void index_meta(directory* d) { directory_meta_table.emplace(meta_key{d->device_number, d->inode_number}, d); }

directory* note_directory(const char* name, struct timespec mtime, dev_t dev, ino_t ino, bool nfs, bool found,
                          const char* contents, size_t contents_size) {
  directory* d = make_directory(name);
  d->mtime = mtime;
  d->device_number = dev;
  d->inode_number = ino;
  d->children = CHANGED_CHILDREN;
  if (nfs) d->flags |= DIRF_NFS;
  if (found) d->flags |= DIRF_FOUND;
  if (contents) d->dump = dumpdir_create(std::string_view(contents, contents_size ? contents_size : dumpdir_size(contents)));
  directory_table.emplace(d->caname, d);
  index_meta(d);
  return d;
}

directory* find_directory(const char* name) {
  if (directory_table.empty()) return nullptr;
  auto it = directory_table.find(directory_names.normalize(name));
  return it == directory_table.end() ? nullptr : it->second;
}

directory* find_directory_meta(dev_t dev, ino_t ino) {
  auto it = directory_meta_table.find(meta_key{dev, ino});
  return it == directory_meta_table.end() ? nullptr : it->second;
}

void dirlist_replace_prefix(const char* old_prefix, const char* new_prefix) {
  const std::string o = old_prefix, n = new_prefix;
  for (directory* d = dirhead; d; d = d->next) replace_prefix(&d->name, o.c_str(), o.size(), n.c_str(), n.size());
}

void rebase_directory(directory* dir, const char* old_prefix, size_t old_len, const char* new_prefix,
                      size_t new_len) {
  replace_prefix(&dir->name, old_prefix, old_len, new_prefix, new_len);
}

const char* directory_contents(const directory* dir) {
  return dir && dir->dump ? dir->dump->contents.c_str() : nullptr;
}

const char* safe_directory_contents(const directory* dir) {
  const char* c = directory_contents(dir);
  return c ? c : "";
}

// ===========================================================================
// Scanning.

// Flags of procdir: the name comes from the command line; the children
// value in the low bits is forced.
static constexpr int PD_FORCE_CHILDREN = 0x10;
static constexpr int PD_FORCE_INIT = 0x20;
static constexpr int PD_CHILDREN_MASK = 0x03;

// Whether the directory name, on device dev, is on NFS.  A file system is
// one device, so the answer for the last device asked about is kept.
static bool nfs_file_system_p(const char* name, dev_t dev) {
#ifdef __linux__
  static bool known = false;
  static dev_t known_dev;
  static bool known_nfs;
  if (known && known_dev == dev) return known_nfs;
  struct statfs fs;
  if (statfs(name, &fs) != 0) return false;
  known = true;
  known_dev = dev;
  known_nfs = fs.f_type == 0x6969;  // NFS_SUPER_MAGIC
  return known_nfs;
#else
  (void)name;
  (void)dev;
  return false;
#endif
}

// The date the snapshot file gave, once one is read.  It stands in for the
// -N date, which cannot be given with a snapshot.
static std::optional<struct timespec> snapshot_date;

struct timespec threshold_date() { return snapshot_date ? *snapshot_date : newer_mtime_option; }
bool threshold_date_p() { return threshold_date().tv_nsec >= 0; }

static bool older_than_threshold(const struct timespec& t) { return pelk_timespec_cmp(t, threshold_date()) < 0; }

static void note_renamed(directory* d, directory* from, const char* name) {
  warnopt(WARN_RENAME_DIRECTORY, 0, "%s: Directory has been renamed from %s", quotearg_colon(name),
          quote_n(1, from->name.c_str()));
  d->orig = from;
  d->flags |= DIRF_RENAMED;
  dirlist_replace_prefix(from->name.c_str(), name);
}

static directory* procdir(const char* name, const struct stat* st, dev_t device, int flag, char* entry) {
  const bool nfs = nfs_file_system_p(name, st->st_dev);
  directory* d = find_directory(name);
  if (d) {
    if (d->flags & DIRF_INIT) {
      if (!(flag & PD_FORCE_INIT)) {
        // The same directory reached twice is scanned once.
        *entry = 'N';
        return d;
      }
      d->name = name;
    }
    if (d->name != name) {
      // The same directory under another name.
      *entry = 'N';
      return d;
    }
    bool same = d->inode_number == st->st_ino &&
                (!check_device_option || d->device_number == st->st_dev || ((d->flags & DIRF_NFS) && nfs));
    if (same) {
      d->children = CHANGED_CHILDREN;
    } else {
      directory* from = find_directory_meta(st->st_dev, st->st_ino);
      if (from) {
        if (from != d && from->name != name) note_renamed(d, from, name);
        d->children = CHANGED_CHILDREN;
      } else {
        warnopt(WARN_RENAME_DIRECTORY, 0, "%s: Directory has been renamed", quotearg_colon(name));
        d->children = ALL_CHILDREN;
      }
      // The snapshot records the identity the directory has now, also when
      // it was renamed from another; otherwise the next run would find the
      // same rename again and replay it a second time at restore.
      d->device_number = st->st_dev;
      d->inode_number = st->st_ino;
      index_meta(d);
      if (nfs) d->flags |= DIRF_NFS;
    }
    d->flags |= DIRF_FOUND;
  } else {
    directory* from = find_directory_meta(st->st_dev, st->st_ino);
    d = note_directory(name, st->st_mtim, st->st_dev, st->st_ino, nfs, true, nullptr);
    if (from) {
      if (from->name != name) note_renamed(d, from, name);
      d->children = CHANGED_CHILDREN;
    } else {
      d->flags |= DIRF_NEW;
      warnopt(WARN_NEW_DIRECTORY, 0, "%s: Directory is new", quotearg_colon(name));
      d->children = listed_incremental_option || older_than_threshold(st->st_mtim) ||
                            (after_date_option && older_than_threshold(st->st_ctim))
                        ? ALL_CHILDREN
                        : CHANGED_CHILDREN;
    }
  }

  if (one_file_system_option && device != st->st_dev && !is_individual_file(name)) {
    d->children = NO_CHILDREN;
  } else if (flag & PD_FORCE_CHILDREN) {
    d->children = flag & PD_CHILDREN_MASK;
    if (d->children == NO_CHILDREN) *entry = 'N';
  }
  d->flags |= DIRF_INIT;

  if (d->children != NO_CHILDREN) {
    if (const exclusion_tag* tag = dump_hooks.check_exclusion_tags(name)) {
      switch (tag->kind) {
        case exclusion_tag_contents:
          dump_hooks.exclusion_tag_warning(name, tag->name.c_str(), "contents not dumped");
          d->children = NO_CHILDREN;
          break;
        case exclusion_tag_under:
          dump_hooks.exclusion_tag_warning(name, tag->name.c_str(), "contents not dumped");
          d->tagfile = tag->name;
          break;
        case exclusion_tag_all:
          dump_hooks.exclusion_tag_warning(name, tag->name.c_str(), "directory not dumped");
          *entry = 'N';
          d->children = NO_CHILDREN;
          break;
      }
    }
  }
  return d;
}

// The new dump of a directory from the names of its entries: blank for a
// name the previous dump knows (its times decide), Y for one it does not.
static void makedumpdir(directory* d, const char* entries) {
  const dumpdir* prev = nullptr;
  if (d->children != ALL_CHILDREN) {
    if (d->flags & DIRF_RENAMED)
      prev = d->orig->idump ? d->orig->idump.get() : d->orig->dump.get();
    else
      prev = d->dump.get();
  }
  std::vector<const char*> names;
  for (const char* p = entries; *p; p += strlen(p) + 1) names.push_back(p);
  std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });

  std::string contents;
  for (const char* n : names) {
    char letter;
    if (d->tagfile)
      letter = *d->tagfile == n ? ' ' : 'I';
    else
      letter = dumpdir_locate(prev, n) ? ' ' : 'Y';
    contents += letter;
    contents += n;
    contents += '\0';
  }
  d->idump = std::move(d->dump);
  d->dump = dumpdir_create0(contents, nullptr);
}

// A directory whose contents are not archived stores none of them: entries
// a previous dump marked as archived are not in this archive.
static void mark_contents_not_dumped(directory* d) {
  if (!d->dump) return;
  for_each_entry(d->dump->contents, [](char* e) {
    if (*e == 'Y') *e = 'N';
  });
}

directory* scan_directory(const char* dir, dev_t device, bool cmdline) {
  std::optional<std::string> entries = savedir(dir);
  if (!entries) savedir_diag(dir);

  std::string name = dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st;
  if (deref_stat(dereference_option, name.c_str(), &st) != 0) {
    dir_removed_diag(name.c_str(), cmdline, stat_diag);
    return nullptr;
  }

  char scratch = 'D';
  directory* d = procdir(name.c_str(), &st, device, cmdline ? PD_FORCE_INIT : 0, &scratch);
  if (d->children == NO_CHILDREN || !entries) {
    mark_contents_not_dumped(d);
    return d;
  }

  makedumpdir(d, entries->c_str());
  entries.reset();
  const int children = d->children;
  d->entry_stats.clear();
  namebuf nb = namebuf_create(name.c_str());
  for_each_entry(d->dump->contents, [&](char* e) {
    const char* full = namebuf_name(&nb, e + 1);
    if (*e == 'I') {
      *e = 'N';
      return;
    }
    if (excluded_name(full)) {
      *e = 'N';
      return;
    }
    struct stat est;
    if (deref_stat(dereference_option, full, &est) != 0) {
      file_removed_diag(full, false, stat_diag);
      *e = 'N';
      return;
    }
    if (S_ISDIR(est.st_mode)) {
      *e = 'D';
      int flag = 0;
      if (!recursion_option)
        flag = PD_FORCE_CHILDREN | NO_CHILDREN;
      else if (children == ALL_CHILDREN)
        flag = PD_FORCE_CHILDREN | ALL_CHILDREN;
      procdir(full, &est, device, flag, e);
      return;
    }
    if (one_file_system_option && est.st_dev != device) {
      *e = 'N';
      return;
    }
    if (*e != 'Y')
      *e = !older_than_threshold(est.st_mtim) || (after_date_option && !older_than_threshold(est.st_ctim)) ? 'Y' : 'N';
    if (*e == 'Y') d->entry_stats.push_back(pack_examined(est));
  });
  namebuf_free(&nb);
  d->entry_stats.shrink_to_fit();
  return d;
}

void name_fill_directory(name_node* node, dev_t device, bool cmdline) {
  node->dir = scan_directory(node->pattern.c_str(), device, cmdline);
}

// The parent whose time is to be refreshed; a run of files in one
// directory needs the look-up and the stat only once, after its last file.
static std::string pending_parent;
// The name of parent_hint: its files' parent needs no look-up by
// canonical name.
static std::string parent_hint_name;

static void set_parent_hint(directory* d, const std::string& name) {
  parent_hint = d;
  parent_hint_name = name;
  while (parent_hint_name.size() > 1 && parent_hint_name.back() == '/') parent_hint_name.pop_back();
}

static void refresh_parent(const std::string& parent, directory* known) {
  directory* d = known ? known : find_directory(parent.c_str());
  if (!d) return;
  struct stat st;
  if (deref_stat(dereference_option, parent.c_str(), &st) != 0) {
    if (errno != ENOENT) stat_diag(d->name.c_str());
    return;
  }
  d->mtime = st.st_mtim;
}

static void flush_pending_parent() {
  if (pending_parent.empty()) return;
  refresh_parent(pending_parent, pending_record);
  pending_parent.clear();
  pending_record = nullptr;
}

void update_parent_directory(const char* file) {
  std::string parent = file;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos)
    parent = ".";
  else
    parent.resize(slash == 0 ? 1 : slash);
  if (parent == pending_parent) return;
  flush_pending_parent();
  pending_parent = std::move(parent);
  if (parent_hint && pending_parent == parent_hint_name) pending_record = parent_hint;
}

// ===========================================================================
// The snapshot file.

static FILE* listed_incremental_stream;

// The snapshot's name in messages.
static const char* snapshot_file_name = "-";

static const char* snapshot_name() { return snapshot_file_name; }

// Formats 0 and 1: one line per directory.

static void snapshot_line_error(long lineno, const char* message) {
  paxerror(0, "%s:%ld: %s", quotearg_colon(snapshot_name()), lineno, message);
}

// Decimal digits at *p, at most max; advances past them.  False when there
// are none or the value is too big.
static bool parse_decimal(const char** p, uintmax_t max, uintmax_t* value) {
  decimal_scan scan = scan_decimal(*p, max);
  if (!scan.digits) return false;
  *p += scan.digits;
  if (scan.overflow) return false;
  *value = scan.value;
  return true;
}

// A field of a directory line: digits, then a blank.  On error the line
// goes on after the next blank and the value is -1.
static uintmax_t line_field(const char** p, uintmax_t max, long lineno, const char* message) {
  uintmax_t v;
  const char* s = *p;
  if (parse_decimal(&s, max, &v) && *s == ' ') {
    *p = s + 1;
    return v;
  }
  snapshot_line_error(lineno, message);
  const char* blank = strchr(*p, ' ');
  *p = blank ? blank + 1 : *p + strlen(*p);
  return static_cast<uintmax_t>(-1);
}

static bool read_line(FILE* fp, std::string* line) {
  line->clear();
  int c;
  while ((c = getc(fp)) != EOF) {
    if (c == '\n') return true;
    *line += static_cast<char>(c);
  }
  return !line->empty();
}

static void read_incr_db_01(FILE* fp, int version, const std::string& first_line) {
  std::string line;
  long lineno;
  if (version == 1) {
    if (!read_line(fp, &line)) {
      if (ferror(fp)) read_error(snapshot_name());
      return;
    }
    lineno = 2;
  } else {
    line = first_line;
    lineno = 1;
  }

  const char* p = line.c_str();
  uintmax_t sec, nsec = 0;
  bool ok = parse_decimal(&p, 2147483647, &sec);
  if (ok && version == 1 && *p) {
    p++;
    ok = parse_decimal(&p, 999999999, &nsec);
  }
  if (ok) {
    snapshot_date = {static_cast<time_t>(sec), static_cast<long>(nsec)};
  } else {
    snapshot_line_error(lineno, "Invalid time stamp");
    snapshot_date = {type_minimum<time_t>(), -1};
  }

  while (read_line(fp, &line)) {
    lineno++;
    p = line.c_str();
    bool nfs = *p == '+';
    if (nfs) p++;
    struct timespec mtime = {0, 0};
    if (version == 1) {
      mtime.tv_sec = static_cast<time_t>(line_field(&p, 2147483647, lineno, "Invalid modification time (seconds)"));
      mtime.tv_nsec =
          static_cast<long>(line_field(&p, 999999999, lineno, "Invalid modification time (nanoseconds)"));
    }
    dev_t dev = static_cast<dev_t>(line_field(&p, 4294967295u, lineno, "Invalid device number"));
    ino_t ino = static_cast<ino_t>(line_field(&p, UINTMAX_MAX, lineno, "Invalid inode number"));
    std::string name = p;
    unquote_string(name.data());
    name.resize(strlen(name.c_str()));
    note_directory(name.c_str(), mtime, dev, ino, nfs, false, nullptr);
  }
}

// Format 2: NUL-ended fields, read byte by byte.

static int snapshot_getc(FILE* fp) {
  int c = getc(fp);
  if (c == EOF && ferror(fp)) paxfatal(errno, "Read error in snapshot file");
  return c;
}

[[noreturn]] static void snapshot_eof() {
  paxfatal(0, "%s: %s", quotearg_colon(snapshot_name()), "Unexpected EOF in snapshot file");
}

// The text of a number; false at end of file before its first byte.
static bool read_number_text(FILE* fp, bool negative_ok, std::string* text) {
  int c = snapshot_getc(fp);
  if (c == EOF) return false;
  text->clear();
  if (negative_ok && c == '-') {
    *text += '-';
    c = snapshot_getc(fp);
  }
  size_t digits = 0;
  while (c >= '0' && c <= '9') {
    if (++digits > 20) paxfatal(0, "Field too long while reading snapshot file");
    *text += static_cast<char>(c);
    c = snapshot_getc(fp);
  }
  if (c == EOF) paxfatal(0, "Unexpected EOF in snapshot file");
  if (c != '\0' || digits == 0) paxfatal(0, "Unexpected field value in snapshot file");
  return true;
}

// An unsigned field at most max; false at end of file before it.
static bool read_unsigned(FILE* fp, uintmax_t max, uintmax_t* value) {
  std::string text;
  if (!read_number_text(fp, false, &text)) return false;
  errno = 0;
  uintmax_t v = strtoumax(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v > max) paxfatal(ERANGE, "Unexpected field value in snapshot file");
  *value = v;
  return true;
}

static uintmax_t read_required_unsigned(FILE* fp, uintmax_t max) {
  uintmax_t v;
  if (!read_unsigned(fp, max, &v)) snapshot_eof();
  return v;
}

// Seconds (signed) and nanoseconds.  Any seconds value the system's time
// type holds is taken: directories and files may carry times far in the
// future, and a snapshot this program wrote must stay readable.
static struct timespec read_timespec(FILE* fp) {
  std::string text;
  if (!read_number_text(fp, true, &text)) snapshot_eof();
  errno = 0;
  intmax_t s = strtoimax(text.c_str(), nullptr, 10);
  if (errno == ERANGE || s < type_minimum<time_t>() || s > type_maximum<time_t>())
    paxfatal(ERANGE, "Unexpected field value in snapshot file");
  struct timespec t;
  t.tv_sec = static_cast<time_t>(s);
  t.tv_nsec = static_cast<long>(read_required_unsigned(fp, 999999999));
  return t;
}

static bool read_string(FILE* fp, std::string* s) {
  s->clear();
  for (;;) {
    int c = snapshot_getc(fp);
    if (c == EOF) return false;
    if (c == '\0') return true;
    *s += static_cast<char>(c);
  }
}

static void read_incr_db_2(FILE* fp) {
  snapshot_date = read_timespec(fp);
  std::string name, entry, contents;
  for (;;) {
    uintmax_t nfs;
    if (!read_unsigned(fp, 1, &nfs)) return;
    struct timespec mtime = read_timespec(fp);
    dev_t dev = static_cast<dev_t>(read_required_unsigned(fp, 4294967295u));
    ino_t ino = static_cast<ino_t>(read_required_unsigned(fp, type_maximum<ino_t>()));
    if (!read_string(fp, &name)) snapshot_eof();
    contents.clear();
    for (;;) {
      if (!read_string(fp, &entry)) snapshot_eof();
      if (entry.size() < 2) break;
      contents += entry;
      contents += '\0';
    }
    contents += '\0';
    int c = snapshot_getc(fp);
    if (c == EOF) snapshot_eof();
    if (c != '\0') paxfatal(0, "%s: %s", quotearg_colon(snapshot_name()), "Missing record terminator");
    note_directory(name.c_str(), mtime, dev, ino, nfs != 0, false, contents.data(), contents.size());
  }
}

void read_directory_stream(FILE* fp, const char* name) {
  snapshot_file_name = name;
  snapshot_date.reset();
  std::string line;
  if (!read_line(fp, &line)) {
    if (ferror(fp)) read_error(snapshot_name());
    return;
  }
  unsigned long long version = 0;
  static const char package[] = "KUV pelk";
  if (line.compare(0, sizeof package - 1, package) == 0) {
    const char* p = line.c_str() + sizeof package - 1;
    if (*p != '-') paxstop("Bad incremental file format");
    p = strchr(p + 1, '-');
    if (!p) paxstop("Bad incremental file format");
    errno = 0;
    version = strtoull(p + 1, nullptr, 10);
    if (errno == ERANGE) version = ULLONG_MAX;
  }
  switch (version) {
    case 0:
    case 1:
      read_incr_db_01(fp, static_cast<int>(version), line);
      break;
    case 2:
      read_incr_db_2(fp);
      break;
    default:
      paxstop("Unsupported incremental format version: %llu", version);
  }
  if (ferror(fp)) read_error(snapshot_name());
}

// A snapshot that is a regular file (or does not exist yet) is replaced
// whole at the end: written to a temporary file beside it, flushed to disk
// and renamed over it, so that the old snapshot stays until the new one is
// complete.  A device or a pipe is read and written as it is.
static bool snapshot_by_replacement = false;
static bool snapshot_existed = false;
static struct stat snapshot_old_stat;
// The file replaced: the snapshot's name made absolute when it was read
// (-C may move elsewhere meanwhile), through any symbolic link at it, so
// that the link stays and the file it leads to is replaced.
static std::string snapshot_target;

// The absolute name of name, of its directory when it does not exist yet;
// name itself when neither can be had.
static std::string absolute_snapshot_name(const char* name) {
  if (std::unique_ptr<char, decltype(&free)> real{realpath(name, nullptr), &free}; real) return real.get();
  std::string dir = name;
  size_t slash = dir.rfind('/');
  std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
  dir = slash == std::string::npos ? "." : dir.substr(0, slash ? slash : 1);
  if (std::unique_ptr<char, decltype(&free)> real{realpath(dir.c_str(), nullptr), &free}; real)
    return std::string(real.get()) + (strcmp(real.get(), "/") ? "/" : "") + base;
  return name;
}

void read_directory_file() {
  const char* name = listed_incremental_option;
  // Level 0 starts a dump afresh, without the old snapshot's contents (it
  // stays until the new one replaces it); a comparison only reads it.
  bool fresh = incremental_level == 0 && subcommand_option != DIFF_SUBCOMMAND;
  struct stat st;
  snapshot_existed = stat(name, &st) == 0;
  snapshot_by_replacement = !snapshot_existed || S_ISREG(st.st_mode);
  int fd;
  if (snapshot_by_replacement) {
    fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
      open_error(name);
      snapshot_by_replacement = false;
      return;
    }
    // A new snapshot needs a directory to be made in, and that is known now.
    if (fd < 0 && errno == ENOENT) {
      std::string dir = name;
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? "." : dir.substr(0, slash ? slash : 1);
      if (access(dir.c_str(), W_OK | X_OK) == 0) errno = 0;
    }
    if (fd < 0 && errno != 0) {
      open_error(name);
      snapshot_by_replacement = false;
      return;
    }
    snapshot_existed = fd >= 0;
    snapshot_target = absolute_snapshot_name(name);
  } else {
    fd = open(name, O_RDWR | O_CREAT | (fresh ? O_TRUNC : 0), 0666);
    if (fd < 0) {
      open_error(name);
      return;
    }
  }
  // Rewriting the snapshot at the end would go over the archive just made.
  // A new archive is not at its name yet: its name tells.
  bool opened = fd >= 0 && fstat(fd, &st) == 0;
  if (opened ? sys_file_is_archive(&st) : snapshot_by_replacement && sys_names_new_archive(snapshot_target.c_str()))
    paxfatal(0, "%s: Cannot use the archive as the snapshot file", quotearg_colon(name));
  if (opened) snapshot_old_stat = st;

  // Canonical names of the snapshot's directories are taken from where the
  // first name is, as the scans will.
  name_from_list();
  blank_name_list();

  if (snapshot_by_replacement) {
    if (fd < 0) return;
    FILE* fp = fdopen(fd, "r");
    if (!fp) {
      open_error(name);
      close(fd);
      return;
    }
    if (!fresh) read_directory_stream(fp, name);
    fclose(fp);
    return;
  }
  listed_incremental_stream = fdopen(fd, "r+");
  if (!listed_incremental_stream) {
    open_error(name);
    close(fd);
    return;
  }
  // A device or a pipe (the null device, say) is read as an empty
  // snapshot, since reading some of them would never end.
}

// Writes the snapshot's contents to fp; false when a write failed.
static bool write_snapshot_stream(FILE* fp);

void write_directory_file() {
  const char* name = listed_incremental_option;
  if (snapshot_by_replacement) {
    snapshot_by_replacement = false;
    flush_pending_parent();
    struct stat st;
    if (stat(snapshot_target.c_str(), &st) == 0 && archive_volume_p(st)) {
      paxerror(0, "%s: Cannot use the archive as the snapshot file", quotearg_colon(name));
      return;
    }
    replacement_file snapshot(snapshot_target.c_str());
    if (!snapshot.begin(snapshot_existed ? &snapshot_old_stat : nullptr)) return;
    int fd = dup(snapshot.fd());
    FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
      if (fd >= 0) close(fd);
      write_error(name);
      return;
    }
    bool written = write_snapshot_stream(fp);
    if (fclose(fp) != 0) written = false;
    if (!written) {
      write_error(name);
      return;  // the old snapshot stays
    }
    snapshot.commit();
    return;
  }

  FILE* fp = listed_incremental_stream;
  if (!fp) return;
  flush_pending_parent();

  // A device (the null device, say) is written to as it is; anything else
  // (a pipe) could not take the whole snapshot without a reader, so it gets
  // the seek error and nothing.
  struct stat st;
  if (fstat(fileno(fp), &st) == 0 && !S_ISCHR(st.st_mode)) {
    errno = ESPIPE;
    seek_error(name);
    fclose(fp);
    listed_incremental_stream = nullptr;
    return;
  }
  bool written = write_snapshot_stream(fp);
  if (!written) write_error(name);
  if (fclose(fp) != 0 && written) close_error(name);
  listed_incremental_stream = nullptr;
}

static bool write_snapshot_stream(FILE* fp) {
  fprintf(fp, "%s-%s-%d\n", PACKAGE_NAME, PACKAGE_VERSION, 2);
  fprintf(fp, "%jd%c%ld%c", static_cast<intmax_t>(start_time.tv_sec), 0, start_time.tv_nsec, 0);
  for (const directory* d = dirhead; d; d = d->next) {
    if (!(d->flags & DIRF_FOUND)) continue;
    fprintf(fp, "%c%c%jd%c%ld%c%ju%c%ju%c", (d->flags & DIRF_NFS) ? '1' : '0', 0,
            static_cast<intmax_t>(d->mtime.tv_sec), 0, d->mtime.tv_nsec, 0, static_cast<uintmax_t>(d->device_number),
            0, static_cast<uintmax_t>(d->inode_number), 0);
    fwrite(d->name.c_str(), 1, d->name.size() + 1, fp);
    if (d->dump) {
      const char* base = d->dump->contents.c_str();
      for (size_t off : d->dump->index) {
        const char* e = base + off;
        if (*e == 'Y' || *e == 'N' || *e == 'D') fwrite(e, 1, strlen(e) + 1, fp);
      }
    }
    fwrite("\0\0", 1, 2, fp);
  }
  return fflush(fp) == 0 && !ferror(fp);
}

// ===========================================================================
// The name list of an incremental dump.

static void append_children(name_node* parent, name_node* child) {
  child->parent = parent;
  child->sibling = nullptr;
  if (!parent->child) {
    parent->child = child;
    return;
  }
  name_node* c = parent->child;
  while (c->sibling) c = c->sibling;
  c->sibling = child;
}

// Scans the directory of node and, below it, every subdirectory the scans
// mark D, appending a node for each.
static void add_hierarchy_to_namelist(name_node* top, dev_t device) {
  std::vector<name_node*> stack{top};
  std::string path;
  while (!stack.empty()) {
    name_node* node = stack.back();
    stack.pop_back();
    name_fill_directory(node, device, node->from_command_line);
    const char* contents = directory_contents(node->dir);
    if (!contents) continue;
    std::vector<name_node*> kids;
    for (const char* e = contents; *e; e += strlen(e) + 1) {
      if (*e != 'D') continue;
      path = node->pattern;
      if (path.empty() || path.back() != '/') path += '/';
      path += e + 1;
      name_node* child = addname(path.c_str(), node->dir_index, false, node);
      // Expanded here; the walk of the list passes it over.
      child->match_count = 1;
      append_children(node, child);
      kids.push_back(child);
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

static std::vector<name_node*> list_nodes() {
  std::vector<name_node*> v;
  for (name_node* n = namelist; n; n = n->next) v.push_back(n);
  return v;
}

static void relink(const std::vector<name_node*>& v) {
  namelist = nametail = nullptr;
  for (name_node* n : v) {
    n->prev = nametail;
    n->next = nullptr;
    if (nametail)
      nametail->next = n;
    else
      namelist = n;
    nametail = n;
  }
}

static bool pattern_less(const name_node* a, const name_node* b) { return strcmp(a->pattern.c_str(), b->pattern.c_str()) < 0; }

// Gives node and everything below it the prefix new_prefix for old_prefix.
static void rebase_node(name_node* node, const std::string& old_prefix, const std::string& new_prefix) {
  replace_prefix(&node->pattern, old_prefix.c_str(), old_prefix.size(), new_prefix.c_str(), new_prefix.size());
  node->length = node->pattern.size();
  if (node->dir)
    rebase_directory(node->dir, old_prefix.c_str(), old_prefix.size(), new_prefix.c_str(), new_prefix.size());
  for (name_node* c = node->child; c; c = c->sibling) rebase_node(c, old_prefix, new_prefix);
}

static void rebase_children(name_node* from, name_node* to) {
  const std::string old_prefix = from->pattern, new_prefix = to->pattern;
  name_node* c = from->child;
  from->child = nullptr;
  while (c) {
    name_node* next = c->sibling;
    rebase_node(c, old_prefix, new_prefix);
    append_children(to, c);
    c = next;
  }
}

void collect_and_sort_names() {
  name_gather();
  if (!namelist) addname(".", 0, false, nullptr);

  if (listed_incremental_option) {
    if (chdir_count() > 1) paxusage("Only one -C option is allowed with --listed-incremental");
    if (chdir_count() == 1 && namelist->dir_index == 0)
      paxusage("Using -C option inside file list is not allowed with --listed-incremental");
    read_directory_file();
  }

  for (name_node* n = namelist; n; n = n->next) {
    if (n->match_count || n->dir) continue;
    if (n->match_flags & PATTERN_WILDCARDS) continue;
    chdir_do(n->dir_index);
    if (n->pattern.empty()) continue;
    struct stat st;
    if (deref_stat(dereference_option, n->pattern.c_str(), &st) != 0) {
      stat_diag(n->pattern.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      n->match_count = 1;
      walk_follow_limit(dereference_option ? SIZE_MAX : n->pattern.size());
      add_hierarchy_to_namelist(n, st.st_dev);
      walk_follow_limit(SIZE_MAX);
    }
  }

  // Equal names keep the later one first, so that a name the user gave
  // takes the place of the same name found by expansion.
  std::vector<name_node*> v = list_nodes();
  std::reverse(v.begin(), v.end());
  std::stable_sort(v.begin(), v.end(), pattern_less);
  relink(v);

  std::unordered_map<std::string, name_node*> seen;
  for (name_node* n : v) {
    chdir_do(n->dir_index);
    n->canonical_name = directory_names.normalize(n->pattern.c_str());
    auto it = seen.find(n->canonical_name);
    if (it == seen.end()) {
      seen.emplace(n->canonical_name, n);
      continue;
    }
    name_node* kept = it->second;
    if (!n->parent) {
      remname(kept);
      rebase_children(kept, n);
      it->second = n;
    } else {
      remname(n);
      rebase_children(n, kept);
    }
  }
  v = list_nodes();
  for (name_node* n : v) n->match_count = 0;
  std::stable_sort(v.begin(), v.end(), pattern_less);
  relink(v);

  if (listed_incremental_option) {
    // The renames go with the first directory archived, so that they are
    // replayed before anything inside the renamed directories is restored.
    for (name_node* n = namelist; n; n = n->next)
      if (!n->pattern.empty() && n->dir) {
        append_incremental_renames(n->dir);
        break;
      }
  }
}

static const directory* dumping_directory;

const directory* current_dump_directory() { return dumping_directory; }

// A symbolic link is followed only within the name the user typed (and
// everywhere with -h), as a plain create does: a directory swapped for a
// link since the scan does not lead the dump elsewhere.
static void follow_within_typed_name(const name_node* n) {
  while (n->parent) n = n->parent;
  walk_follow_limit(dereference_option ? SIZE_MAX : n->pattern.size());
}

void dump_incremental_names() {
  collect_and_sort_names();

  while (name_node* n = name_from_list()) {
    if (excluded_name(n->pattern.c_str())) continue;
    dumping_directory = n->dir;
    if (n->parent && n->parent->dir) set_parent_hint(n->parent->dir, n->parent->pattern);
    follow_within_typed_name(n);
    dump_hooks.dump_file(n->pattern.c_str(), n->from_command_line, 0, nullptr);
    dumping_directory = nullptr;
    parent_hint = nullptr;
  }

  blank_name_list();
  std::string path;
  path.reserve(1000);
  while (name_node* n = name_from_list()) {
    if (excluded_name(n->pattern.c_str())) continue;
    const char* contents = directory_contents(n->dir);
    if (!contents) continue;
    // The scan's status of each Y entry, unless the entries are no longer
    // those it examined.
    std::vector<examined_file> stats = std::move(n->dir->entry_stats);
    size_t y_count = 0;
    for (const char* e = contents; *e; e += strlen(e) + 1) y_count += *e == 'Y';
    if (stats.size() != y_count) stats.clear();
    path = n->pattern;
    if (path.empty() || path.back() != '/') path += '/';
    const size_t base = path.size();
    size_t k = 0;
    set_parent_hint(n->dir, n->pattern);
    follow_within_typed_name(n);
    for (const char* e = contents; *e; e += strlen(e) + 1) {
      if (*e != 'Y') continue;
      path.resize(base);
      path += e + 1;
      // Only a regular file is taken as found, since opening it tells when
      // it is gone; a link, a device or a FIFO is looked at again.
      struct stat examined;
      const bool found = k < stats.size() && S_ISREG(stats[k].mode);
      if (found) examined = unpack_examined(stats[k]);
      k++;
      dump_hooks.dump_file(path.c_str(), false, 0, found ? &examined : nullptr);
    }
    parent_hint = nullptr;
  }
  walk_follow_limit(SIZE_MAX);
}

// ===========================================================================
// Rename records.

static void append_entry(std::string* buf, char letter, const std::string& name) {
  *buf += letter;
  if (!name.empty()) *buf += safer_name_suffix(name.c_str(), false, absolute_names_option);
  *buf += '\0';
}

static std::string parent_name(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

static void store_rename(directory* d, std::string* buf) {
  if (!(d->flags & DIRF_RENAMED)) return;
  // Follow the chain of origins; a record already passed (a loop that does
  // not come back to d) ends it too.
  std::unordered_set<const directory*> visited;
  directory* p = d;
  while (p->orig && p->orig != d && visited.insert(p).second) {
    p->flags &= ~DIRF_RENAMED;
    p = p->orig;
  }
  if (p->orig == d) {
    p->flags &= ~DIRF_RENAMED;
    d->flags &= ~DIRF_RENAMED;
    append_entry(buf, 'X', parent_name(d->name));
    append_entry(buf, 'R', d->name);
    append_entry(buf, 'T', "");
    for (directory* q = d; q != p; q = q->orig) {
      append_entry(buf, 'R', q->orig->name);
      append_entry(buf, 'T', q->name);
    }
    append_entry(buf, 'R', "");
    append_entry(buf, 'T', p->name);
  } else {
    visited.clear();
    for (directory* q = d; q->orig && visited.insert(q).second; q = q->orig) {
      append_entry(buf, 'R', q->orig->name);
      append_entry(buf, 'T', q->name);
    }
  }
}

void append_incremental_renames(directory* dir) {
  if (!dirhead) return;
  std::string buf;
  if (dir->dump) buf.assign(dir->dump->contents, 0, dir->dump->contents.size() - 1);
  const size_t base = buf.size();
  for (directory* d = dirhead; d; d = d->next) store_rename(d, &buf);
  if (buf.size() == base) return;
  buf += '\0';
  dir->dump = dumpdir_create(buf);
}

// ===========================================================================
// Reading dumpdirs from an archive.

// A directory entry is one component: not empty, ".", ".." nor with a slash.
static bool single_entry_name_p(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// A rename or temporary-directory name stays below the extraction target:
// no ".." component, and (for R and T) not the target itself.
static bool rename_name_safe_p(std::string_view name, bool dot_allowed) {
  if (contains_dot_dot(std::string(name).c_str())) return false;
  if (dot_allowed) return true;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && name[i] == '/') i++;
    size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    if (end > i && name.substr(i, end - i) != ".") return true;
    i = end;
  }
  return false;
}

// Calls f(letter, name) for every entry up to the empty one or the end of
// the data; f returns false to stop.
template <typename F> static void walk_entries(std::string_view contents, F f) {
  size_t pos = 0;
  while (pos < contents.size() && contents[pos] != '\0') {
    size_t end = contents.find('\0', pos);
    if (end == std::string_view::npos) end = contents.size();
    if (!f(contents[pos], contents.substr(pos + 1, end - pos - 1))) return;
    pos = end + 1;
  }
}

bool dumpdir_ok(std::string_view contents) {
  char expect = 0;
  bool has_tempdir = false;
  bool ok = true;
  auto bad_name = [&](char letter, std::string_view name) {
    std::string n(name);
    paxerror(0, "Malformed dumpdir: invalid name %s in '%c'", quote(n.c_str()), letter);
    ok = false;
    return false;
  };
  walk_entries(contents, [&](char letter, std::string_view name) {
    if (expect && letter != expect) {
      paxerror(0, "Malformed dumpdir: expected '%c' but found %#3o", expect, static_cast<unsigned char>(letter));
      ok = false;
      return false;
    }
    switch (letter) {
      case 'X':
        if (has_tempdir) {
          paxerror(0, "Malformed dumpdir: 'X' duplicated");
          ok = false;
          return false;
        }
        has_tempdir = true;
        if (name.empty() || !rename_name_safe_p(name, true)) return bad_name(letter, name);
        break;
      case 'R':
        if (name.empty()) {
          if (!has_tempdir) {
            paxerror(0, "Malformed dumpdir: empty name in 'R'");
            ok = false;
            return false;
          }
          has_tempdir = false;
        } else if (!rename_name_safe_p(name, false)) {
          return bad_name(letter, name);
        }
        expect = 'T';
        break;
      case 'T':
        if (expect != 'T') {
          paxerror(0, "Malformed dumpdir: 'T' not preceeded by 'R'");
          ok = false;
          return false;
        }
        if (name.empty()) {
          if (!has_tempdir) {
            paxerror(0, "Malformed dumpdir: empty name in 'T'");
            ok = false;
            return false;
          }
        } else if (!rename_name_safe_p(name, false)) {
          return bad_name(letter, name);
        }
        expect = 0;
        break;
      default:
        if (!single_entry_name_p(name)) return bad_name(letter, name);
        break;
    }
    return true;
  });
  if (!ok) return false;
  if (expect) {
    paxerror(0, "Malformed dumpdir: expected '%c' but found end of data", expect);
    return false;
  }
  if (has_tempdir) warnopt(WARN_BAD_DUMPDIR, 0, "Malformed dumpdir: 'X' never used");
  return true;
}

// The first leading part of path (the whole of it too when last_too) that
// is a symbolic link, or an empty string.  Parts that do not exist end the
// search: nothing below them can be a link.
static std::string link_on_path(const std::string& path, bool last_too) {
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    if (end == i) break;
    bool last = path.find_first_not_of('/', end) == std::string::npos;
    if (last && !last_too) break;
    std::string part = path.substr(0, end);
    struct stat st;
    if (walk_stat(part.c_str(), &st, false) != 0) break;
    if (S_ISLNK(st.st_mode)) return part;
    i = end;
  }
  return {};
}

// A rename or temporary-directory name as the extraction uses it.
static std::string safe_member_path(std::string_view name) {
  std::string n(name);
  return safer_name_suffix(n.c_str(), false, absolute_names_option);
}

// Makes a fresh directory from dir and "/pelk.XXXXXX" without following a
// link on the way; the name, or empty after a report.
static std::string make_temp_directory(const std::string& dir) {
  std::string tmpl = dir + "/pelk.XXXXXX";
  std::string link = link_on_path(dir, true);
  if (!link.empty()) {
    paxerror(0, "Cannot create temporary directory using template %s: %s is a symbolic link", quote_n(0, tmpl.c_str()),
             quote_n(1, link.c_str()));
    return {};
  }
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    paxerror(errno, "Cannot create temporary directory using template %s", quote(tmpl.c_str()));
    return {};
  }
  return buf.data();
}

static bool safe_rename(const member& m, const directory_extraction& how, const std::string& src,
                        const std::string& dst) {
  for (const std::string* p : {&src, &dst}) {
    // The source itself may be a link (the link is moved, not what it
    // names); every directory on the way must be real.
    std::string link = link_on_path(*p, false);
    if (!link.empty()) {
      paxerror(0, "Cannot rename %s to %s: %s is a symbolic link", quote_n(0, src.c_str()), quote_n(1, dst.c_str()),
               quote_n(2, link.c_str()));
      return false;
    }
  }
  return how.rename_directory(m, src.c_str(), dst.c_str());
}

static bool replay_renames(const member& m, const directory_extraction& how, std::string_view contents) {
  std::string temp;
  std::string source;
  bool ok = true;
  walk_entries(contents, [&](char letter, std::string_view name) {
    switch (letter) {
      case 'X':
        temp = make_temp_directory(safe_member_path(name));
        if (temp.empty()) {
          set_exit_status(2);
          ok = false;
        }
        break;
      case 'R':
        source = name.empty() ? temp : safe_member_path(name);
        break;
      case 'T': {
        std::string target = name.empty() ? temp : safe_member_path(name);
        if (!safe_rename(m, how, source, target)) ok = false;
        break;
      }
      default:
        break;
    }
    return ok;
  });
  return ok;
}

static bool try_purge_directory(member& m, const char* dir, const directory_extraction& how) {
  if (!is_dumpdir(m)) return false;
  const std::string_view contents = *m.info.dumpdir;

  // The directory is reached without following a link, so that a link
  // planted under its name cannot turn the purge onto another directory.
  std::string link = link_on_path(dir, true);
  if (!link.empty()) {
    paxerror(0, "%s: Not purging directory: %s is a symbolic link", quotearg_colon(dir), quote_n(1, link.c_str()));
    return false;
  }
  std::optional<std::string> names = savedir(dir);
  if (!dumpdir_ok(contents)) return false;
  // The renames of the whole dump come with the first directory, which may
  // not be on the disk yet: they are replayed all the same.
  if (!replay_renames(m, how, contents)) return false;
  if (!names) return false;

  // The look-ups need the names in order, which an archive does not promise.
  dumpdir_ptr dump = dumpdir_create(contents);
  const char* base = dump->contents.c_str();
  std::sort(dump->index.begin(), dump->index.end(),
            [base](size_t a, size_t b) { return strcmp(base + a + 1, base + b + 1) < 0; });
  namebuf nb = namebuf_create(dir);
  for (const char* cur = names->c_str(); *cur; cur += strlen(cur) + 1) {
    const char* full = namebuf_name(&nb, cur);
    struct stat st;
    if (walk_stat(full, &st, false) != 0) {
      if (errno != ENOENT) {
        stat_diag(full);
        paxwarn(0, "%s: Not purging directory: unable to stat", quotearg_colon(full));
      }
      continue;
    }
    const char* entry = dumpdir_locate(dump.get(), cur);
    bool purge = !entry || (*entry == 'D' && !S_ISDIR(st.st_mode)) || (*entry == 'Y' && S_ISDIR(st.st_mode));
    if (!purge) continue;
    if (one_file_system_option && st.st_dev != how.root_device) {
      paxwarn(0, "%s: directory is on a different device: not purging", quotearg_colon(full));
      continue;
    }
    if (interactive_option && !confirm("delete", full)) continue;
    if (verbose_option) {
      fprintf(stdlis, "%s: Deleting %s\n", program_name, quote(full));
      fflush(stdlis);
    }
    if (!remove_any_file(full, RECURSIVE_REMOVE_OPTION)) paxerror(errno, "%s: Cannot remove", quotearg_colon(full));
  }
  namebuf_free(&nb);
  return true;
}

void purge_directory(member& m, const char* dir, const directory_extraction& how) {
  if (!try_purge_directory(m, dir, how)) {
    skip_member(m);
    m.info.data_consumed = true;
  }
}

// ===========================================================================
// Comparing.

int compare_dumpdir(const char* name, std::string_view archived) {
  struct stat st;
  dev_t dev = 0;
  if (walk_stat(name, &st, true) != 0) {
    if (errno == ENOENT)
      stat_warn(name);
    else
      stat_error(name);
  } else {
    dev = st.st_dev;
  }
  // Verifying right after a dump finds the directory already scanned by this
  // run: a second scan would take every subdirectory for one reached twice
  // and disturb what the snapshot is to record, so the dumpdir is checked
  // against the one the run wrote.
  directory* d = find_directory(name);
  if (!d || !(d->flags & DIRF_INIT)) d = scan_directory(name, dev, false);
  const char* scanned = directory_contents(d);
  if (!scanned) return -1;

  const char* s = scanned;
  bool differ = false;
  // The rename records that a dump appends come after every entry.
  auto at_end = [](const char* e) { return *e == '\0' || *e == 'R' || *e == 'T' || *e == 'X'; };
  walk_entries(archived, [&](char letter, std::string_view entry_name) {
    if (letter == 'R' || letter == 'T' || letter == 'X') {
      differ = !at_end(s);
      s = nullptr;
      return false;
    }
    if (at_end(s)) {
      differ = true;
      return false;
    }
    std::string_view other(s + 1);
    bool same;
    if (letter == 'D')
      same = *s == 'D' && other == entry_name;
    else if (letter == 'Y' || letter == 'N')
      same = (*s == 'Y' || *s == 'N') && other == entry_name;
    else
      same = false;  // a letter no dump writes
    if (!same) {
      differ = true;
      return false;
    }
    s += strlen(s) + 1;
    return true;
  });
  if (!differ && s && !at_end(s)) differ = true;
  return differ ? 1 : 0;
}
