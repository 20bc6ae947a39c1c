// Small file-system and string helpers shared by the operations.
#pragma once

#include <sys/stat.h>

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
// Number of directories registered beyond the starting one.
int chdir_count();

// Decodes backslash escapes in place (\\ \a \b \f \n \r \t \v \? and up to
// three octal digits); returns false when some escape was not recognised
// (it is then kept as it stands).
bool unquote_string(char* s);
// Removes trailing slashes in place, never the first character; returns s.
char* zap_slashes(char* s);
// stat when deref is true, lstat otherwise.
int deref_stat(bool deref, const char* name, struct stat* st);
