// Creating archives: the walk over the names and directory trees, hard
// links, exclusion tags, the data of regular files and directories, and the
// removals of --remove-files.
#include "create.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer.h"
#include "common.h"
#include "confirm.h"
#include "dirwalk.h"
#include "format.h"
#include "header_block.h"
#include "header_writer.h"
#include "incremen.h"
#include "kuv/freshstack.h"
#include "kuv/quotearg.h"
#include "kuv/sysio.h"
#include "member.h"
#include "member_data.h"
#include "misc.h"
#include "removal.h"
#include "names.h"
#include "paxerror.h"
#include "paxnames.h"
#include "sparse.h"
#include "system.h"
#include "transform.h"
#include "volume.h"
#include "xattrs.h"

// ---------------------------------------------------------------------------
// Small predicates and reports.

static bool timespec_equal(struct timespec a, struct timespec b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Fewer 512-byte blocks are allocated than the size needs.
static bool sparse_file_p(const pelk_stat_info* st) {
  return st->st.st_blocks < (st->st.st_size + BLOCKSIZE - 1) / BLOCKSIZE;
}

bool file_dumpable_p(const pelk_stat_info* st) {
  if (dev_null_output_p()) return totals_option && sparse_option && sparse_file_p(st);
  return !(st->stored_size == 0 && (st->st.st_mode & 0444) == 0444);
}

void ensure_slash(std::string* name) {
  size_t n = name->size();
  while (n > 0 && (*name)[n - 1] == '/') n--;
  name->resize(n);
  *name += '/';
}

void unknown_file_error(const char* name) {
  warnopt(WARN_FILE_IGNORED, 0, "%s: Unknown file type; file ignored", quotearg_colon(name));
  if (!ignore_failed_read_option) set_exit_status(2);
}

void exclusion_tag_warning(const char* dirname, const char* tagname, const char* message) {
  if (verbose_option)
    warnopt(WARN_CACHEDIR, 0, "%s: contains a cache directory tag %s; %s", quotearg_colon(dirname),
            quote_n(1, tagname), message);
}

// ---------------------------------------------------------------------------
// Exclusion tags.

static const char cachedir_signature[] = "Signature: 8a477f597d28d172789f06886806bc55";
static constexpr size_t cachedir_signature_size = sizeof cachedir_signature - 1;

bool cachedir_file_p(const char* name) {
  // Non-blocking, so that a FIFO under the tag's name cannot stall the walk.
  unique_fd fd(walk_open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  char buf[cachedir_signature_size];
  size_t n = full_read(fd.get(), buf, sizeof buf);
  return n == sizeof buf && memcmp(buf, cachedir_signature, sizeof buf) == 0;
}

// The tag path being tested; kept so that its memory is reused.
static std::string tag_path;

const exclusion_tag* check_exclusion_tags(const char* dirname) {
  // The most recently given tag is tried first.
  for (auto it = exclusion_tags.rbegin(); it != exclusion_tags.rend(); ++it) {
    tag_path = dirname;
    if (tag_path.empty() || tag_path.back() != '/') tag_path += '/';
    tag_path += it->name;
    struct stat st;
    if (walk_stat(tag_path.c_str(), &st, false) != 0) continue;
    if (it->cachedir_test && !cachedir_file_p(tag_path.c_str())) continue;
    return &*it;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Hard links.

namespace {

struct link_key {
  dev_t dev;
  ino_t ino;
  bool operator==(const link_key&) const = default;
};

struct link_key_hash {
  size_t operator()(const link_key& k) const {
    return static_cast<size_t>(static_cast<uintmax_t>(k.ino) ^ static_cast<uintmax_t>(k.dev));
  }
};

struct link_entry {
  nlink_t nlink;     // links still expected
  std::string name;  // what later links point to
};

}  // namespace

// Files with further links that have been archived, for the whole run.
static std::unordered_map<link_key, link_entry, link_key_hash> link_table;

bool dump_hard_link(member& m) {
  pelk_stat_info* st = &m.info;
  // With --remove-files the earlier names may be gone already, so a single
  // remaining link can still be one of a file archived before.
  if (link_table.empty() || (st->st.st_nlink <= 1 && !remove_files_option)) return false;
  auto it = link_table.find(link_key{st->st.st_dev, st->st.st_ino});
  if (it == link_table.end()) return false;

  st->link_target = safer_name_suffix(it->second.name.c_str(), true, absolute_names_option);
  if (it->second.nlink > 0) it->second.nlink--;
  off_t block_ordinal = current_block_ordinal();
  st->st.st_size = 0;
  m.typeflag = LNKTYPE;
  switch (write_member_header(m, block_ordinal)) {
    case header_write_status::written: break;
    // A target that cannot be stored leaves the file out.
    case header_write_status::link_refused: return true;
    // The file is archived as one without earlier links, whose header then
    // fails the same way.
    case header_write_status::refused: return false;
  }
  if (remove_files_option) queue_deferred_unlink(st->stored_name.c_str(), false);
  return true;
}

void file_count_links(pelk_stat_info* st) {
  if (hard_dereference_option || st->st.st_nlink <= 1) return;
  std::string name = st->stored_name;
  transform_name(name, XFORM_LINK);
  auto [it, inserted] =
      link_table.try_emplace(link_key{st->st.st_dev, st->st.st_ino}, link_entry{st->st.st_nlink, std::move(name)});
  // This name is one of the links.
  if (it->second.nlink > 0) it->second.nlink--;
}

void check_links() {
  for (const auto& [key, entry] : link_table)
    if (entry.nlink != 0) paxwarn(0, "Missing links to %s.", quote(entry.name.c_str()));
}

// ---------------------------------------------------------------------------
// Regular files.

dump_status dump_regular_file(int fd, member& m) {
  pelk_stat_info* st = &m.info;
  const char* name = st->stored_name.c_str();
  off_t size_left = st->stored_size;
  m.typeflag = 0;
  if (write_member_header(m, current_block_ordinal()) != header_write_status::written) return dump_status_fail;
  mv_begin(st);

  // The data goes straight into the record; a short count means the file
  // ended early (errno 0) or could not be read further.  What could not be
  // read is stored as zeros, so the member keeps the size its header gives.
  bool read_failed = false;
  data_walk w = write_member_data(size_left, [&](char* data, size_t bufsize) -> size_t {
    if (fd < 0) return bufsize;
    size_t count = full_read(fd, data, bufsize);
    if (count < bufsize && errno != 0) {
      read_diag_details(name, st->stored_size - size_left, bufsize);
      read_failed = true;
      return 0;
    }
    size_left -= static_cast<off_t>(count);
    return count;
  });
  if (w.handled == st->stored_size) return dump_status_ok;
  if (!read_failed) {
    std::string left = std::to_string(static_cast<intmax_t>(size_left));
    warnopt(WARN_FILE_SHRANK, 0,
            size_left == 1 ? "%s: File shrank by %s byte; padding with zeros"
                           : "%s: File shrank by %s bytes; padding with zeros",
            quotearg_colon(name), left.c_str());
    if (!ignore_failed_read_option) set_exit_status(1);
  }
  pad_archive(st->stored_size - w.passed);
  return dump_status_short;
}

// ---------------------------------------------------------------------------
// Directories.

namespace {
struct walk_key {
  dev_t dev;
  ino_t ino;
  bool operator==(const walk_key&) const = default;
};
}  // namespace

// The directories whose contents are being walked, outermost first.
static std::vector<walk_key> walk_stack;

// Each directory level of the walk takes a few frames of the stack, and a
// tree may be nested deeper than any stack holds: every so many levels the
// walk goes on on a fresh stack.  A level takes a few KiB (more in a
// sanitizer build), so each stack has ample room for its levels.
constexpr size_t levels_per_stack = 256;
constexpr size_t bytes_per_stack = 16 << 20;

template <typename Walk> static void dump_children(Walk&& walk) {
  if (walk_stack.size() % levels_per_stack != 0) {
    walk();
    return;
  }
  if (!call_on_fresh_stack(walk, bytes_per_stack)) xalloc_die();
}

// The directory member of an incremental dump with its dumpdir: where the
// format keeps dumpdirs, in the extended header or as the member's data.
// False when the member was refused.
static bool write_dumpdir_member(member& m, off_t block_ordinal, const char* contents) {
  pelk_stat_info* st = &m.info;
  m.dumpdir = contents;
  const bool as_data = writing_format().dumpdir == dumpdir_store::dumpdir_member;
  if (as_data) {
    st->st.st_size = static_cast<off_t>(dumpdir_size(contents));
    st->stored_size = st->st.st_size;
  }
  if (write_member_header(m, block_ordinal) != header_write_status::written) return false;
  if (!as_data) return true;
  mv_begin(st);
  mv_total_size(st->st.st_size);
  size_t done = 0;
  write_member_data(st->st.st_size, [&](char* data, size_t count) {
    memcpy(data, contents + done, count);
    done += count;
    return count;
  });
  mv_end();
  return true;
}

bool dump_dir(int fd, member& m, bool top_level, dev_t parent_device) {
  std::optional<std::string> entries = savedir_fd(fd);
  if (!entries) {
    savedir_diag(m.info.stored_name.c_str());
    return false;
  }
  return dump_dir_with_entries(entries->c_str(), m, top_level, parent_device);
}

bool dump_dir_with_entries(const char* entries, member& m, bool top_level, dev_t parent_device) {
  pelk_stat_info* st = &m.info;
  const dev_t our_device = st->st.st_dev;
  off_t block_ordinal = current_block_ordinal();
  st->st.st_size = 0;
  m.typeflag =
      incremental_option && writing_format().dumpdir == dumpdir_store::dumpdir_member ? KUVTYPE_DUMPDIR : DIRTYPE;
  // An incremental dump stores the directory's entries with it; the
  // entries themselves are archived from the dumpdir later.  A directory
  // whose member was refused is not archived, so --remove-files must leave
  // it (and everything in it) alone.
  if (incremental_option) {
    if (const directory* dir = current_dump_directory())
      return write_dumpdir_member(m, block_ordinal, safe_directory_contents(dir));
  }
  if (write_member_header(m, block_ordinal) != header_write_status::written) return false;

  if (!recursion_option) return true;

  if (one_file_system_option && !top_level && parent_device != our_device) {
    if (verbose_option)
      warnopt(WARN_XDEV, 0, "%s: file is on a different filesystem; not dumped",
              quotearg_colon(st->stored_name.c_str()));
    return true;
  }

  // Following links (-h), a link to a directory being walked would make the
  // walk endless; what is below it is archived under the outer name already.
  const walk_key self{our_device, st->st.st_ino};
  if (std::find(walk_stack.begin(), walk_stack.end(), self) != walk_stack.end()) {
    paxwarn(0, "%s: directory loop; contents not dumped", quotearg_colon(st->stored_name.c_str()));
    return true;
  }
  walk_stack.push_back(self);
  struct walk_pop {
    ~walk_pop() { walk_stack.pop_back(); }
  } pop_on_return;

  // The member record is done with: the child names grow from its name, and
  // its other texts go, so that each level of a deep tree keeps one name.
  std::string child = std::move(st->stored_name);
  std::string().swap(st->stored_name);
  std::string().swap(st->name);
  const size_t base = child.size();
  const exclusion_tag* tag = check_exclusion_tags(child.c_str());
  if (!tag) {
    dump_children([&] {
      for (const char* entry = entries; *entry; entry += strlen(entry) + 1) {
        child.resize(base);
        child += entry;
        if (!excluded_name(child.c_str())) dump_file(child.c_str(), false, our_device);
      }
    });
    return true;
  }
  switch (tag->kind) {
    case exclusion_tag_contents:
      exclusion_tag_warning(child.c_str(), tag->name.c_str(), "contents not dumped");
      child += tag->name;
      dump_file(child.c_str(), false, our_device);
      break;
    case exclusion_tag_under:
      exclusion_tag_warning(child.c_str(), tag->name.c_str(), "contents not dumped");
      break;
    case exclusion_tag_all:
      // The directory was not dumped at all.
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// One file.

// Opens a file whose contents are to be read.  Non-blocking, so that a FIFO
// put in the file's place since it was examined cannot stall the run, and
// without following a symbolic link put there, unless links are followed
// anyway.
static int open_for_dump(const char* name, bool is_dir) {
  int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  if (is_dir) flags |= O_DIRECTORY;
  if (!dereference_option) flags |= O_NOFOLLOW;
  return open_input_file(name, flags);
}

// A regular file or a directory, examined already into st.
// Whether a file's status, as the incremental scan took it, still holds
// for the file now open: what decides its header and the "changed" check.
static bool same_status_p(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         timespec_equal(a.st_mtim, b.st_mtim) && timespec_equal(a.st_ctim, b.st_ctim);
}

// False when the file was examined by the scan (from_scan) and has changed
// since: nothing is written, and the caller examines it again afresh, so
// that only a change while it is read counts as one.
static bool dump_contents(member& m, const char* p, bool top_level, dev_t parent_device,
                          const struct timespec restore_times[2], struct timespec original_ctime,
                          off_t original_size, bool from_scan) {
  pelk_stat_info* st = &m.info;
  const bool is_dir = S_ISDIR(st->st.st_mode);
  int fd = -1;
  if (is_dir || file_dumpable_p(st)) {
    fd = open_for_dump(p, is_dir);
    if (fd < 0) {
      file_removed_diag(p, top_level, open_diag);
      return true;
    }
  }
  if (from_scan && !is_dir) {
    // A file not opened (an empty one) is examined again by name.
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0 || !same_status_p(now, st->st)) {
      if (fd >= 0) safe_close(fd);
      return false;
    }
  }
  xattrs_collect(st, fd, p);

  bool ok;
  if (is_dir) {
    ensure_slash(&st->stored_name);
    ensure_slash(&st->name);
    const exclusion_tag* tag = check_exclusion_tags(st->stored_name.c_str());
    if (tag && tag->kind == exclusion_tag_all) {
      exclusion_tag_warning(st->stored_name.c_str(), tag->name.c_str(), "directory not dumped");
      safe_close(fd);
      return true;
    }
    if (incremental_option && current_dump_directory()) {
      // The scan has read the entries already; they go from its dumpdir.
      ok = dump_dir_with_entries("", m, top_level, parent_device);
    } else {
      ok = dump_dir(fd, m, top_level, parent_device);
      fd = -1;  // dump_dir has closed it
    }
  } else {
    dump_status status = dump_status_not_implemented;
    if (fd >= 0 && sparse_option && sparse_file_p(st)) status = sparse_dump_file(fd, m);
    if (status == dump_status_not_implemented) status = dump_regular_file(fd, m);
    if (status == dump_status_ok || status == dump_status_short) {
      mv_end();
      file_count_links(st);
    }
    ok = status == dump_status_ok;
  }

  struct stat final_st;
  if (ok) {
    if (is_dir && fd < 0 && atime_preserve_option == replace_atime_preserve)
      fd = walk_open(p, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_DIRECTORY);
    if ((fd >= 0 ? fstat(fd, &final_st) : deref_stat(dereference_option, p, &final_st)) != 0) {
      file_removed_diag(p, top_level, stat_diag);
      ok = false;
    }
  }

  if (ok) {
    // Removing a directory's entries (--remove-files) changes it; that is
    // not a change of what was archived.
    bool ctime_changed = !timespec_equal(final_st.st_ctim, original_ctime) && !(is_dir && remove_files_option);
    if (ctime_changed || original_size < final_st.st_size) {
      warnopt(WARN_FILE_CHANGED, 0, "%s: file changed as we read it", quotearg_colon(p));
      set_exit_status(1);
      // The member holds the file as it was: what changed is not in the
      // archive, so the file is kept.
      ok = false;
    } else if (atime_preserve_option == replace_atime_preserve && set_file_atime(fd, p, restore_times) != 0) {
      utime_error(p);
    }
  }

  if (fd >= 0 && safe_close(fd) != 0) {
    close_diag(p);
    ok = false;
  }
  if (ok && remove_files_option) queue_deferred_unlink(p, is_dir);
  return true;
}

static void dump_symlink(member& m, const char* p, bool top_level) {
  pelk_stat_info* st = &m.info;
  // The size of a link is its target's length; a target longer than that
  // (the link was replaced meanwhile) is read whole all the same.
  std::string target;
  size_t size = st->st.st_size > 0 ? static_cast<size_t>(st->st.st_size) + 1 : 256;
  for (;;) {
    if (size >= target.max_size()) xalloc_die();
    target.resize(size);
    ssize_t n = walk_readlink(p, target.data(), size);
    if (n < 0) {
      file_removed_diag(p, top_level, readlink_diag);
      return;
    }
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    size *= 2;
  }

  st->link_target = std::move(target);
  transform_name(st->link_target, XFORM_SYMLINK);
  xattrs_collect(st, -1, p);
  // The member begins with its long-link record, as for hard links and as
  // the reader counts it.
  off_t block_ordinal = current_block_ordinal();
  st->st.st_size = 0;
  m.typeflag = SYMTYPE;
  if (write_member_header(m, block_ordinal) != header_write_status::written) return;
  if (remove_files_option) queue_deferred_unlink(p, false);
  file_count_links(st);
}

static void dump_special(member& m, const char* p) {
  pelk_stat_info* st = &m.info;
  char type;
  mode_t mode = st->st.st_mode;
  if (S_ISCHR(mode)) {
    type = CHRTYPE;
  } else if (S_ISBLK(mode)) {
    type = BLKTYPE;
  } else if (S_ISFIFO(mode)) {
    type = FIFOTYPE;
  } else if (S_ISSOCK(mode)) {
    warnopt(WARN_FILE_IGNORED, 0, "%s: socket ignored", quotearg_colon(p));
    return;
#ifdef S_ISDOOR
  } else if (S_ISDOOR(mode)) {
    warnopt(WARN_FILE_IGNORED, 0, "%s: door ignored", quotearg_colon(p));
    return;
#endif
  } else {
    unknown_file_error(p);
    return;
  }
  // A layout without device fields has no room for devices and FIFOs.
  if (!writing_format().devices) {
    unknown_file_error(p);
    return;
  }

  xattrs_collect(st, -1, p);
  st->st.st_size = 0;
  m.typeflag = type;
  if (write_member_header(m, current_block_ordinal()) != header_write_status::written) return;
  if (remove_files_option) queue_deferred_unlink(p, false);
}

static void examine_and_dump_confirmed(member& m, const char* p, bool top_level, dev_t parent_device,
                                       const struct stat* examined);

static void examine_and_dump_file(member& m, const char* p, bool top_level, dev_t parent_device,
                                  const struct stat* examined) {
  if (interactive_option && !confirm("add", p)) return;
  examine_and_dump_confirmed(m, p, top_level, parent_device, examined);
}

static void examine_and_dump_confirmed(member& m, const char* p, bool top_level, dev_t parent_device,
                                       const struct stat* examined) {
  pelk_stat_info* st = &m.info;
  st->stored_name = p;
  st->name = safer_name_suffix(p, false, absolute_names_option);
  transform_name(st->name, XFORM_REGFILE);

  // Below a directory being walked, the name must still lead into that
  // directory: one put in its place meanwhile is not walked.  (A scan that
  // examined the file reached it through its directory already.)
  if (examined) {
    st->st = *examined;
  } else if ((!top_level && !walk_stack.empty() &&
              !walk_parent_is(p, walk_stack.back().dev, walk_stack.back().ino)) ||
             deref_stat(dereference_option, p, &st->st) != 0) {
    file_removed_diag(p, top_level, stat_diag);
    return;
  }
  st->stored_size = st->st.st_size;
  st->atime = st->st.st_atim;
  st->mtime = st->st.st_mtim;
  st->ctime = st->st.st_ctim;
  const off_t original_size = st->st.st_size;
  const struct timespec restore_times[2] = {st->atime, st->mtime};
  const struct timespec original_ctime = st->ctime;
  const bool is_dir = S_ISDIR(st->st.st_mode);

  // Files the incremental walk found are judged by it, not by the date.
  if (!is_dir && threshold_date_p() && !(incremental_option && !is_individual_file(p)) &&
      pelk_timespec_cmp(st->mtime, threshold_date()) < 0 &&
      (!after_date_option || pelk_timespec_cmp(st->ctime, threshold_date()) < 0)) {
    if (!incremental_option && verbose_option)
      warnopt(WARN_FILE_UNCHANGED, 0, "%s: file is unchanged; not dumped", quotearg_colon(p));
    return;
  }

  if (sys_file_is_archive(&st->st)) {
    if (const char* shown = sys_archive_met_name(p, &st->st))
      warnopt(WARN_IGNORE_ARCHIVE, 0, "%s: file is the archive; not dumped", quotearg_colon(shown));
    return;
  }

  if (!is_dir && dump_hard_link(m)) return;

  if (is_dir || S_ISREG(st->st.st_mode)) {
    if (!dump_contents(m, p, top_level, parent_device, restore_times, original_ctime, original_size,
                       examined != nullptr))
      examine_and_dump_confirmed(m, p, top_level, parent_device, nullptr);
  }
  else if (S_ISLNK(st->st.st_mode))
    dump_symlink(m, p, top_level);
  else
    dump_special(m, p);
}

void dump_file(const char* p, bool top_level, dev_t parent_device, const struct stat* examined) {
  member m;
  examine_and_dump_file(m, p, top_level, parent_device, examined);
  if (listed_incremental_option) update_parent_directory(p);
}

// ---------------------------------------------------------------------------
// The create driver.

void create_archive() {
  open_archive(ACCESS_WRITE);
  buffer_write_global_xheader();

  if (incremental_option) {
    dump_incremental_names();
  } else {
    while (const char* p = name_next(true)) {
      if (excluded_name(p)) continue;
      chdir_mark(current_block_ordinal());
      // The name as typed is looked up as the system does; below it, a
      // symbolic link in a directory's place is not followed unless -h.
      walk_follow_limit(dereference_option ? SIZE_MAX : strlen(p));
      dump_file(p, true, 0);
      walk_follow_limit(SIZE_MAX);
    }
  }

  write_eot();
  // Files are removed, and the snapshot rewritten, only once the archive
  // holds the members for sure.
  if (close_archive()) {
    finish_deferred_unlinks();
    if (listed_incremental_option) write_directory_file();
  }
}
