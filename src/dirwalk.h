// Names reached through held directory descriptors.
//
// A name such as "a/b/c/f" is never handed whole to a system call: its
// leading directories are opened one component at a time, each relative to
// the one before, and the call takes the directory's descriptor and the last
// component ("f").  No path grows longer than one component, whatever the
// depth of the tree, and a directory swapped for something else between two
// calls cannot send the second one elsewhere.
//
// Each chain remembers the directories of the last name it resolved, so the
// next name in the same directory, or below it, costs no lookup.  It holds a
// bounded number of descriptors: those of the outermost directories, of the
// innermost ones and of every so many levels between; a level whose
// descriptor was closed is reopened from the nearest held one, and must be
// the same directory (device and inode) as before, or the name is reported
// as gone (ENOENT).  The chains start again when the working directory
// changes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

// Counts the changes of working directory, so that a directory held open
// for a relative name can tell that the name may lead elsewhere now.
inline unsigned long working_directory_changes = 0;

// How symbolic links among the leading directories of a name are treated.
enum walk_links {
  // As a path lookup would.  Under a follow limit (walk_follow_limit) a
  // component that ends beyond the limit is not followed.
  WALK_FOLLOW_LINKS,
  // Only a link made before a given time (walk_old_links_before) is
  // followed; its text is read from the link itself and resolved by the
  // same rule, so a link that this run made, or that someone put in a
  // directory's place since the run started, is never followed.
  WALK_OLD_LINKS,
};

// The rule of every chain from now on; the chains start again.
void walk_follow_links();
void walk_old_links_before(struct timespec t);
// Under WALK_FOLLOW_LINKS, the components of a name that end beyond limit
// bytes are opened without following a link; SIZE_MAX follows them all.
// Returns the limit in effect before.
size_t walk_follow_limit(size_t limit);

// The two chains: the one for the names being worked on, and one for a
// second name used with it in the same call (a link's target, a rename's
// source).
enum walk_chain { WALK_MAIN = 0, WALK_OTHER = 1 };

// The directory holding the last component of name, with *base set to that
// component (without trailing slashes, which are dropped): AT_FDCWD when the
// name has a single component, a held descriptor otherwise, valid until the
// next call on the same chain.  -1 with errno set when a leading directory
// cannot be reached (ENOENT when one is missing, ENOTDIR when one is not a
// directory or a link that may not be followed).  A name that is only
// slashes has base "/" and AT_FDCWD.
int walk_parent(const char* name, const char** base, walk_chain chain = WALK_MAIN);

// Closes every held descriptor: what the names lead to may have changed
// (something was removed or renamed by this program).
void walk_forget();

// The usual calls, by name through the main chain.
int walk_open(const char* name, int flags, mode_t mode = 0);
// stat when follow is true, lstat otherwise.
int walk_stat(const char* name, struct stat* st, bool follow);
// readlink into buf; the count as readlink returns it.
ssize_t walk_readlink(const char* name, char* buf, size_t size);
// renameat and linkat (without following a link at the existing name),
// the existing name reached through the other chain; a rename makes the
// chains start again.
int walk_rename(const char* from, const char* to);
int walk_link(const char* existing, const char* name);
// unlinkat with flags (0 or AT_REMOVEDIR); a directory removed makes the
// chains start again.
int walk_unlink(const char* name, int flags);
// True when the directory holding name's last component is the directory
// dev and ino (or the working directory, which is not checked); false with
// errno set when it cannot be reached, false with errno ENOENT when another
// directory has taken its place.
bool walk_parent_is(const char* name, dev_t dev, ino_t ino);
