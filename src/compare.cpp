// Compare and verify: each member against the file of the same name.
#include "compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "archive_device.h"
#include "buffer.h"
#include "common.h"
#include "dirwalk.h"
#include "dumpdir.h"
#include "format.h"
#include "header_block.h"
#include "header_fields.h"
#include "incremen.h"
#include "kuv/quotearg.h"
#include "kuv/sysio.h"
#include "list.h"
#include "listing.h"
#include "member.h"
#include "member_data.h"
#include "misc.h"
#include "paxerror.h"
#include "paxnames.h"
#include "sparse.h"
#include "tapeio.h"
#include "volume_names.h"
#include "xattrs.h"

// The page-aligned buffer that file data is read into; it lives for the run.
static std::unique_ptr<char[]> diff_buffer_raw;
static char* diff_buffer = nullptr;
static size_t diff_buffer_size = 0;
// The disk file whose data is being compared (valid during one member).
static int diff_handle = -1;

// Gives the data of one piece of a member; false stops the comparison (the
// rest of the data is then only consumed).
using processor = bool (*)(const member& m, size_t count, const char* data);

void diff_init() {
  // A piece of member data may span several records.
  size_t size = largest_data_piece();
  if (diff_buffer && diff_buffer_size >= size) return;
  diff_buffer = page_aligned_alloc(&diff_buffer_raw, size);
  diff_buffer_size = size;
  // Directory scans compare with the state the snapshot remembers; the
  // snapshot itself is not rewritten by a comparison.  Verifying a dump
  // already holds this run's state, and the snapshot is still to be written.
  if (listed_incremental_option && subcommand_option == DIFF_SUBCOMMAND) read_directory_file();
}

// Differences reported so far, so that verifying can tell whether it found any.
static unsigned long difference_count = 0;

void report_difference(const pelk_stat_info* st, const char* fmt, ...) {
  difference_count++;
  if (fmt) {
    fprintf(stdlis, "%s: ", quotearg_colon(st->name.c_str()));
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdlis, fmt, ap);
    va_end(ap);
    fputc('\n', stdlis);
    fflush(stdlis);
  }
  set_exit_status(1);
}

static void report_xattrs_difference(const pelk_stat_info* st, const char* what) {
  report_difference(st, "%s", what);
}

static bool process_noop(const member&, size_t, const char*) { return true; }

static bool process_rawdata(const member& m, size_t count, const char* data) {
  size_t got = full_read(diff_handle, diff_buffer, count);
  if (got != count) {
    if (errno != 0) {
      read_error(m.info.name.c_str());
      report_difference(&m.info, nullptr);
    } else {
      report_difference(&m.info, count == 1 ? "Could only read %lu of %lu byte" : "Could only read %lu of %lu bytes",
                        static_cast<unsigned long>(got), static_cast<unsigned long>(count));
    }
    return false;
  }
  if (memcmp(data, diff_buffer, count) != 0) {
    report_difference(&m.info, "Contents differ");
    return false;
  }
  return true;
}

// Feeds the member's data, block by block, to proc; once proc has answered
// false the rest is only consumed.
static void read_and_process(member& m, processor proc) {
  off_t size = m.info.st.st_size;
  mv_begin(&m.info);
  data_walk w = read_member_data(size, [proc, &m](char* data, size_t count) { return proc(m, count, data); });
  if (!w.eof && w.passed < size)
    w = read_member_data(size - w.passed, [&m](char* data, size_t count) { return process_noop(m, count, data); });
  if (w.eof) paxerror(0, "Unexpected EOF in archive");
  mv_end();
  m.info.data_consumed = true;
}

// Consumes whatever of the member's data is left (at most once).
static void skip_data(member& m) {
  if (m.info.data_consumed) return;
  skip_member(m);
  m.info.data_consumed = true;
}

// Examines the disk file; a missing file is a difference, any other failure
// an error as well.
static bool get_stat_data(const member& m, const char* name, struct stat* st) {
  if (deref_stat(dereference_option, name, st) == 0) return true;
  if (errno == ENOENT)
    stat_warn(name);
  else
    stat_error(name);
  report_difference(&m.info, nullptr);
  return false;
}

static bool mode_differs(const member& m, const struct stat& st) {
  return (st.st_mode & 07777) != (m.info.st.st_mode & 07777);
}

// Nanoseconds count only when the member's format keeps them; the format
// option of the run says nothing about an archive that is read.
static bool mtime_differs(const member& m, const struct stat& st) {
  struct timespec disk = st.st_mtim, member = m.info.mtime;
  if (!format_row_of(m.format).subsecond_times) disk.tv_nsec = member.tv_nsec = 0;
  return disk.tv_sec != member.tv_sec || disk.tv_nsec != member.tv_nsec;
}

static void diff_dir(const member& m) {
  struct stat st;
  if (!get_stat_data(m, m.info.name.c_str(), &st)) return;
  if (!S_ISDIR(st.st_mode))
    report_difference(&m.info, "File type differs");
  else if (mode_differs(m, st))
    report_difference(&m.info, "Mode differs");
}

