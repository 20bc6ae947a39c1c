// Comparing archive members with the file system (-d), and reading an
// archive back right after it was written (--verify).
#pragma once

#include <cstddef>

#include "common.h"
#include "member.h"

// True while verify_volume runs; the verbose listing then starts each
// member line with "Verify ".
inline bool now_verifying = false;

// Once before the member loop of -d (and before the first verification):
// allocates the buffer that file data is read into for comparison.
void diff_init();

// The per-member action of -d: compares member m (decoded, its header block
// not consumed yet) with the file of the same name and consumes the
// member's data.  Every difference goes to the listing stream
// as "NAME: TEXT" and raises the exit status to 1; errors raise it to 2.
void diff_archive(member& m);

// Goes back to the start of the archive just written, compares every member
// with the disk, and leaves the record buffer in write mode again.  Called by
// close_archive under --verify.  True when the archive was read back whole
// and matched the disk: no invalid header, no difference, nothing that kept
// it from being synchronised or read from its start.
bool verify_volume();

// When fmt is given, prints the member name (quoted for a colon context),
// ": ", the formatted text and a newline on the listing stream; in every case
// raises the exit status to at least 1.
void report_difference(const pelk_stat_info* st, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
