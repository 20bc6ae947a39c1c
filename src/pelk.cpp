// The driver: start-up, the selected subcommand, the member loop of the
// reading subcommands, and the end of the run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "buffer.h"
#include "common.h"
#include "compare.h"
#include "header_block.h"
#include "header_fields.h"
#include "member.h"
#include "progress.h"
#include "create.h"
#include "delete.h"
#include "extract.h"
#include "format.h"
#include "incremen.h"
#include "kuv/progname.h"
#include "kuv/quotearg.h"
#include "list.h"
#include "misc.h"
#include "listing.h"
#include "names.h"
#include "options.h"
#include "paxerror.h"
#include "system.h"
#include "update.h"
#include "volume.h"
#include "volume_names.h"



// ---------------------------------------------------------------------------
// The member loop.

// The data ended where an archive cannot end: with no end-of-archive block,
// or inside a block.  A cut-off backup must not look complete.
static void report_cut_archive() {
  size_t partial = partial_block_bytes();
  std::string end = std::to_string(static_cast<intmax_t>(current_block_ordinal()) * BLOCKSIZE +
                                   static_cast<intmax_t>(partial));
  paxerror(0,
           partial ? "%s: Archive ends at byte %s inside a block; it seems truncated"
                   : "%s: Archive ends at byte %s with no end-of-archive block; it seems truncated",
           quotearg_colon(current_archive_name()), end.c_str());
}

// The name selection of the member loop: a member is wanted when its name
// is selected and not excluded and, under --newer-mtime, it is new enough;
// volume labels and continuations always go to the operation.  Told the
// loop by member_wanted.
static bool member_wanted;

static bool choose_member(member& m) {
  const char* name = m.info.name.c_str();
  bool selected = name_match(name);
  if (selected && threshold_date_p()) {
    // The threshold compares the time as the header gives it.
    struct timespec mtime = {time_from_header(m.header->header.mtime, sizeof m.header->header.mtime), 0};
    selected = pelk_timespec_cmp(mtime, threshold_date()) >= 0;
  }
  if (selected && excluded_name(name)) selected = false;
  char type = m.header->header.typeflag;
  member_wanted = selected || type == KUVTYPE_VOLHDR || type == KUVTYPE_MULTIVOL;
  if (!member_wanted && type == DIRTYPE && show_omitted_dirs_option)
    paxwarn(0, "%s: Omitting", quotearg_colon(name));
  return member_wanted;
}

void read_and(void (*do_something)(member&), member_decoding decoding) {
  header_status status = HEADER_STILL_UNREAD;
  header_status prev_status;
  // The last block read was a zero block (passed over under --ignore-zeros).
  bool after_zero_block = false;
  // One record for every member, so its texts keep their room.
  member m;

  base64_init();
  name_gather();
  open_archive(ACCESS_READ);
  do {
    prev_status = status;
    // Where this read begins: a bad header is reported at the first of the
    // long-name records that came before it, which the reader does not keep
    // once the header fails.
    off_t first_block = current_block_ordinal();
    // A member's data that met the end of the archive has said so already.
    bool ended_in_data = archive_hit_eof_p();
    status = read_member(m, read_header_auto, decoding, choose_member);
    switch (status) {
      case HEADER_STILL_UNREAD:
        // The reader always reads something; end the loop rather than spin.
        break;

      case HEADER_SUCCESS_EXTENDED:
      case HEADER_SUCCESS: {
        after_zero_block = false;
        if (member_wanted)
          do_something(m);
        else
          skip_member(m);
        continue;
      }

      case HEADER_ZERO_BLOCK:
        if (block_number_option && list_format_option == LIST_FORMAT_TEXT)
          fprintf(stdlis, "block %s: ** Block of NULs **\n",
                  std::to_string(static_cast<intmax_t>(current_block_ordinal())).c_str());
        set_next_block_after(m.header);
        after_zero_block = true;
        if (ignore_zeros_option) {
          status = prev_status;
          continue;
        }
        {
          // The block after the zero block, before the next read moves past
          // any records it consumes.
          off_t after = current_block_ordinal();
          status = read_member(m, read_header_auto, member_decoding::names);
          if (status != HEADER_ZERO_BLOCK)
            warnopt(WARN_ALONE_ZERO_BLOCK, 0, "A lone zero block at %s",
                    std::to_string(static_cast<intmax_t>(after)).c_str());
        }
        break;

      case HEADER_END_OF_FILE:
        if (block_number_option && list_format_option == LIST_FORMAT_TEXT)
          fprintf(stdlis, "block %s: ** End of File **\n",
                  std::to_string(static_cast<intmax_t>(current_block_ordinal())).c_str());
        // An archive of nothing at all, or ending in bad blocks, has been
        // reported already.
        if (!ended_in_data && (prev_status == HEADER_SUCCESS || prev_status == HEADER_SUCCESS_EXTENDED) &&
            (!after_zero_block || partial_block_bytes()))
          report_cut_archive();
        break;

      case HEADER_FAILURE: {
        after_zero_block = false;
        set_next_block_after(m.header);
        switch (prev_status) {
          case HEADER_STILL_UNREAD:
            paxerror(0, "This does not look like a pelk archive");
            [[fallthrough]];
          case HEADER_ZERO_BLOCK:
          case HEADER_SUCCESS:
          case HEADER_SUCCESS_EXTENDED:
            if (block_number_option && list_format_option == LIST_FORMAT_TEXT)
              fprintf(stdlis, "block %s: ", std::to_string(static_cast<intmax_t>(first_block)).c_str());
            paxerror(0, "Skipping to next header");
            break;
          case HEADER_END_OF_FILE:
          case HEADER_FAILURE:
            // Still inside a run of bad blocks: said once already.
            break;
        }
        continue;
      }
    }
    break;
  } while (!all_names_found(&m.info));

  close_archive();
  names_notfound();
}

