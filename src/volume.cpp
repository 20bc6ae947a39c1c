// Multi-volume archives and volume labels.
#include "volume.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive_device.h"
#include "buffer.h"
#include "common.h"
#include "format.h"
#include "header_block.h"
#include "header_fields.h"
#include "header_writer.h"
#include "kuv/quotearg.h"
#include "list.h"
#include "listing.h"
#include "member.h"
#include "member_data.h"
#include "misc.h"
#include "paxerror.h"
#include "progress.h"
#include "paxnames.h"
#include "system.h"
#include "volume_names.h"
#include "xheader.h"

// The member the operations are moving now, by its given name...
static member_position& save = mv_current_member();
// ...and the member whose data begins the record after the last one that
// reached the volume, by its name in safe form.  This is what a continuation
// header records.
static member_position real_s;

// The scratch record whose extended data carries the volume records of a
// posix archive until its global header is written.
static pelk_stat_info dummy;

// Bytes of the preamble at the start of the current volume; -1 on the
// first volume, which has none.
static double preamble_size = -1;

// Chunk headers written in this run (their names are numbered).
static uintmax_t chunk_header_count;

// The prompt stream: decided at the first volume change, opened at the
// first prompt.
static FILE* prompt_stream;
static bool prompt_stream_failed;
// The access mode of the volume being asked for.
static int prompt_mode = ACCESS_READ;
// Every -f name has been used once: from now on each change asks.
static bool all_names_used;
// The regular files written as volumes so far.
struct file_id {
  dev_t dev;
  ino_t ino;
};
static std::vector<file_id> written_volumes;

