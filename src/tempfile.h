// Temporary files that replace a file only once they are complete, and the
// advisory lock that serialises writers of one archive.
//
// A temporary file is made in the directory of the file it is to replace
// (so that a rename puts it in place), under the name ".pelk-" followed by
// ten letters and digits, created exclusively with mode 0600.  While it is
// in flight, a catchable signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM) or the
// end of the program removes it; only a kill that cannot be caught leaves
// it behind.
#pragma once

#include <fcntl.h>

#include <string>

// Length of a temporary name ("." "pelk-" and ten characters).
inline constexpr size_t TEMPORARY_NAME_LENGTH = 16;

// Creates a temporary file in the directory open as dirfd (or AT_FDCWD),
// whose leading part, when prefix is not empty, is prefix (a relative
// directory name ending in "/", for a directory held by its name).  The
// name relative to dirfd goes to *name and the file is registered as in
// flight.  It is opened write-only, or for reading too with O_RDWR as
// access.  Returns the descriptor, or -1 with errno set (never EEXIST).
int create_temporary_at(int dirfd, const std::string& prefix, std::string* name, int access = O_WRONLY);
// The same for a hard link to target (a name relative to target_dir, the
// working directory by default): true when it was made.
bool link_temporary_at(const char* target, int dirfd, const std::string& prefix, std::string* name,
                       int target_dir = AT_FDCWD);
// Unnamed files: where the file system makes them (O_TMPFILE) and the
// process can name them later, a file is created with no name at all in
// the directory open as dirfd (and prefix, as above) with mode, and given
// its name only once complete, so that nothing is left by a kill.
// create_unnamed_at returns the descriptor (open write-only), or -1 with
// errno set: EOPNOTSUPP when unnamed files cannot be had here, whatever
// the file system said.
int create_unnamed_at(int dirfd, const std::string& prefix, mode_t mode);
// Gives the unnamed file open as fd the name base (relative to dirfd):
// false with errno set, EEXIST when something has that name.
bool link_unnamed_at(int fd, int dirfd, const char* base);
// Gives it a new temporary name instead, as create_temporary_at would
// make one (registered as in flight): false with errno set.
bool link_unnamed_temporary_at(int fd, int dirfd, const std::string& prefix, std::string* name);
// The temporary file made last no longer needs removing (it was renamed
// into place, or removed).
void forget_temporary();
// Removes the temporary file in flight, if there is one, and forgets it;
// errno is kept.
void remove_temporary();

// Writes a whole file by way of a temporary file beside it.  begin opens
// the temporary file; commit flushes its data to disk, closes it and
// renames it over the final name; abandon removes it.  Each reports its
// failure itself (with the final name) and returns false then.
class replacement_file {
 public:
  explicit replacement_file(const char* name) : name_(name) {}
  ~replacement_file() { abandon(); }
  replacement_file(const replacement_file&) = delete;
  replacement_file& operator=(const replacement_file&) = delete;
  // mode is given to the new file (and its owner is the old file's, where
  // the system allows): pass the old file's status, or null for a new one.
  bool begin(const struct stat* old);
  // Only makes the temporary file, with mode 0600, reporting nothing:
  // false with errno set.
  bool create();
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  const std::string& temporary_name() const { return temp_; }
  bool commit() { return flush() && rename_into_place(); }
  // commit in two steps, for a caller that must choose how the file takes
  // its name.  flush writes the data out to disk and closes the file (the
  // temporary file is removed when that fails).
  bool flush();
  // Then, once flushed: gives the file its name only where nothing has it.
  // False with errno EEXIST when something does, or EOPNOTSUPP when the
  // file system cannot tell (the file stays, for rename_into_place), else
  // after reporting the failure (the file is removed).
  bool link_into_place();
  // Or renames it over whatever has the name.
  bool rename_into_place();
  void abandon();

 private:
  std::string name_;
  std::string dir_;   // the leading part of name_, with its slash
  std::string temp_;  // dir_ and the temporary name
  int fd_ = -1;
  bool flushed_ = false;  // closed, and waiting for its name
};

// Takes an exclusive advisory lock on the archive open as fd (a regular
// file named name), for as long as the descriptor stays open.  When the
// lock is held elsewhere, says once that it waits and waits, or, under
// --no-wait-lock, ends the program with a fatal error.  Returns false
// (having reported nothing) when the file system cannot lock.
bool lock_archive(int fd, const char* name);
