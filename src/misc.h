// Small file-system and string helpers shared by the operations.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Working directories named by -C.  Entry 0 is the directory the program
// started in.

// Registers a -C directory and returns the index later names refer to it by.
// "." and its variants ("./", "././/") reuse the previous entry.  The text is
// copied.
int chdir_arg(const char* dir);
// Makes the directory of index i the working directory.  Relative entries
// are entered from the entry before them; each directory left is saved (as a
// descriptor, or by its absolute name when descriptors run short) so that
// returning to it does not depend on the names.  Failures are fatal.
void chdir_do(int i);
// Writing notes, at the block where a top-level name's members start, the
// working directory the name is relative to.
void chdir_mark(off_t block);
// While one of these lives (verifying what was just written), enter(block)
// makes current the directory noted for the member at that block; the old
// members of an appended archive, before the first note, are taken to be
// relative to the directory of the first name added.
// The working directory in effect before comes back after it.
class in_member_directories {
 public:
  in_member_directories();
  ~in_member_directories();
  in_member_directories(const in_member_directories&) = delete;
  in_member_directories& operator=(const in_member_directories&) = delete;
  void enter(off_t block);

 private:
  int here_ = -1;
};
// Number of directories registered beyond the starting one.
int chdir_count();

// The directory pelk started in, kept for names given relative to it that
// are opened once -C may have moved elsewhere (later volumes, the
// volume-number file).  Fatal when it cannot be kept.
void save_start_directory();
// While one of these lives, the working directory is the start directory
// (when one was saved); the one in effect before comes back after it.
class in_start_directory {
 public:
  in_start_directory();
  ~in_start_directory();
  in_start_directory(const in_start_directory&) = delete;
  in_start_directory& operator=(const in_start_directory&) = delete;

 private:
  int here_ = -1;
};

// Decodes backslash escapes in place (\\ \a \b \f \n \r \t \v \? and up to
// three octal digits); returns false when some escape was not recognised
// (it is then kept as it stands).
bool unquote_string(char* s);
// Removes trailing slashes in place, never the first character; returns s.
char* zap_slashes(char* s);
// stat when deref is true, lstat otherwise.
int deref_stat(bool deref, const char* name, struct stat* st);

// ---------------------------------------------------------------------------
// Removal.

enum remove_option {
  ORDINARY_REMOVE_OPTION = 0,        // a file or an empty directory
  RECURSIVE_REMOVE_OPTION = 1,       // a directory with everything in it
  WANT_DIRECTORY_REMOVE_OPTION = 2,  // as ordinary, but report a full directory
};

// Removes whatever stands at name.  Returns 1 when it is gone, 0 when it
// could not be removed (errno tells why), and -1 under
// WANT_DIRECTORY_REMOVE_OPTION when name is a directory that is not empty
// (it is left in place).  Recursive removal stops at the first entry that
// cannot be removed; what was removed before it stays removed.  Nothing is
// reported: callers do that.
int remove_any_file(const char* name, remove_option option);
// Removes everything in the directory open as fd, walking subdirectories
// by descriptor and never through a symbolic link; fd is closed in every
// case.  Stops at the first entry that cannot be removed and returns
// false with errno from that entry; true when the directory is empty.
bool remove_directory_contents(int fd);
// rmdir, except that the current and the root directory are never removed:
// for those errno becomes 0 and the result is -1.
int safer_rmdir(const char* name);
// True when name designates the current or the root directory ("/", "//",
// "/./", "/../", ".", "./", ".//./").
bool must_be_dot_or_slash(const char* name);
// True when this process cannot unlink a directory (it is not the
// super-user), so that unlink is worth trying before rmdir.
bool cannot_unlink_dir();

// ---------------------------------------------------------------------------
// Backups before overwriting.

// Moves an existing name aside under its backup name (backup_type) so that
// it can be overwritten.  Returns true when the caller may go on: the backup
// was made, or none was needed (no such file, a directory, a device or a
// remote name when this_is_the_archive).  Returns false, after reporting,
// when the name could not be examined or renamed; errno is then the cause.
bool maybe_backup_file(const char* name, bool this_is_the_archive);
// Notes that the archive name now has a backup under the name backup (a
// second name of the same file, or a copy), made by its writer once it held
// the lock: said under --verbose as a move is, and undone by removing it.
void note_archive_backup(const char* name, const std::string& backup);
// Moves the last backup made back to the name it replaced, if there is one
// (removes it, where it was a second name or a copy).
// errno is left as it was on entry, so a caller may report the failure that
// made it undo the backup.
void undo_last_backup();

// ---------------------------------------------------------------------------
// Directories, strings, names and times.

// The names of every entry of dir but "." and "..", each followed by a NUL
// byte, with one more NUL at the end: in the order the system gives them,
// or as --sort orders them.  Empty with errno set when the directory cannot
// be opened or read.
std::optional<std::string> savedir(const char* dir);
// The same for an open directory descriptor, which is closed in every case.
std::optional<std::string> savedir_fd(int fd);