static int open_for_compare(const char* name) { return open_input_file(name, O_RDONLY); }

// Examines the disk file, which must be a regular one; otherwise the member's
// data is skipped and false returned.
static bool examine_regular(member& m, const char* name, struct stat* st) {
  if (!get_stat_data(m, name, st)) {
    skip_data(m);
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    report_difference(&m.info, "File type differs");
    skip_data(m);
    return false;
  }
  return true;
}

static void diff_file(member& m, char typeflag) {
  const char* name = m.info.name.c_str();
  struct stat st;
  if (!examine_regular(m, name, &st)) return;
  if (mode_differs(m, st)) report_difference(&m.info, "Mode differs");
  if (st.st_uid != m.info.st.st_uid) report_difference(&m.info, "Uid differs");
  if (st.st_gid != m.info.st.st_gid) report_difference(&m.info, "Gid differs");
  if (mtime_differs(m, st)) report_difference(&m.info, "Mod time differs");
  if (typeflag != KUVTYPE_SPARSE && st.st_size != m.info.st.st_size) {
    report_difference(&m.info, "Size differs");
    skip_data(m);
    return;
  }
  diff_handle = open_for_compare(name);
  if (diff_handle < 0) {
    open_error(name);
    skip_data(m);
    report_difference(&m.info, nullptr);
    return;
  }
  if (m.info.sparse)
    sparse_diff_file(diff_handle, m, report_difference);
  else
    read_and_process(m, process_rawdata);
  if (atime_preserve_option == replace_atime_preserve) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (set_file_atime(diff_handle, name, times) != 0) utime_error(name);
  }
  // Closed once its attributes are compared too, so that they are the
  // attributes of the file whose data was compared.
}

static void diff_link(const member& m) {
  struct stat file_st, link_st;
  const char* name = m.info.name.c_str();
  const char* target = m.info.link_target.c_str();
  if (!get_stat_data(m, name, &file_st)) return;
  if (!get_stat_data(m, target, &link_st)) return;
  if (file_st.st_dev != link_st.st_dev || file_st.st_ino != link_st.st_ino)
    report_difference(&m.info, "Not linked to %s", quote_n(1, target));
}

static void diff_symlink(const member& m) {
  const char* name = m.info.name.c_str();
  const std::string& target = m.info.link_target;
  // One byte more than the archived target, so a longer one shows.
  std::string buf(target.size() + 1, '\0');
  ssize_t got = walk_readlink(name, buf.data(), buf.size());
  if (got < 0) {
    if (errno == ENOENT)
      readlink_warn(name);
    else
      readlink_error(name);
    report_difference(&m.info, nullptr);
    return;
  }
  if (static_cast<size_t>(got) != target.size() || memcmp(buf.data(), target.data(), target.size()) != 0)
    report_difference(&m.info, "Symlink differs");
}

static void diff_special(const member& m, char typeflag) {
  struct stat st;
  if (!get_stat_data(m, m.info.name.c_str(), &st)) return;
  bool type_ok = typeflag == CHRTYPE ? S_ISCHR(st.st_mode)
               : typeflag == BLKTYPE ? S_ISBLK(st.st_mode)
                                     : S_ISFIFO(st.st_mode);
  if (!type_ok) {
    report_difference(&m.info, "File type differs");
    return;
  }
  if ((typeflag == CHRTYPE || typeflag == BLKTYPE) && st.st_rdev != m.info.st.st_rdev) {
    report_difference(&m.info, "Device number differs");
    return;
  }
  if (mode_differs(m, st)) report_difference(&m.info, "Mode differs");
}

// A directory member that carries the list of its entries (already loaded):
// the directory is scanned as a dump would and the two lists compared.
static void diff_dumpdir(member& m) {
  int r = compare_dumpdir(m.info.name.c_str(), *m.info.dumpdir);
  if (r < 0 && !m.info.data_consumed)
    read_and_process(m, process_noop);
  else if (r > 0)
    report_difference(&m.info, "Contents differ");
}

// A member continued from the previous volume: its data is the tail of the
// file, starting at the offset the header records.
static void diff_multivol(member& m) {
  if (m.info.trailing_slash) {
    diff_dir(m);
    return;
  }
  const char* name = m.info.name.c_str();
  struct stat st;
  if (!examine_regular(m, name, &st)) return;
  off_t offset = off_from_header(m.header->oldkuv.offset, sizeof m.header->oldkuv.offset);
  // The offset comes from the archive: a sum beyond the largest file size
  // cannot be the file's size.
  off_t expected_size;
  if (offset < 0 || __builtin_add_overflow(m.info.st.st_size, offset, &expected_size) ||
      st.st_size != expected_size) {
    report_difference(&m.info, "Size differs");
    skip_data(m);
    return;
  }
  diff_handle = open_for_compare(name);
  if (diff_handle < 0) {
    open_error(name);
    report_difference(&m.info, nullptr);
    skip_data(m);
    return;
  }
  if (lseek(diff_handle, offset, SEEK_SET) != offset) {
    seek_error_details(name, static_cast<uintmax_t>(offset));
    report_difference(&m.info, nullptr);
    skip_data(m);
  } else {
    read_and_process(m, process_rawdata);
  }
  if (close(diff_handle) != 0) close_error(name);
  diff_handle = -1;
}

