// Multi-volume archives and volume labels.
//
// With --multi-volume one archive spans several volumes.  The record
// buffer's flush steps are the two kuv_flush_* functions below: they behave
// like the simple steps until a volume ends.  Writing, the record that did
// not fit is kept, the next volume is obtained (the next -f name, the info
// script or the menu), a short preamble is written (the volume label, the
// continuation header) and the kept record follows it.  Reading, the next
// volume is obtained at the end of the current one and its preamble must
// continue the member that was cut.
//
// The operations tell the member-data walker where members begin, how much
// of them is left and where they end (mv_begin, mv_size_left, mv_end); this
// module reads that position (mv_current_member) for the continuation
// header.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

// Volume numbers: across runs (kept in --volno-file) and in this run.
inline int global_volno = 1;
inline int volno = 1;


// The record buffer's flush steps.  kuv_flush_write gets the bytes of the
// record that hold data.
void kuv_flush_read();
void kuv_flush_write(size_t level);

// Closes the current volume and opens the next one in the access mode;
// prompts, runs the info script or takes the next -f name.  Fatal when the
// user gives up.  Always true: verification never runs with -M.
bool new_volume(int mode);
// Reading: opens the next volume and checks that it continues the member
// that was cut; false (after a warning) when it does not, so that the caller
// asks for another one.
bool try_new_volume();

// Forgets the volume changes of this run (the names used, the volume
// numbers, the member cut at the last change), as if none had been made:
// for running several archives in one process, as the fuzz harnesses do.
void reset_volume_changes();

// Label handling when the archive is opened with --label: matched when
// reading (fatal when it does not match), written when creating.
void match_volume_label();
void write_volume_label();
// True when label matches the --label pattern: the pattern matches the whole
// label, or, with -M, the label stripped of its volume suffix, used as the
// pattern, matches the --label text.
bool check_label_pattern(const std::string& label);

// Writes the global extended header that opens a posix archive: the
// --pax-option global records and the label stored by write_volume_label.
void buffer_write_global_xheader();

// --volno-file: read at the start of the run, written at its end and before
// each run of the info script.
void init_volume_number();
void closeout_volume_number();
// Whether the file of that status is the archive or one of its volumes (the
// local -f names, as the run ends), which a file written at the end of the
// run must not be.
bool archive_volume_p(const struct stat& st);
// Both volume numbers + 1; fatal when the number overflows.
void increase_volume_number();
