// Extraction: recreating members in the file system, with the overwrite
// policies, ownership, modes and times, and the delayed metadata of
// directories and delayed links that keep a hostile archive from writing
// through links it planted itself.
#pragma once

#include <sys/types.h>

#include "member.h"

// The device of the directory extraction started in, recorded by the first
// directory member under --one-file-system (0 until then).
inline dev_t root_device = 0;

// Once before the first member: decides root defaults and the umask.
void extr_init();
// The per-member action of the member loop: extracts member m (decoded, its
// header block not consumed yet).
void extract_archive(member& m);
// Applies every delayed directory status and delayed link.  Also installed
// as the fatal-exit hook, so it must stay safe to run at any point.
void extract_finish();
