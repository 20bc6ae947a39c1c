// Deferred removals (--remove-files): a name is removed once the archive
// holding it has gone past the record that was being filled when it was
// queued.
#pragma once

// Queues name (made absolute now, so later -C changes do not matter) for
// removal with rmdir (is_dir) or unlink.
void queue_deferred_unlink(const char* name, bool is_dir);
// Removes everything still queued; failures are reported per name.
void finish_deferred_unlinks();