static bool written_volume_p(const char* name) {
  struct stat st;
  if (strcmp(name, "-") == 0 || stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (const file_id& f : written_volumes)
    if (f.dev == st.st_dev && f.ino == st.st_ino) return true;
  return false;
}

// Runs of the info script since the last volume was taken.
static int script_runs;
static constexpr int script_run_limit = 100;

// The name field of a header: what a continuation header can hold of a name.
static constexpr size_t NAME_FIELD_SIZE = sizeof(posix_header::name);

static bool updating_p() {
  return subcommand_option == APPEND_SUBCOMMAND || subcommand_option == CAT_SUBCOMMAND ||
         subcommand_option == UPDATE_SUBCOMMAND;
}

// ---------------------------------------------------------------------------
// Member positions.

static std::string safe_name(const std::string& name) {
  return safer_name_suffix(name.c_str(), false, absolute_names_option);
}

static void multi_volume_sync() {
  if (!multi_volume_option) return;
  if (save.name) {
    real_s.name = safe_name(*save.name);
    real_s.totsize = save.totsize;
    real_s.sizeleft = save.sizeleft;
    real_s.sparse = save.sparse;
  } else {
    real_s = member_position{};
  }
}

// The member whose data is at byte offset x of a record that did not reach
// the volume and holds level bytes of data.  real_s says what begins the
// record; save says whose data ends it.  In between, other members may
// begin and end: a byte there belongs to no member that a continuation
// header could name.
static member_position position_at(size_t x, size_t level) {
  member_position p;
  if (save.name && save.sizeleft > 0) {
    // The data placed so far is whole blocks and ends at level.
    off_t placed = save.totsize - save.sizeleft;
    if (static_cast<off_t>(x) + placed >= static_cast<off_t>(level)) {
      p.name = safe_name(*save.name);
      p.totsize = save.totsize;
      p.sizeleft = save.sizeleft + static_cast<off_t>(level - x);
      p.sparse = save.sparse;
      return p;
    }
  }
  if (real_s.name && static_cast<off_t>(x) < real_s.sizeleft) {
    p = real_s;
    p.sizeleft -= static_cast<off_t>(x);
  }
  return p;
}

// ---------------------------------------------------------------------------
// Volume numbers.

void init_volume_number() {
  FILE* f = fopen(volno_file_option, "r");
  if (!f) {
    if (errno != ENOENT) open_error(volno_file_option);
    return;
  }
  int n = -1;
  if (fscanf(f, "%d", &n) != 1 || n < 0) {
    if (ferror(f)) read_error(volno_file_option);
    paxfatal(0, "%s: contains invalid volume number", quotearg_colon(volno_file_option));
  }
  global_volno = n;
  if (ferror(f)) read_error(volno_file_option);
  if (fclose(f) != 0) close_error(volno_file_option);
}

bool archive_volume_p(const struct stat& st) {
  if (sys_file_is_archive(&st)) return true;
  in_start_directory start;
  for (const std::string& name : archive_names_in_use()) {
    struct stat vst;
    if (name != "-" && !archive_device_for(name.c_str())->remote && stat(name.c_str(), &vst) == 0 &&
        vst.st_dev == st.st_dev && vst.st_ino == st.st_ino)
      return true;
  }
  return false;
}

void closeout_volume_number() {
  in_start_directory start;
  // Writing the number over a volume would destroy it.
  struct stat st;
  if (stat(volno_file_option, &st) == 0 && archive_volume_p(st)) {
    paxerror(0, "%s: Cannot use an archive volume as the volume-number file", quotearg_colon(volno_file_option));
    return;
  }
  FILE* f = fopen(volno_file_option, "w");
  if (!f) {
    open_error(volno_file_option);
    return;
  }
  fprintf(f, "%d\n", global_volno);
  if (ferror(f)) write_error(volno_file_option);
  if (fclose(f) != 0) close_error(volno_file_option);
}

void increase_volume_number() {
  if (global_volno == INT_MAX) paxfatal(0, "Volume number overflow");
  global_volno++;
  volno++;
  script_runs = 0;
}

// ---------------------------------------------------------------------------
// Asking for the next volume.

// Unless the operation only reads, the archive written so far lacks its end.
static void warn_archive_incomplete() {
  if (subcommand_option != EXTRACT_SUBCOMMAND && subcommand_option != LIST_SUBCOMMAND &&
      subcommand_option != DIFF_SUBCOMMAND)
    paxwarn(0, "WARNING: Archive is incomplete");
}

// Reads one reply line (without its newline); false at the end of input.
// Standard input is, or may become, a volume that is read: answers must not
// be taken from the archive itself.
static bool stdin_holds_volumes() {
  if (prompt_mode == ACCESS_WRITE) return false;
  for (const std::string& name : archive_names_in_use())
    if (name == "-") return true;
  return false;
}

static bool read_reply(std::string* line) {
  // An answer may have made standard input a volume since the last prompt.
  if (prompt_stream == stdin && stdin_holds_volumes()) prompt_stream = nullptr;
  if (!prompt_stream && !prompt_stream_failed) {
    if (stdin_holds_volumes()) {
      prompt_stream = fopen("/dev/tty", "r");
      if (!prompt_stream) {
        // No terminal to ask: as good as no answer.
        open_error("/dev/tty");
        prompt_stream_failed = true;
      }
    } else {
      prompt_stream = stdin;
    }
  }
  if (!prompt_stream) return false;
  line->clear();
  int c;
  while ((c = getc(prompt_stream)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
  return c != EOF || !line->empty();
}

static void change_tape_menu() {
  progress_erase();
  flush_listing();
  for (;;) {
    fputc('\a', stderr);
    fprintf(stderr, "Prepare volume #%d for %s and hit return: ", global_volno + 1, quote(current_archive_name()));
    fflush(stderr);

    std::string line;
    if (!read_reply(&line)) {
      paxwarn(0, "EOF where user reply was expected");
      warn_archive_incomplete();
      fatal_exit();
    }
    char answer = line.empty() ? '\n' : line[0];
    switch (answer) {
      case '\n':
      case 'y':
      case 'Y':
        return;

      case '?':
        fprintf(stderr,
                " n name        Give a new file name for the next (and subsequent) volume(s)\n"
                " q             Abort pelk\n"
                " y or newline  Continue operation\n");
        if (!restrict_option) fprintf(stderr, " !             Spawn a subshell\n");
        fprintf(stderr, " ?             Print this list\n");
        break;

      case 'q':
        paxwarn(0, "No new volume; exiting.\n");
        warn_archive_incomplete();
        fatal_exit();

      case 'n': {
        size_t i = 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        std::string name = line.substr(i);
        if (!name.empty()) {
          rename_current_archive(name);
          return;
        }
        fprintf(stderr, "%s", "File name not specified. Try again.\n");
        break;
      }

      case '!':
        if (!restrict_option) {
          sys_spawn_shell();
          break;
        }
        [[fallthrough]];

      default:
        fprintf(stderr, "%s", "Invalid input. Type ? for help.\n");
        break;
    }
  }
}

void reset_volume_changes() {
  save = member_position{};
  real_s = member_position{};
  preamble_size = -1;
  all_names_used = false;
  written_volumes.clear();
  script_runs = 0;
  volno = global_volno = 1;
  reset_archive_names();
}

bool new_volume(int mode) {
  prompt_mode = mode;

  volume_label.reset();
  continued_file_name.reset();
  continued_file_size = continued_file_offset = 0;
  restart_record();

  // A regular file that already holds a volume of this archive is not
  // written over by a later one.
  if (mode == ACCESS_WRITE && archive >= 0 && !archive_remote_p() && S_ISREG(archive_stat.st_mode))
    written_volumes.push_back({archive_stat.st_dev, archive_stat.st_ino});
  close_archive_volume();

  if (next_archive_name()) all_names_used = true;

  bool prompt = all_names_used;
  // Relative volume names are names in the directory pelk started in,
  // wherever -C has taken the work: later volumes must not be made (or
  // looked for) inside the member tree, over a file of the same name.
  in_start_directory start;
  for (;;) {
    if (prompt) {
      if (info_script_option) {
        if (volno_file_option) closeout_volume_number();
        // A script that keeps naming volumes that cannot be used would
        // keep the run going for ever.
        if (++script_runs > script_run_limit)
          paxfatal(0, "%s named no usable volume #%d in %d tries", quote(info_script_option), global_volno + 1,
                   script_run_limit);
        std::string name = current_archive_name();
        if (sys_exec_info_script(name, global_volno + 1) != 0)
          paxfatal(0, "%s command failed", quote(info_script_option));
        rename_current_archive(name);
      } else {
        change_tape_menu();
      }
    }
    if (mode == ACCESS_WRITE && written_volume_p(current_archive_name())) {
      paxwarn(0, "%s: Holds an earlier volume of this archive; not written over",
              quotearg_colon(current_archive_name()));
      prompt = true;
      continue;
    }
    if (open_archive_volume(mode)) return true;
    open_warn(current_archive_name());
    if (mode == ACCESS_WRITE && backup_option) undo_last_backup();
    prompt = true;
  }
}

// ---------------------------------------------------------------------------
// Reading.

// A header of the preamble whose checksum is right; otherwise it is no
// archive at all.
static bool preamble_header_p(union block* h) {
  if (pelk_checksum(h, true) == HEADER_SUCCESS) return true;
  paxerror(0, "This does not look like a pelk archive");
  return false;
}

// The next block of the new volume; none when the volume ends inside its
// preamble, which then continues nothing.
static union block* next_preamble_block() {
  union block* b = find_next_block();
  if (!b) clear_archive_eof();
  return b;
}

// try_new_volume without the care for the member position.
static bool check_new_volume() {
  new_volume(updating_p() ? ACCESS_UPDATE : ACCESS_READ);
  read_archive_record(false);
  if (record_block_count() == 0) return false;

  bool truncated_names = false;  // the name came from a continuation header
  union block* header = find_next_block();
  switch (header->header.typeflag) {
    case XGLTYPE: {
      member global;
      header_status status = read_member(global, read_header_x_global, member_decoding::names);
      header = global.header;
      if (status != HEADER_SUCCESS_EXTENDED) {
        if (!header) clear_archive_eof();
        paxerror(0, "This does not look like a pelk archive");
        return false;
      }
      // The chunk header in front of the continued data stands for the
      // member to readers that know nothing of volumes; it is passed over.
      // Without continuation records the next header is a member's own.
      if (continued_file_name) {
        member chunk;
        status = read_member(chunk, read_header_x_raw, member_decoding::names);
        header = chunk.header;
        if (status == HEADER_SUCCESS) {
          set_next_block_after(header);
        } else if (status != HEADER_FAILURE && status != HEADER_SUCCESS_EXTENDED) {
          // A volume may begin inside an extended header; anything else
          // here is no archive.
          if (!header) clear_archive_eof();
          paxerror(0, "This does not look like a pelk archive");
          return false;
        }
      }
      break;
    }

    case KUVTYPE_VOLHDR:
      if (!preamble_header_p(header)) return false;
      volume_label = field_text(header->header.name, sizeof header->header.name);
      set_next_block_after(header);
      header = next_preamble_block();
      if (!header) return false;
      if (header->header.typeflag != KUVTYPE_MULTIVOL) break;
      [[fallthrough]];

    case KUVTYPE_MULTIVOL:
      if (!preamble_header_p(header)) return false;
      continued_file_name = field_text(header->header.name, sizeof header->header.name);
      continued_file_size = uintmax_from_header(header->header.size, sizeof header->header.size);
      continued_file_offset = uintmax_from_header(header->oldkuv.offset, sizeof header->oldkuv.offset);
      truncated_names = true;
      set_next_block_after(header);
      break;

    default:
      break;
  }

  if (!real_s.name && continued_file_name) {
    // The reader is between members: a volume that goes on with the middle
    // of one belongs elsewhere in the set.
    paxwarn(0, "This volume is out of sequence: it continues %s", quote(continued_file_name->c_str()));
    return false;
  }
  // A sparse member's map is read before its data, without counting: a
  // volume that ends inside the map continues no data yet.
  bool map_cut = real_s.name && real_s.sparse && real_s.sizeleft == real_s.totsize && !continued_file_name;
  if (real_s.name && !map_cut) {
    const std::string& name = *real_s.name;
    if (!continued_file_name || *continued_file_name != name) {
      if (truncated_names && name.size() >= NAME_FIELD_SIZE &&
          name.compare(0, NAME_FIELD_SIZE, *continued_file_name) == 0) {
        paxwarn(0, "%s is possibly continued on this volume: header contains truncated name", quote(name.c_str()));
      } else {
        paxwarn(0, "%s is not continued on this volume", quote(name.c_str()));
        return false;
      }
    }

    uintmax_t total = static_cast<uintmax_t>(real_s.totsize);
    uintmax_t sum = continued_file_size + continued_file_offset;
    if (sum < continued_file_size || sum != total) {
      paxwarn(0, "%s is the wrong size (%ju != %ju + %ju)", quote(continued_file_name->c_str()), total,
              continued_file_size, continued_file_offset);
      return false;
    }
    uintmax_t done = static_cast<uintmax_t>(real_s.totsize - real_s.sizeleft);
    if (done != continued_file_offset) {
      paxwarn(0, "This volume is out of sequence (%ju - %ju != %ju)", total,
              static_cast<uintmax_t>(real_s.sizeleft), continued_file_offset);
      return false;
    }
  }

  increase_volume_number();
  return true;
}

bool try_new_volume() {
  // Reading the preamble passes through the member-data walker, which must
  // not move the member's position.
  member_position member = save;
  bool ok = check_new_volume();
  save = member;
  return ok;
}

void kuv_flush_read() {
  // A flush that the volume change itself causes reads plainly.
  set_flush_steps(nullptr, kuv_flush_write);
  begin_record_read();
  multi_volume_sync();
  bool volume_ended = !read_archive_record(multi_volume_option);
  if (volume_ended)
    while (!try_new_volume()) {
    }
  set_flush_steps(kuv_flush_read, kuv_flush_write);
  // The preamble filled the record: go on with the data behind it.
  if (volume_ended && blocks_left_in_record() == 0) flush_archive();
}

// ---------------------------------------------------------------------------
// Writing.

static std::string volume_label_text() {
  std::string text = volume_label_option;
  if (multi_volume_option) text += " Volume " + std::to_string(volno);
  return text;
}

// The 'V' header; listed like a member when list is set.
static void write_label_header(const std::string& text, bool list) {
  pelk_stat_info st;
  st.name = st.stored_name = text;
  st.mtime.tv_sec = start_time.tv_sec;
  st.st.st_mtim = st.mtime;
  write_label_header(&st, list);
}

// The 'M' header: the member continued from the previous volume.
static void write_continuation_header() {
  const std::string& name = *real_s.name;
  if (name.size() > NAME_FIELD_SIZE)
    paxwarn(0, "%s: file name too long to be stored in a KUV multivolume header, truncated",
            quotearg_colon(name.c_str()));
  write_continuation_header(name.c_str(), real_s.sizeleft, real_s.totsize - real_s.sizeleft);
}

// The regular-file header in front of the continued data of a posix
// volume, so that readers that know nothing of volumes extract it as a file.
static void write_chunk_header() {
  pelk_stat_info st;
  st.stored_name = st.name = *real_s.name;
  std::string name = xheader_format_name(&st, "%d/KUVFileParts.%p/%f.%n", ++chunk_header_count);
  write_private_header(name.c_str(), static_cast<size_t>(real_s.sizeleft), start_time.tv_sec, REGTYPE);
}

// What opens every volume after the first: the label and what it continues.
static void write_volume_preamble() {
  if (writing_format().volume_label == volume_label_store::global_record) {
    std::string label;
    if (volume_label_option) {
      label = volume_label_text();
      xheader_store("KUV.volume.label", &dummy, label.c_str());
    }
    if (real_s.name) {
      uintmax_t size = static_cast<uintmax_t>(real_s.sizeleft);
      uintmax_t offset = static_cast<uintmax_t>(real_s.totsize - real_s.sizeleft);
      xheader_store("KUV.volume.filename", &dummy, real_s.name->c_str());
      xheader_store("KUV.volume.size", &dummy, &size);
      xheader_store("KUV.volume.offset", &dummy, &offset);
    }
    xheader_write_global(&dummy.ext_header);
    if (real_s.name) write_chunk_header();
    return;
  }
  if (volume_label_option) write_label_header(volume_label_text(), false);
  if (real_s.name) write_continuation_header();
}

void kuv_flush_write(size_t level) {
  // A flush that the volume change itself causes writes plainly.
  set_flush_steps(kuv_flush_read, nullptr);
  size_t status = write_record_for_flush();
  if (status == record_size) {
    count_record_written(status);
    multi_volume_sync();
    set_flush_steps(kuv_flush_read, kuv_flush_write);
    return;
  }
  if (!multi_volume_option) archive_write_error(static_cast<ssize_t>(status));
  if (status == 0) {
    // A full medium, or one that went away: the record goes to the next.
    if (errno != ENOSPC && errno != EIO && errno != ENXIO) archive_write_error(0);
  } else {
    if (status % BLOCKSIZE != 0) {
      paxerror(0, "write did not end on a block boundary");
      archive_write_error(static_cast<ssize_t>(status));
    }
    count_record_written(status);
  }

  // A volume that took nothing beyond its own preamble would be followed by
  // another just like it, for ever.
  if (preamble_size >= 0 && archive_stats().bytes_written <= preamble_size)
    archive_write_error(static_cast<ssize_t>(status));

  // What did not reach the volume is kept and written again after the
  // preamble of the next one.
  size_t kept_from = std::min(status, level);
  size_t kept_size = level - kept_from;
  real_s = position_at(kept_from, level);

  new_volume(ACCESS_WRITE);
  increase_volume_number();
  next_volume_statistics();

  const char* kept = reinterpret_cast<const char*>(switch_record_buffer()) + kept_from;
  // The preamble's own data passes through the member-data walker, which
  // must not move the member's position.
  member_position member = save;
  write_volume_preamble();
  save = member;

  // Where the kept bytes start, counted from the start of the volume.
  double kept_start =
      archive_stats().bytes_written +
      static_cast<double>((record_block_count() - blocks_left_in_record()) * BLOCKSIZE);
  preamble_size = kept_start;
  while (kept_size > 0) {
    union block* b = find_next_block();
    size_t n = std::min(available_space_after(b), kept_size);
    memcpy(b->buffer, kept, n);
    if (n % BLOCKSIZE) memset(b->buffer + n, 0, BLOCKSIZE - n % BLOCKSIZE);
    set_next_block_after(b + (n - 1) / BLOCKSIZE);
    kept += n;
    kept_size -= n;
  }
  // A record went out meanwhile: the record being filled begins further on
  // in the kept bytes.
  if (archive_stats().bytes_written > kept_start)
    real_s = position_at(kept_from + static_cast<size_t>(archive_stats().bytes_written - kept_start), level);

  set_flush_steps(kuv_flush_read, kuv_flush_write);
  // A record filled to its end is written now, so that the caller finds
  // room in the current one.
  if (blocks_left_in_record() == 0) flush_archive();
}

// ---------------------------------------------------------------------------
// Labels.

bool check_label_pattern(const std::string& label) {
  if (fnmatch(volume_label_option, label.c_str(), 0) == 0) return true;
  if (!multi_volume_option) return false;
  std::optional<std::string> base = drop_volume_label_suffix(label);
  return base && fnmatch(base->c_str(), volume_label_option, 0) == 0;
}

void match_volume_label() {
  if (!volume_label) {
    union block* label = find_next_block();
    if (!label) paxfatal(0, "Archive not labeled to match %s", quote(volume_label_option));
    if (label->header.typeflag == KUVTYPE_VOLHDR) {
      volume_label = field_text(label->header.name, sizeof label->header.name);
    } else if (label->header.typeflag == XGLTYPE) {
      member global;
      read_member(global, read_header_x_global, member_decoding::names);
    }
  }
  if (!volume_label) paxfatal(0, "Archive not labeled to match %s", quote(volume_label_option));
  if (!check_label_pattern(*volume_label))
    paxfatal(0, "Volume %s does not match %s", quote_n(0, volume_label->c_str()), quote_n(1, volume_label_option));
}

void write_volume_label() {
  std::string text = volume_label_text();
  if (writing_format().volume_label == volume_label_store::global_record)
    xheader_store("KUV.volume.label", &dummy, text.c_str());
  else
    write_label_header(text, true);
}

void buffer_write_global_xheader() { xheader_write_global(&dummy.ext_header); }
