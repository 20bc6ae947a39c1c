// Append, update and concatenate.
#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "buffer.h"
#include "common.h"
#include "confirm.h"
#include "create.h"
#include "format.h"
#include "header_writer.h"
#include "kuv/quotearg.h"
#include "kuv/sysio.h"
#include "member.h"
#include "member_data.h"
#include "paxerror.h"
#include "list.h"
#include "misc.h"
#include "removal.h"
#include "names.h"
#include "system.h"
#include "volume_names.h"
#include "xheader.h"

void append_file(const char* name) {
  unique_fd file(open(name, O_RDONLY));
  if (!file) {
    open_error(name);
    return;
  }
  int fd = file.get();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    stat_error(name);
  } else if (sys_file_is_archive(&st)) {
    // Copying the archive into itself would read back what it is writing.
    warnopt(WARN_IGNORE_ARCHIVE, 0, "%s: file is the archive; not dumped", quotearg_colon(name));
  } else {
    off_t bytes_left = st.st_size;
    write_member_data(st.st_size, [&](char* data, size_t bufsize) {
      size_t got = full_read(fd, data, bufsize);
      if (got < bufsize && errno != 0)
        read_fatal_details(name, static_cast<uintmax_t>(st.st_size - bytes_left), bufsize);
      if (got < bufsize) {
        // The file ended before the size it had when we began.
        off_t short_by = bytes_left - static_cast<off_t>(got);
        std::string left = std::to_string(static_cast<intmax_t>(short_by));
        paxfatal(0, short_by == 1 ? "%s: File shrank by %s byte" : "%s: File shrank by %s bytes",
                 quotearg_colon(name), left.c_str());
      }
      bytes_left -= static_cast<off_t>(got);
      return bufsize;
    });
  }
  if (file.close() != 0) close_error(name);
}

// The number of slashes between the parts of a name, leading and trailing
// ones aside (a member's name has lost its leading slashes).
static size_t name_depth(const std::string& name) {
  size_t first = name.find_first_not_of('/');
  size_t last = name.find_last_not_of('/');
  if (first == std::string::npos) return 0;
  return static_cast<size_t>(std::count(name.begin() + static_cast<ptrdiff_t>(first),
                                        name.begin() + static_cast<ptrdiff_t>(last) + 1, '/'));
}

// Decides whether the file that archive member m names still has to be
// added: drops its node when the file is not newer, and replaces a named
// directory by its entries.
static void update_check_member(const member& m) {
  name_node* node = name_scan(m.info.name.c_str());
  if (!node) return;
  // A member inside a named directory says nothing about the directory's
  // other files: only a node that names the member itself is decided here
  // (a directory's node is replaced by its entries when its own member is
  // seen).
  if (name_depth(m.info.name) > name_depth(node->pattern)) return;
  chdir_do(node->dir_index);
  struct stat s;
  if (deref_stat(dereference_option, m.info.name.c_str(), &s) != 0) return;
  if (S_ISDIR(s.st_mode)) {
    std::optional<std::string> entries = savedir(node->pattern.c_str());
    if (!entries) {
      savedir_error(node->pattern.c_str());
      return;
    }
    // The entries live in the directory the name was given in (after its
    // -C changes), so they keep its directory index.
    namebuf nbuf = namebuf_create(node->pattern.c_str());
    for (const char* p = entries->c_str(); *p; p += strlen(p) + 1)
      addname(namebuf_name(&nbuf, p), node->dir_index, false, nullptr);
    namebuf_free(&nbuf);
    remname(node);
  } else if (pelk_timespec_cmp(s.st_mtim, m.info.mtime) <= 0) {
    remname(node);
  }
}

void report_bad_header(header_status previous) {
  switch (previous) {
    case HEADER_STILL_UNREAD:
      paxwarn(0, "This does not look like a pelk archive");
      [[fallthrough]];
    case HEADER_SUCCESS:
    case HEADER_SUCCESS_EXTENDED:
    case HEADER_ZERO_BLOCK:
      paxerror(0, "Skipping to next header");
      break;
    default:
      // Still inside a run of bad blocks: said once already.
      break;
  }
}