void diff_archive(member& m) {
  off_t block_ordinal = pass_member_header(m);
  // A name that --strip-components leaves empty names no file, as in
  // extraction.
  if (m.info.name.empty()) {
    skip_member(m);
    return;
  }

  if (verbose_option) {
    if (now_verifying) fputs("Verify ", stdlis);
    print_header(m, block_ordinal);
  }

  char typeflag = m.header->header.typeflag;
  if (m.info.sparse && (typeflag == REGTYPE || typeflag == AREGTYPE)) typeflag = KUVTYPE_SPARSE;
  switch (typeflag) {
    default:
      paxerror(0, "%s: Unknown file type `%c', diffed as normal file",
               quotearg_colon(m.info.name.c_str()), typeflag);
      [[fallthrough]];
    case AREGTYPE:
    case REGTYPE:
    case CONTTYPE:
    case KUVTYPE_SPARSE:
      if (m.info.trailing_slash) {
        diff_dir(m);
        skip_data(m);
      } else {
        diff_file(m, typeflag);
      }
      break;
    case LNKTYPE:
      diff_link(m);
      break;
    case SYMTYPE:
      diff_symlink(m);
      break;
    case CHRTYPE:
    case BLKTYPE:
    case FIFOTYPE:
      diff_special(m, typeflag);
      break;
    case DIRTYPE:
    case KUVTYPE_DUMPDIR:
      if (is_dumpdir(m)) diff_dumpdir(m);
      diff_dir(m);
      break;
    case KUVTYPE_MULTIVOL:
      diff_multivol(m);
      break;
    case KUVTYPE_VOLHDR:
      break;
  }
  if (typeflag != LNKTYPE && typeflag != KUVTYPE_MULTIVOL && typeflag != KUVTYPE_VOLHDR)
    xattrs_diff(&m.info, diff_handle, report_xattrs_difference);
  if (diff_handle >= 0) {
    if (close(diff_handle) != 0) close_error(m.info.name.c_str());
    diff_handle = -1;
  }
  // Whatever data a comparison left (links and specials carry none as a
  // rule) is consumed so the next header is found.
  skip_data(m);
}

// Goes back to the start of the archive; false (after a warning) when it
// cannot.
static bool rewind_archive() {
  if (archive_tape_operation(TAPE_SPACE_BACKWARD_FILES, 1) == 0) return true;
  if (errno == EIO && archive_tape_operation(TAPE_SPACE_BACKWARD_FILES, 1) == 0) return true;
  if (archive_lseek(0, SEEK_SET) != 0) {
    seek_warn(current_archive_name());
    return false;
  }
  return true;
}

static void read_verify_header(member& m, header_status* status) {
  *status = read_member(m, read_header_auto, member_decoding::owners);
}

// Puts what was written on stable storage before it is read back.  A
// descriptor that cannot be synchronised (a pipe, a tape, the null device)
// has nothing to put there.
static bool sync_archive() {
  if (archive_sync() == 0) return true;
  if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return true;
  call_arg_error("fsync", current_archive_name());
  return false;
}

bool verify_volume() {
  if (removed_prefixes_p()) {
    paxwarn(0, "Archive contains file names with leading prefixes removed.");
    paxwarn(0, "Verification may fail to locate original files.");
  }
  diff_init();
  bool verified = sync_archive();
  if (!rewind_archive()) return false;
  const unsigned long differences_before = difference_count;

  now_verifying = true;
  begin_verify();
  in_member_directories directories;

  member m;
  header_status status = HEADER_STILL_UNREAD;
  bool reread = true;
  for (;;) {
    if (reread) read_verify_header(m, &status);
    reread = true;
    if (status == HEADER_FAILURE) {
      int counter = 0;
      do {
        counter++;
        set_next_block_after(m.header);
        read_verify_header(m, &status);
      } while (status == HEADER_FAILURE);
      paxerror(0, counter == 1 ? "VERIFY FAILURE: %d invalid header detected"
                               : "VERIFY FAILURE: %d invalid headers detected",
               counter);
      verified = false;
      reread = false;
      continue;
    }
    if (status == HEADER_END_OF_FILE || status == HEADER_STILL_UNREAD) break;
    if (status == HEADER_ZERO_BLOCK) {
      set_next_block_after(m.header);
      if (ignore_zeros_option) continue;
      off_t after = current_block_ordinal();
      read_verify_header(m, &status);
      if (status == HEADER_ZERO_BLOCK) break;
      warnopt(WARN_ALONE_ZERO_BLOCK, 0, "A lone zero block at %s",
              std::to_string(static_cast<intmax_t>(after)).c_str());
      reread = false;
      continue;
    }
    directories.enter(m.header_ordinal);
    diff_archive(m);
  }

  end_verify();
  now_verifying = false;
  return verified && difference_count == differences_before;
}
