// Removing members from an archive in place (--delete).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Removes the members the name list selects: later members that are kept
// are copied down over the gap and the archive is cut after a new
// end-of-archive marker.  With the archive "-" the result goes to standard
// output.
void delete_archive_members();

// Moves the archive position by count records (negative: backwards), by
// tape record spacing where the medium has it and by seeking otherwise.
void move_archive(off_t count);
