// Deferred removals (--remove-files): the queue of archived names and its
// removal once the records holding them have reached the archive.
#include "removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <list>
#include <string>

#include "buffer.h"
#include "dirwalk.h"
#include "misc.h"
#include "paxerror.h"

namespace {

struct dunlink {
  std::string file_name;  // absolute and normalised
  bool is_dir = false;
  off_t records_written = 0;  // records_written when it was queued
};

}  // namespace

// The queue, oldest first (so also in order of records written), and the
// entries already processed, kept for reuse.
static std::list<dunlink> dunlink_queue;
static std::list<dunlink> dunlink_avail;
// Records that must be written after an entry was queued before it may go.
static constexpr off_t deferred_unlink_delay = 0;

static bool dunlink_due(const dunlink& d) {
  return archive_stats().records_written > d.records_written + deferred_unlink_delay;
}

static void flush_deferred_unlinks(bool force) {
  for (auto it = dunlink_queue.begin(); it != dunlink_queue.end();) {
    auto next = std::next(it);
    if (force || dunlink_due(*it)) {
      const char* fname = it->file_name.c_str();
      if (it->is_dir) {
        // A directory may still hold files queued after it (an incremental
        // dump writes a directory before its files); it waits for them.
        if (walk_unlink(fname, AT_REMOVEDIR) != 0 && errno != ENOENT) {
          if (errno == ENOTEMPTY) {
            it = next;
            continue;
          }
          rmdir_error(fname);
        }
      } else if (walk_unlink(fname, 0) != 0 && errno != ENOENT) {
        unlink_error(fname);
      }
      it->file_name.clear();
      dunlink_avail.splice(dunlink_avail.end(), dunlink_queue, it);
    }
    it = next;
  }
  if (!force) return;
  // What is left are directories that were not empty; the ones queued last
  // lie deepest, so they go first and their parents can follow.
  while (!dunlink_queue.empty()) {
    auto it = std::prev(dunlink_queue.end());
    const char* fname = it->file_name.c_str();
    if (walk_unlink(fname, AT_REMOVEDIR) != 0 && errno != ENOENT) rmdir_error(fname);
    it->file_name.clear();
    dunlink_avail.splice(dunlink_avail.end(), dunlink_queue, it);
  }
}

// The name under which a queued removal finds its file later, whatever the
// working directory is by then.  Only the directory part is resolved: the
// last component is kept as it is, so that a symbolic link given for
// removal is removed itself and never the file it points to.
static std::string removal_name(const char* name) {
  // The names come in the order of the walk, each directory after its
  // parent: the normalizer resolves each leading directory once.
  static filename_normalizer directories;
  std::string n = name;
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  size_t slash = n.rfind('/');
  std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return directories.normalize(name);
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : n.substr(0, slash);
  std::string resolved = directories.normalize(dir.c_str());
  if (resolved.empty() || resolved.back() != '/') resolved += '/';
  return resolved + base;
}

void queue_deferred_unlink(const char* name, bool is_dir) {
  // A record handed to a filter or to another host, or not yet verified, may
  // still fail to be in the archive: then every removal waits for the
  // archive to be closed.
  if (!dunlink_queue.empty() && written_records_final_p() && dunlink_due(dunlink_queue.front()))
    flush_deferred_unlinks(false);
  if (dunlink_avail.empty())
    dunlink_queue.emplace_back();
  else
    dunlink_queue.splice(dunlink_queue.end(), dunlink_avail, dunlink_avail.begin());
  dunlink& d = dunlink_queue.back();
  d.file_name = removal_name(name);
  d.is_dir = is_dir;
  d.records_written = archive_stats().records_written;
}

void finish_deferred_unlinks() {
  flush_deferred_unlinks(true);
  dunlink_avail.clear();
}
