// The name of the archive in use, among the names of its volumes.
//
// The -f names name the volumes in turn.  The volume module moves to the
// next one at each change of volume, and a name given at its prompt or by
// the info script replaces the one in use for the rest of the run; the
// command line's list itself is never written.  Whatever opens the archive
// or names it in a message asks here which name is in use.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The name of the archive (the volume) in use; "-" when there is none.
const char* current_archive_name();
// Its place among the -f names, the first being 0.
size_t current_archive_index();
// Moves on to the next name; true when the names were used up and the
// first is in use again.
bool next_archive_name();
// Replaces the name in use for the rest of the run.
void rename_current_archive(const std::string& name);
// Every volume's name as it stands now, in the order of the -f names.
std::vector<std::string> archive_names_in_use();
// Back to the first -f name, with no name replaced.
void reset_archive_names();
