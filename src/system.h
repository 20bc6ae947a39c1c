// Child processes and the archive's identity: the compression types and what
// an archive's first block says of them, the filter chain behind the archive
// (working in a record the record buffer lends it), the commands run for the
// user (--to-command, the info script, checkpoint commands), the archive's
// identity (the null device, the device and inode of a regular file), and
// small process helpers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common.h"

// Device and inode of a local regular-file archive; ar_dev 0 when none.
inline dev_t ar_dev = 0;
inline ino_t ar_ino = 0;

// Compression types, in the order of the magic table.
enum compress_type {
  ct_plain = 0,    // a valid header: an uncompressed archive
  ct_unknown = 1,  // neither a header nor a known magic
  ct_compress = 2,
  ct_gzip = 3,
  ct_bzip2 = 4,
  ct_lzip = 5,
  ct_lzma = 6,
  ct_lzop = 7,
  ct_xz = 8,
  ct_zstd = 9,
  ct_lz4 = 10,
};

// The filter program and the option that selects it, for a known type.
const char* compress_program_name(compress_type type);
const char* compress_option_name(compress_type type);

union block;

// What the first block of an archive holds: ct_plain for a valid header, the
// type whose magic it starts with, or ct_unknown.
compress_type archive_block_type(union block* first);

// Status of the archive into archive_stat; false when it cannot be read.
bool sys_get_archive_stat();
// Remembers the device and inode of a local regular-file archive.
void sys_save_archive_dev_ino();
// True when st describes the archive itself.
bool sys_file_is_archive(const struct stat* st);
// A new archive written under a temporary name (whose final name, in full,
// is final_name) that replaces old (null when there was none): the old one
// counts as the archive too.
void sys_note_replaced_archive(const struct stat* old, const char* temporary, const char* final_name);
// The temporary file (of status st) that a filter writes a new archive
// into: the walk passes over it in silence.  The archive's own name is a
// file like any other to the walk (it holds the old archive, or nothing,
// until the end).
void sys_note_filtered_archive(const struct stat* st);
// The name of the file name leads to, from the root and without links:
// of its directory and its last component when it does not exist; name
// itself when that cannot be had.
std::string sys_full_name(const char* name);
// True when name is where a new archive (one that replaces nothing) will
// be put once it is complete.
bool sys_names_new_archive(const char* name);
// The name under which to report the archive met as name during the walk:
// the temporary file shows as the archive's final name, and not at all
// when the old archive stands at that name (it is reported itself) or when
// a filter writes it; null when nothing is to be said.
const char* sys_archive_met_name(const char* name, const struct stat* st);
// True when the archive is the null device, open for writing (writing may
// then be skipped).
bool sys_detect_dev_null_output();

// The filter child of the open archive; 0 when there is none.
inline pid_t child_pid = 0;

// The program for name's suffix (text after the last "."), or deflt.
const char* find_compression_program(const char* name, const char* deflt);
// The archive suffixes that choose a compression program, without the dot.
std::vector<const char*> compression_suffix_list();
// Sets use_compress_program_option from name's suffix; with no suffix found,
// to deflt unless that is null.
void set_compression_program_by_suffix(const char* name, const char* deflt);
// The filter program the archive goes through: the one the command line
// chose, else the one the record buffer recognised when it opened the
// archive for reading (set_detected_filter); null for none.
const char* archive_filter();
void set_detected_filter(const char* program);

// What the process of the filter chain that reblocks the archive takes
// from the record buffer: the memory of one record (record_size bytes) to
// work in, and the buffer's own ways to write that record to the archive
// and to report failures.  When reading, inherited is a descriptor the
// archive's first record was already read from, which the chain reads on
// instead of opening the archive again (-1: none), and probed the bytes of
// it already in the record.  When writing, inherited is the local file,
// opened (and locked) by the parent, that the filter writes into instead
// of opening the archive itself (-1: the chain opens it), and open_errno,
// when not 0, says why the parent could not open it: the chain reports
// that under its own name, as when it opens the archive itself.
struct filter_record_io {
  char* record = nullptr;
  ssize_t (*write_record)() = nullptr;
  void (*read_error)() = nullptr;
  void (*write_error)(ssize_t status) = nullptr;  // does not return
  void (*clear_read_errors)() = nullptr;
  int inherited = -1;
  size_t probed = 0;
  int open_errno = 0;
};
// Start the filter chain behind the archive: the parent's archive becomes
// the write end (compress) or the read end (uncompress) of a pipe to the
// child.  Both return the child's process id.
pid_t sys_child_open_for_compress(const filter_record_io& io);
pid_t sys_child_open_for_uncompress(const filter_record_io& io);
// Collects the filter child after the archive was closed.  A non-zero exit
// or a death by a signal is fatal, except SIGPIPE when the reader stopped
// before the end (eof false).  False when the child's status could not be
// learned (the wait failed): what it did with the archive is unknown.
bool sys_wait_for_child(pid_t pid, bool eof);
// Runs $SHELL (or /bin/sh) interactively and waits for it.
void sys_spawn_shell();
// Moves descriptor from onto to; failures are fatal.
void xdup2(int from, int to);
// True when name is a regular file or does not exist.
bool is_regular_file(const char* name);
bool sys_compare_uid(const struct stat* a, const struct stat* b);
bool sys_compare_gid(const struct stat* a, const struct stat* b);
bool sys_compare_links(const struct stat* a, const struct stat* b);

struct pelk_stat_info;

// Starts the --to-command command for one member with the member's details
// in its environment; the result is the write end of a pipe to its standard
// input, or -1 when no pipe or child could be made (already reported).
// typechar is the member's type letter ('f' for a regular file).
int sys_exec_command(const char* file_name, int typechar, const pelk_stat_info* st);
// Collects the --to-command command after its descriptor was closed and
// reports how it ended; nothing when none runs.
void sys_wait_command();
// Sets the --to-command environment; called in the child.
void stat_to_env(const char* file_name, int typechar, const pelk_stat_info* st);
// Runs the info script for volume volume_number.  A line the script writes
// on the descriptor named by PELK_FD replaces archive_name when the script
// exits with 0.  Returns the script's exit status, or -1 when it did not
// exit normally or could not be run.
int sys_exec_info_script(std::string& archive_name, int volume_number);
// Runs a checkpoint command with the run's state in its environment and
// waits for it; its exit status does not matter.
void sys_exec_checkpoint_script(const char* script, const char* archive_name, unsigned checkpoint_number);
// PELK_FORMAT tells these commands the format of the member headers read so
// far, as hook gives it, or the selected format while hook gives
// DEFAULT_FORMAT (none read yet) or none is installed.  The header reader is
// above this module, so the driver installs it.
void set_member_format_hook(pelk_format (*hook)());