// ---------------------------------------------------------------------------
// The run.

// Opens descriptor fd on a file in the direction that makes its use fail.
// A descriptor left closed would be taken by the next file opened (the
// archive, say), which listings and messages would then write into; the
// run stops instead.
static void ensure_open(int fd) {
  if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
  const char* name = fd == 0 ? "/dev/full" : "/dev/null";
  int got = open(name, fd == 0 ? O_WRONLY : O_RDONLY);
  if (got < 0 && fd == 0) got = open(name = "/dev/null", O_WRONLY);
  if (got < 0) open_fatal(name);
  xdup2(got, fd);
}

// Closes standard error: false when something written to it was lost.
static bool close_stderr_checked() {
  bool lost = totals_lost_p() || ferror(stderr);
  return fclose(stderr) == 0 && !lost;
}

// Closes standard output and then standard error, checking that everything
// written reached its place.
static void close_stdout_checked() {
  bool had_error = ferror(stdout) != 0;
  errno = 0;
  bool close_failed = fclose(stdout) != 0;
  if (had_error || close_failed) {
    int e = close_failed ? errno : 0;
    // Standard output is gone; write the message straight to standard error.
    if (e)
      fprintf(stderr, "%s: write error: %s\n", program_name, strerror(e));
    else
      fprintf(stderr, "%s: write error\n", program_name);
    _exit(2);
  }
  if (!close_stderr_checked()) _exit(2);
}

int pelk_main(int argc, char** argv) {
  set_start_time();
  std::set_new_handler(xalloc_die);
  set_program_name(argc > 0 ? argv[0] : "pelk");
  setlocale(LC_ALL, "");
  exit_status = 0;
  set_quoting_style(nullptr, escape_quoting_style);
  for (int fd = 0; fd <= 2; fd++) ensure_open(fd);
  set_listing_stream(stdout);
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails with EFBIG and is reported like
  // any other failed write, instead of the signal ending the run unsaid.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);

  decode_options(argc, argv);
  set_volume_hooks({kuv_flush_read, kuv_flush_write, match_volume_label, write_volume_label});
  set_incremental_dump_hooks({dump_file, check_exclusion_tags, exclusion_tag_warning});
  set_member_format_hook(last_member_format);
  name_init();
  if (multi_volume_option || volno_file_option) save_start_directory();
  if (volno_file_option) init_volume_number();

  switch (subcommand_option) {
    case UNKNOWN_SUBCOMMAND:
      paxusage("You must specify one of the `-Acdtrux' or `--test-label'  options");
    case LIST_SUBCOMMAND:
      read_and(list_archive, member_decoding::fields);
      break;
    case CREATE_SUBCOMMAND:
      progress_plan_create();
      create_archive();
      break;
    case DIFF_SUBCOMMAND:
      diff_init();
      read_and(diff_archive, member_decoding::owners);
      break;
    case EXTRACT_SUBCOMMAND:
      extr_init();
      read_and(extract_archive, member_decoding::owners);
      extract_finish();
      break;
    case TEST_LABEL_SUBCOMMAND:
      test_archive_label();
      break;
    case APPEND_SUBCOMMAND:
    case UPDATE_SUBCOMMAND:
    case CAT_SUBCOMMAND:
      update_archive();
      break;
    case DELETE_SUBCOMMAND:
      delete_archive_members();
      break;
  }

  progress_erase();
  if (totals_option && subcommand_option != TEST_LABEL_SUBCOMMAND) {
    flush_listing();
    print_total_stats();
  }
  if (check_links_option) check_links();
  if (volno_file_option) closeout_volume_number();

  name_term();

  // A listing that did not all reach the index file is an error like any
  // other, and said before the closing line.
  if (stdlis && stdlis != stdout && stdlis != stderr) {
    bool failed = ferror(stdlis) != 0;
    errno = 0;
    if (fclose(stdlis) != 0) failed = true;
    set_listing_stream(stderr);
    if (failed) write_error(index_file_name);
  }

  if (exit_status == 2) paxwarn(0, "Exiting with failure status due to previous errors");

  if (stdlis == stdout) {
    close_stdout_checked();
  } else if (!close_stderr_checked()) {
    set_exit_status(2);
  }
  return exit_status;
}