// Puts the archive where writing is to begin.  An archive that cannot seek
// (or a device that ignores seeks) is left to the step back before writing,
// which warns about it; a seek that fails otherwise would leave the new
// members in the wrong place, over old ones.
void update_archive() {
  header_status previous_status = HEADER_STILL_UNREAD;
  bool found_end = false;
  bool end_blocks_found = false;
  // Under --ignore-zeros: the first block of the zero blocks read since the
  // last member (-1: none), where the new members go if nothing follows.
  off_t zero_run_start = -1;

  name_gather();
  open_archive(ACCESS_UPDATE);
  // Reading on past zero blocks needs a way back to them.
  bool past_zeros = ignore_zeros_option && archive_file_rereadable_p();

  member m;
  while (!found_end) {
    header_status status = read_member(m, read_header_auto, member_decoding::fields);
    switch (status) {
      case HEADER_STILL_UNREAD:
      case HEADER_SUCCESS_EXTENDED:
        paxfatal(0, "internal error: header reader returned %d", static_cast<int>(status));

      case HEADER_SUCCESS:
        zero_run_start = -1;
        // New members take the format of the last one, except that posix
        // named on the command line extends an ustar archive: posix is
        // ustar with extended headers.
        {
          const format_row& named = format_row_of(archive_format_option);
          const format_row& found = format_row_of(m.format);
          set_writing_format(named.may_extend && named.may_extend(found) ? named.format : found.format);
        }
        if (subcommand_option == UPDATE_SUBCOMMAND) update_check_member(m);
        skip_member(m);
        break;

      case HEADER_ZERO_BLOCK:
        if (past_zeros) {
          if (zero_run_start < 0) zero_run_start = current_block_ordinal();
          set_next_block_after(m.header);
          break;
        }
        reread_from_block(m.header);
        found_end = end_blocks_found = true;
        break;

      case HEADER_END_OF_FILE:
        if (zero_run_start >= 0) reread_from_ordinal(zero_run_start);
        found_end = true;
        break;

      case HEADER_FAILURE:
        zero_run_start = -1;
        set_next_block_after(m.header);
        report_bad_header(previous_status);
        break;
    }
    pelk_stat_destroy(&m.info);
    previous_status = status;
  }

  // New members written at the end blocks would go over whatever follows
  // them: another archive joined behind this one, say.
  if (end_blocks_found) {
    off_t stray = nonzero_after_next_block();
    if (stray >= 0) {
      paxerror(0, "%s: Data after the end-of-archive blocks at byte %s; nothing written "
               "(use -i to append after the last member)",
               quotearg_colon(current_archive_name()), std::to_string(static_cast<intmax_t>(stray)).c_str());
      close_archive();
      return;
    }
  }

  start_appending();

  // The global records of --pax-option go at the append point, in front of
  // the new members they are meant for; written any earlier, they would
  // land over the members already in the archive.
  if (writing_format().extended_header) {
    xheader global;
    xheader_write_global(&global);
  } else if (xheader_global_records_p()) {
    paxwarn(0, "%s: Global records need a POSIX archive; not written", quotearg_colon(current_archive_name()));
  }

  while (name_node* node = name_from_list()) {
    const char* name = node->pattern.c_str();
    if (excluded_name(name)) continue;
    if (interactive_option && !confirm("add", name)) continue;
    if (subcommand_option == CAT_SUBCOMMAND) {
      append_file(name);
    } else {
      chdir_mark(current_block_ordinal());
      dump_file(name, true, 0);
    }
  }

  write_eot();
  // --remove-files: the files whose members are now safely in the archive.
  if (close_archive()) finish_deferred_unlinks();
  names_notfound();
}
