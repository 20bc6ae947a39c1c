// The dumpdir: the value that lists a directory's entries in an
// incremental dump, read from a member or made by the scan, with an index
// to find a name and iterators to walk the entries, and its verbose
// listing.
//
// A dumpdir lists a directory's entries, each a letter and a name ended by
// a NUL, the whole ended by an empty entry.  Y marks a non-directory stored
// in this archive, N one that is not, D a subdirectory; R and T name the
// source and target of a directory rename and X asks for a temporary
// directory when renames form a cycle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "member.h"

// ---------------------------------------------------------------------------
// The dumpdir object: the contents and an index of some of its entries in
// contents order, so that a name is found by binary search.

struct dumpdir {
  std::string contents;       // entries and the final empty entry
  size_t elc = 0;             // entries in contents (the final empty one not counted)
  std::vector<size_t> index;  // offsets of the indexed entries' letters
};
using dumpdir_ptr = std::unique_ptr<dumpdir>;

// Indexes the entries whose letter is in letters (every entry when letters
// is null).  The contents are copied, up to their final empty entry or the
// end of the view, whichever comes first; a missing final NUL is supplied.
dumpdir_ptr dumpdir_create0(std::string_view contents, const char* letters);
// Indexes only the Y, N and D entries.
dumpdir_ptr dumpdir_create(std::string_view contents);
// The indexed entry (pointing at its letter) whose name is name, or null.
// A null dump finds nothing.
const char* dumpdir_locate(const dumpdir* dump, const char* name);

// Walks every entry (all) or the indexed ones; each call returns the next
// entry starting at its letter, null at the end.
struct dumpdir_iter {
  const dumpdir* dump = nullptr;
  bool all = false;
  size_t pos = 0;
};
const char* dumpdir_first(const dumpdir* dump, bool all, dumpdir_iter* it);
const char* dumpdir_next(dumpdir_iter* it);

// ---------------------------------------------------------------------------
// Members.

// Loads member m's dumpdir from its data blocks when it has none yet;
// returns whether the member carries one.
bool is_dumpdir(member& m);
// Reads member m's data (after its header block) into m.info.dumpdir.
void get_kuv_dumpdir(member& m);
// Prints contents for the verbose listing.
void list_dumpdir(const char* contents, size_t size);
