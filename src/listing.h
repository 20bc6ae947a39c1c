// Member listing: the -t and -tv lines, volume labels and --test-label.
#pragma once

#include <optional>
#include <string>

#include "common.h"
#include "member.h"

// Widths of the owner/group/size column and of the time column.  They grow
// to the widest value printed so far and never shrink, so columns line up
// across the whole run.
inline int ugswidth = 19;
inline int datewidth = 16;

// The label line has been printed, or a 'V' header was listed.
inline bool volume_label_printed = false;

// The list subcommand's per-member action: prints member m (decoded) at the
// current verbosity and skips its data.
void list_archive(member& m);
// Prints member m; with a posix archive whose label was not shown yet, the
// label line comes first.  A negative block_ordinal means the current block;
// block numbers count back over the member's long-name records.
void print_header(const member& m, off_t block_ordinal);
// The -v line of a header being written (in the format being written), whose
// first block (its long-name records' when it has them) is block_ordinal;
// the driver installs it as the header writer's lister.
void list_written_header(pelk_stat_info* st, union block* header, off_t block_ordinal);
// The printer itself: the name alone at verbosity 1, the long line above;
// with --list-format=json one JSON object per member at any verbosity.
void simple_print_header(const member& m, off_t block_ordinal);
// The volume number the JSON listing gives members of multi-volume
// archives; the volume module is above the listing, so the driver installs it.
void set_listing_volume_hook(int (*hook)());
// The line for a directory created while extracting (verbosity 2 and up);
// at most length characters of the quoted path are printed, with
// --block-number after block_ordinal (negative: the current block).
void print_for_mkdir(const char* dirname, size_t length, mode_t mode, off_t block_ordinal = -1);
// The label without its trailing " Volume N" suffix; none when it has none
// or nothing precedes the suffix.
std::optional<std::string> drop_volume_label_suffix(const std::string& label);
// The label line for volume_label, in the format of member m (the first
// one read).
void print_volume_label(const member& m);
// The --test-label subcommand.
void test_archive_label();
// The listing time text: "YYYY-MM-DD HH:MM", or with full
// "YYYY-MM-DD HH:MM:SS" and the fraction of a second without trailing zeros.
// A time that cannot be broken down prints as its seconds in decimal.
std::string pelktime(struct timespec t, bool full);
