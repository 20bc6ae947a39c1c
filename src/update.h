// Adding to the end of an existing archive: appending files (-r), adding
// only the files newer than their archive copies (-u), and concatenating
// other archives (-A).
#pragma once

#include "common.h"

// Reads the archive to its end-of-archive marker, then writes the new
// members (or the copied archives) over that marker and ends the archive anew.
void update_archive();

// Copies the archive file name, byte for byte, into the archive being written.
void append_file(const char* name);

// Reports a bad header met while reading an archive to be rewritten, given
// the status of the header before it: once per run of bad blocks, with the
// "not an archive" warning when nothing good came before.
void report_bad_header(header_status previous);
