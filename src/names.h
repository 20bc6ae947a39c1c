// The names and patterns given by the user, member selection and exclusion.
//
// While options are parsed, names (with the matching flags in force) and -C
// directory changes are appended to an argument array in command-line order.
// Reading operations then gather them into the name list of patterns, which
// selects members and counts matches; writing operations take them one by
// one with name_next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "kuv/exclude.h"

// Bits of the matching-flags word: the pattern-matcher flags of <fnmatch.h>
// and three pattern bits above them.
inline constexpr int MATCH_FNM_PATHNAME = 1 << 0;     // wildcards do not match '/'
inline constexpr int MATCH_FNM_NOESCAPE = 1 << 1;
inline constexpr int MATCH_FNM_LEADING_DIR = 1 << 3;  // a name also matches everything below it
inline constexpr int MATCH_FNM_CASEFOLD = 1 << 4;
inline constexpr int PATTERN_WILDCARDS = EXCLUDE_WILDCARDS;  // 1 << 28
inline constexpr int PATTERN_INCLUDE = EXCLUDE_INCLUDE;      // 1 << 29
inline constexpr int PATTERN_ANCHORED = EXCLUDE_ANCHORED;    // 1 << 30

// True when neither --wildcards nor --no-wildcards was given: the not-found
// report then warns about names that look like patterns.
inline bool warn_regex_usage = true;

// The flags of the last flags entry passed while the argument array is read;
// new name-list nodes take them.
inline int matching_flags = 0;

// Kinds of argument-array entries.
enum name_entry_kind : unsigned char {
  NAME_ENTRY_FILE = 0,
  NAME_ENTRY_CHDIR = 1,
  NAME_ENTRY_FLAGS = 2,
};

// What name_next_elt hands out: the kind and the name, worked on where the
// argument array keeps it (valid until name_term).
struct name_elt {
  name_entry_kind kind;
  const char* name;
};

struct directory;  // the incremental-dump directory record

// A node of the name list.
struct name_node {
  name_node* next = nullptr;
  name_node* prev = nullptr;
  std::string pattern;          // the name or pattern; empty for a bare directory change
  size_t length = 0;            // pattern.size()
  int match_flags = 0;          // matching-flags word in force when the name was added
  bool from_command_line = false;
  int dir_index = 0;            // working-directory index; 0 is the start directory
  uintmax_t match_count = 0;
  directory* dir = nullptr;     // incremental dumps only
  name_node* parent = nullptr;  // directory tree of incremental dumps
  name_node* child = nullptr;
  name_node* sibling = nullptr;
  std::string canonical_name;
};

// The name list of nodes.  Nodes stay allocated until name_term, so
// pointers to nodes that were unlinked remain valid.  Listing, extracting,
// comparing and testing the label gather their names as records that
// only the functions below see (namelist stays null); the calls that hand
// out or take nodes (addname, name_scan, name_from_list, blank_name_list)
// turn the records into nodes first, in order and with their counts.
inline name_node* namelist = nullptr;
inline name_node* nametail = nullptr;

// Prepare / release the argument array, its texts, the records and the nodes.
void name_init();
void name_term();

// Appends a name with its matching-flags word (a flags entry first when the
// word differs from that of the previous name).  The text is copied.
void name_add_name(std::string_view name, int flags);
// Appends a -C directory change.
void name_add_dir(const char* dir);

// --sort=name: orders the names between directory changes as the walk
// orders a directory's entries (sort_name_less), each keeping its
// matching flags, so that a list given on the command line or by -T comes
// out in the order of the walk.
void name_array_sort();

// Calls fn for every name and directory change of the argument array, in
// order, without taking them (the array is read again by name_next).
void name_array_visit(void (*fn)(name_entry_kind kind, const char* text, void* data), void* data);

// The next argument-array entry, trailing slashes removed and (with
// --unquote) escapes decoded; null at the end.  With change_dirs, directory
// changes are carried out (fatal on failure) and never returned.
const name_elt* name_next_elt(bool change_dirs);
// The next name for creating, with directory changes carried out; null at the end.
const char* name_next(bool change_dirs);

// Moves names from the argument array to the name list: all of them (the
// array is then left empty), or with -s (same_order_option) just the next one.
void name_gather();
// Appends a node (count 0, flags matching_flags); a null name makes an
// empty pattern.
name_node* addname(const char* name, int dir_index, bool from_command_line, name_node* parent);
// Unlinks a node from the name list.
void remname(name_node* node);
// Code that relinks or edits nodes of the list other than through addname
// and remname calls this, so that the look-up index of the list is rebuilt.
void namelist_changed();

// Is this archive member selected?  Counts the match and changes to the
// node's directory.
bool name_match(const char* name);
// True when the name list selects the member name only as lying inside a
// named directory, while ".." components in the rest of the name lead out
// of it (the operand etc/motd and the member etc/motd/../../x): made safe,
// such a name would land outside what was asked for.  False when the list
// selects everything, or some name matches the whole member name or a
// leading directory followed by no "..".
bool name_selected_through_dot_dot_p(const char* name);
// First node matching the name (no counting, no directory change); with -s
// gathers further names while the held one has already matched.
name_node* name_scan(const char* name);
// May reading stop after this member (--occurrence satisfied)?
bool all_names_found(pelk_stat_info* st);
// Reports each name that did not match enough times, then drops the list.
void names_notfound();

// The sorted, expanded name list of incremental dumps is made by
// collect_and_sort_names (incremen.h).
// The next node not yet processed, its count raised to 1 and its directory
// change made; null at the end.
name_node* name_from_list();
// Resets every count and the name_from_list cursor.
void blank_name_list();

// User-given names that are not directories (incremental dumps).
void register_individual_file(const char* name);
bool is_individual_file(const char* name);

// Is the name excluded by the --exclude family?
bool excluded_name(const char* name);
// --exclude-vcs: the metadata names of version-control systems, as literal names.
void exclude_vcs_names();
// --exclude-backups: backup and lock file patterns.
void exclude_backup_names();

// dir and name joined by one slash (none added when dir is empty or ends in one).
std::string new_name(const char* dir, const char* name);

// exclude_fnmatch, the single-pattern matcher shared with the exclusion
// lists, is declared in kuv/exclude.h.

// Exclusion tags recorded by --exclude-tag* and --exclude-caches*; the
// create operation consults them.
enum exclusion_tag_kind {
  exclusion_tag_contents, // exclude the directory's contents but the tag
  exclusion_tag_under,    // exclude everything under the directory
  exclusion_tag_all,      // exclude the directory itself
};
struct exclusion_tag {
  std::string name;
  exclusion_tag_kind kind;
  bool cachedir_test; // the tag file must carry the cache-directory signature
};
inline std::vector<exclusion_tag> exclusion_tags;
