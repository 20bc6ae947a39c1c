// The --progress display: bytes done, rate and, when the total is known,
// percent and time left, on standard error when it is a terminal.  Off by
// default, so no specified output changes; nothing is shown elsewhere.
#pragma once

#include <sys/types.h>

#include <string>

// Called once per record read or written (beside the checkpoints).  Redraws
// the line at most a few times a second.
void progress_record(bool writing);
// Before creating: walks the names to be archived (no data is read) to
// learn roughly how large the archive will be, so the line can show percent
// and time left.  Does nothing unless the line is to be shown.
void progress_plan_create();
// Erases the line, if one is shown; the next record may draw it again.
void progress_erase();

// The text of the line for bytes done, the total (negative: unknown) and
// the seconds since the start.
std::string progress_text(off_t done, off_t total, double seconds);