// The order of --sort=name: byte order, with '/' before every other byte so
// that a directory's whole tree comes before the names that extend its last
// component ("d/a/x" before "d/a-b"), as the walk visits them.
bool sort_name_less(std::string_view a, std::string_view b);

// Replaces the text in slot by a copy of value; a null value clears it.
void assign_string(std::string* slot, const char* value);
void assign_string(std::optional<std::string>* slot, const char* value);

// The absolute canonical form of name: ".", ".." and symbolic links
// resolved (components need not exist), without trailing slashes.
std::string normalize_filename(const char* name);

// normalize_filename for the many directories of one walk.  A name is
// resolved from where the resolution of its leading directory stood, kept
// from an earlier call, so each directory costs the components it adds (one
// lstat for a plain name) rather than all of its ancestors again.  The
// results are those of normalize_filename while the directories already
// resolved are not replaced under the walk.  What is kept is the chain of
// the last name's leading directories (the name, its result and the links
// still allowed, for each): the memory goes with the depth of the tree, not
// with its size.  A walk in any order gets the right names; one that takes
// each directory after its parent, as a walk of the tree or a sorted list
// does, gets them at that cost.
class filename_normalizer {
 public:
  std::string normalize(const char* name);
  void clear();

 private:
  struct resolution {
    std::string name;    // as given, trailing slashes removed
    std::string result;  // before the trailing-slash clean-up
    int links_left;
  };
  std::vector<resolution> chain_;  // each entry a leading directory of the next
  std::string cwd_;
  bool cwd_known_ = false;
  unsigned long cwd_changes_ = 0;  // working_directory_changes when cwd_ was taken
};

// Replaces the leading directory old_prefix of name by new_prefix, only when
// name continues with "/" right after it (whole components only).
void replace_prefix(std::string* name, const char* old_prefix, size_t old_len,
                    const char* new_prefix, size_t new_len);

// Room for the text of any time stamp: a sign, 20 digits, a point, 9
// digits and the terminating NUL.
inline constexpr size_t TIMESPEC_STRSIZE_BOUND = 1 + 20 + 1 + 9 + 1;
// ".NNN" with the nanoseconds in nine digits, trailing zeros removed; ""
// for 0.  buf holds at least 11 bytes.  Returns buf.
char* code_ns_fraction(long ns, char* buf);
// Decimal seconds with a fraction, such as "-1.5" or "5": the one text form
// of a time stamp.  Nanoseconds outside 0..999999999 count as 0.  buf holds
// TIMESPEC_STRSIZE_BOUND bytes.  Returns buf.
char* code_timespec(struct timespec t, char* buf);

// Restores a file's access and modification times after it was read: on
// the descriptor when it is not negative, else on the name.  Returns the
// result of the call.
int set_file_atime(int fd, const char* name, const struct timespec times[2]);

// ---------------------------------------------------------------------------
// Reports of failed reads: warnings under --ignore-failed-read, which leave
// the exit status alone, and errors otherwise.

void close_diag(const char* name);
void open_diag(const char* name);
void read_diag_details(const char* name, off_t offset, size_t size);
void readlink_diag(const char* name);
void savedir_diag(const char* name);
void seek_diag_details(const char* name, off_t offset);
void stat_diag(const char* name);

// A name that vanished while the archive was being made (errno ENOENT, and
// not given on the command line) gets "File removed before we read it"
// (respectively "Directory removed ...") when that warning is enabled, and
// exit status 1 either way; anything else goes to diagfn.
void file_removed_diag(const char* name, bool top_level, void (*diagfn)(const char*));
void dir_removed_diag(const char* name, bool top_level, void (*diagfn)(const char*));

// ---------------------------------------------------------------------------
// Processes and memory.

// fork and pipe; a failure is fatal.
pid_t xfork();
void xpipe(int fd[2]);

// Allocates size bytes plus one page into raw (which owns them) and returns
// the first page-aligned address inside.
char* page_aligned_alloc(std::unique_ptr<char[]>* raw, size_t size);

// ---------------------------------------------------------------------------
// A reusable buffer for the names of a directory's entries.

struct namebuf {
  std::string buffer;     // the directory prefix, then the current entry
  size_t dir_length = 0;  // length of the prefix, which ends in "/"
};

// A buffer holding dir followed by "/" (unless it already ends in one).
namebuf namebuf_create(const char* dir);
// Puts name after the prefix; the text is valid until the next call.
const char* namebuf_name(namebuf* buf, const char* name);
// Releases the buffer's memory.
void namebuf_free(namebuf* buf);

// Opens a file to read its data with the given flags; under
// --atime-preserve=system the access time is left alone where the system
// allows (only the owner may ask for that; anyone else reads the usual way).
int open_input_file(const char* name, int flags);
