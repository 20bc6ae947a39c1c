// The names and patterns given by the user, member selection and exclusion.
#include "names.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#include "dirwalk.h"
#include "kuv/quotearg.h"
#include "misc.h"
#include "paxerror.h"
#include "paxnames.h"

static_assert(MATCH_FNM_PATHNAME == FNM_PATHNAME && MATCH_FNM_NOESCAPE == FNM_NOESCAPE &&
              MATCH_FNM_LEADING_DIR == FNM_LEADING_DIR && MATCH_FNM_CASEFOLD == FNM_CASEFOLD);

// ---------------------------------------------------------------------------
// The argument array: names, directory changes and flags changes in
// command-line order.  Names are copied, so callers may hand us temporary
// texts (the -T reader, PELK_OPTIONS).

namespace {

struct name_array_entry {
  name_entry_kind kind;
  int flags;         // NAME_ENTRY_FLAGS
  std::string text;  // NAME_ENTRY_FILE and NAME_ENTRY_CHDIR
};

}  // namespace

static std::vector<name_array_entry> name_array;
static size_t name_index;  // read cursor

// The working copy handed out by name_next_elt.
static std::string name_buffer;
static name_elt current_elt;

// Every node ever made; unlinking a node leaves it here, so callers' pointers
// stay valid until name_term.
static std::deque<name_node> node_pool;

// The cursor of name_from_list.
static name_node* kuv_list_name;

// The directory index carried from one gathering to the next (-s gathers
// one name at a time).
static int gather_dir_index;
// With -s, the single node that holds the current name.
static name_node* held_node;

static string_set individual_file_table;

// The flags of the previously added name.  It starts at 0, the value
// matching_flags has before any flags entry was read.
static int prev_flags;

static void check_name_alloc() {
  // Room for ten entries at first; the vector grows by its own rule after.
  if (name_array.capacity() == 0) name_array.reserve(10);
}

void name_init() {
  check_name_alloc();
  name_buffer.reserve(102);
}

void name_term() {
  name_array.clear();
  name_array.shrink_to_fit();
  name_index = 0;
  name_buffer.clear();
  name_buffer.shrink_to_fit();
  namelist = nametail = nullptr;
  namelist_changed();
  kuv_list_name = nullptr;
  held_node = nullptr;
  node_pool.clear();
  prev_flags = 0;
  matching_flags = 0;
  gather_dir_index = 0;
}

void name_add_name(const char* name, int flags) {
  check_name_alloc();
  if (flags != prev_flags) {
    name_array.push_back(name_array_entry{NAME_ENTRY_FLAGS, flags, {}});
    prev_flags = flags;
  }
  name_array.push_back(name_array_entry{NAME_ENTRY_FILE, 0, name});
}

void name_add_dir(const char* dir) {
  check_name_alloc();
  name_array.push_back(name_array_entry{NAME_ENTRY_CHDIR, 0, dir});
}

// The name as name_next_elt will hand it out.
static std::string name_array_key(const std::string& text) {
  std::string key = text;
  key.resize(strlen(zap_slashes(key.data())));
  if (unquote_option) {
    unquote_string(key.data());
    key.resize(strlen(key.c_str()));
  }
  return key;
}

void name_array_sort() {
  struct sorted_name {
    std::string key;
    int flags;
    std::string text;
  };
  std::vector<name_array_entry> out;
  std::vector<sorted_name> run;
  int flags = 0;  // in force while the array is read, as name_next_elt tracks it
  int out_flags = 0;
  auto flush_run = [&] {
    std::stable_sort(run.begin(), run.end(),
                     [](const sorted_name& a, const sorted_name& b) { return sort_name_less(a.key, b.key); });
    for (sorted_name& n : run) {
      if (n.flags != out_flags) {
        out.push_back(name_array_entry{NAME_ENTRY_FLAGS, n.flags, {}});
        out_flags = n.flags;
      }
      out.push_back(name_array_entry{NAME_ENTRY_FILE, 0, std::move(n.text)});
    }
    run.clear();
  };
  for (size_t i = name_index; i < name_array.size(); i++) {
    name_array_entry& ep = name_array[i];
    switch (ep.kind) {
      case NAME_ENTRY_FLAGS: flags = ep.flags; break;
      case NAME_ENTRY_FILE:
        run.push_back(sorted_name{name_array_key(ep.text), flags, std::move(ep.text)});
        break;
      case NAME_ENTRY_CHDIR:
        flush_run();
        out.push_back(std::move(ep));
        break;
    }
  }
  flush_run();
  name_array.resize(name_index);
  for (name_array_entry& ep : out) name_array.push_back(std::move(ep));
  prev_flags = out_flags;
}

void name_array_visit(void (*fn)(name_entry_kind kind, const char* text, void* data), void* data) {
  for (size_t i = name_index; i < name_array.size(); i++)
    if (name_array[i].kind != NAME_ENTRY_FLAGS) fn(name_array[i].kind, name_array[i].text.c_str(), data);
}

const name_elt* name_next_elt(bool change_dirs) {
  while (name_index < name_array.size()) {
    name_array_entry& ep = name_array[name_index++];
    if (ep.kind == NAME_ENTRY_FLAGS) {
      matching_flags = ep.flags;
      continue;
    }
    // Nothing reads an entry behind the cursor again: its text moves out,
    // so that a long list is not held twice once it is gathered.
    name_buffer = std::move(ep.text);
    ep.text = std::string();
    name_buffer.resize(strlen(zap_slashes(name_buffer.data())));

    if (ep.kind == NAME_ENTRY_CHDIR && change_dirs) {
      if (chdir(name_buffer.c_str()) != 0) chdir_fatal(name_buffer.c_str());
      working_directory_changes++;
      continue;
    }
    if (unquote_option) {
      unquote_string(name_buffer.data());
      name_buffer.resize(strlen(name_buffer.c_str()));
    }
    if (incremental_option) register_individual_file(name_buffer.c_str());
    current_elt = name_elt{ep.kind, name_buffer.c_str()};
    return &current_elt;
  }
  return nullptr;
}

const char* name_next(bool change_dirs) {
  const name_elt* ep = name_next_elt(change_dirs);
  return ep ? ep->name : nullptr;
}

// ---------------------------------------------------------------------------
// The name list.

static name_node* new_node() {
  return &node_pool.emplace_back();
}

name_node* addname(const char* name, int dir_index, bool from_command_line, name_node* parent) {
  name_node* node = new_node();
  node->pattern = name ? name : "";
  node->length = node->pattern.size();
  node->match_flags = matching_flags;
  node->from_command_line = from_command_line;
  node->dir_index = dir_index;
  node->match_count = 0;
  node->parent = parent;
  node->prev = nametail;
  node->next = nullptr;
  namelist_changed();
  if (nametail)
    nametail->next = node;
  else
    namelist = node;
  nametail = node;
  return node;
}

void remname(name_node* node) {
  if (!node->prev && namelist != node) return;  // not in the list
  namelist_changed();
  if (node->prev)
    node->prev->next = node->next;
  else
    namelist = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    nametail = node->prev;
  node->next = node->prev = nullptr;
}

// Appends the node that carries a final directory change, once.
static void add_dir_change_node() {
  if (nametail && nametail->pattern.empty() && !nametail->from_command_line &&
      nametail->dir_index == gather_dir_index)
    return;
  addname(nullptr, gather_dir_index, false, nullptr);
}

// The next name to gather, the directory changes before it registered.  An
// empty name selects no member and no report names it; it is passed over,
// so that it cannot pass for the node that selects every member.
static const name_elt* next_name_to_gather() {
  const name_elt* ep;
  while ((ep = name_next_elt(false)) && (ep->kind == NAME_ENTRY_CHDIR || !*ep->name))
    if (ep->kind == NAME_ENTRY_CHDIR) gather_dir_index = chdir_arg(ep->name);
  return ep;
}

void name_gather() {
  const name_elt* ep;
  if (same_order_option) {
    ep = next_name_to_gather();
    if (ep) {
      if (!held_node) held_node = new_node();
      name_node* node = held_node;
      node->pattern = ep->name;
      node->length = node->pattern.size();
      node->match_flags = matching_flags;
      node->from_command_line = true;
      node->dir_index = gather_dir_index;
      node->match_count = 0;
      node->next = node->prev = nullptr;
      namelist = nametail = node;
    } else if (gather_dir_index) {
      add_dir_change_node();
    }
    return;
  }

  for (;;) {
    int dir_before = gather_dir_index;
    ep = next_name_to_gather();
    if (!ep) {
      if (gather_dir_index != dir_before) add_dir_change_node();
      return;
    }
    addname(ep->name, gather_dir_index, true, nullptr);
  }
}

// With --occurrence N a name is done when it matched exactly N times;
// otherwise when it matched at all.
static bool is_found(const name_node* node) {
  return occurrence_option ? node->match_count == occurrence_option : node->match_count > 0;
}

static bool was_found(const name_node* node) {
  return occurrence_option ? node->match_count >= occurrence_option : node->match_count > 0;
}

// With -s the held name gives way to the next one only when it is done:
// under --occurrence N a name dropped after fewer matches would be neither
// selected at its Nth match nor reported as missing.
static bool held_name_done() { return namelist && was_found(namelist); }

// With -s, does the argument array still hold names not yet gathered?
static bool names_left_to_gather() {
  for (size_t i = name_index; i < name_array.size(); i++)
    if (name_array[i].kind == NAME_ENTRY_FILE && !name_array[i].text.empty()) return true;
  return false;
}

// A long list of names (a -T file, say) is looked up through an index
// instead of being tried name by name for every member.  Literal names go
// into a hash by their text: such a name can only match a member where it
// equals the part of the member name between a start (the beginning, or
// after a slash when it is not anchored) and an end (the end, or a slash
// when it also matches what lies below it).  Every candidate found so is
// checked by the matcher itself, and the first matching node in list order
// wins, as it does in the plain walk, so selections and counts are the same.
namespace {

// A literal name of the list; those of equal text are chained in list order.
struct literal_entry {
  std::string_view key;
  name_node* node;
  uint32_t seq;   // position in the list
  uint32_t next;  // the next entry of the same text, or NO_ENTRY
};

constexpr uint32_t NO_ENTRY = UINT32_MAX;

// The literal names by their text, in an open-addressed table of entry
// numbers (some 40 bytes a name in all).
struct namelist_index {
  unsigned long generation = 0;
  bool built = false;
  std::vector<literal_entry> literals;
  std::vector<uint32_t> slots;  // the first entry of each text, or NO_ENTRY; a power of two long
  std::vector<bool> lengths;    // the lengths of the texts: a part of another length needs no look-up
  std::vector<std::pair<size_t, name_node*>> others;  // patterns, in list order
  size_t longest = 0;
  bool unanchored = false;
  bool leading_dir = false;
};

}  // namespace

static unsigned long namelist_generation = 0;
static namelist_index the_index;
static constexpr size_t INDEX_THRESHOLD = 32;

void namelist_changed() { namelist_generation++; }

static bool literal_node_p(const name_node* p) {
  if (p->match_flags & FNM_CASEFOLD) return false;
  if (!(p->match_flags & EXCLUDE_WILDCARDS)) return true;
  return p->pattern.find_first_of("*?[]\\") == std::string::npos;
}

// The slot of the text: the one holding its chain, or the empty one where
// its chain would go.
static uint32_t* find_slot(namelist_index& ix, std::string_view key) {
  size_t mask = ix.slots.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
    uint32_t& slot = ix.slots[i];
    if (slot == NO_ENTRY || ix.literals[slot].key == key) return &slot;
  }
}

// The index of the current list, or null when the list is short or held
// one name at a time.
static namelist_index* current_index() {
  if (same_order_option) return nullptr;
  namelist_index& ix = the_index;
  if (ix.built && ix.generation == namelist_generation) return ix.literals.empty() ? nullptr : &ix;
  ix = namelist_index{};
  ix.generation = namelist_generation;
  ix.built = true;
  size_t count = 0;
  for (name_node* p = namelist; p && count < INDEX_THRESHOLD; p = p->next) count++;
  if (count < INDEX_THRESHOLD) return nullptr;
  size_t seq = 0;
  for (name_node* p = namelist; p; p = p->next, seq++) {
    if (p->pattern.empty()) continue;
    if (!literal_node_p(p) || seq >= NO_ENTRY) {
      ix.others.emplace_back(seq, p);
      continue;
    }
    ix.literals.push_back({p->pattern, p, static_cast<uint32_t>(seq), NO_ENTRY});
    if (p->pattern.size() > ix.longest) ix.longest = p->pattern.size();
    if (!(p->match_flags & EXCLUDE_ANCHORED)) ix.unanchored = true;
    if (p->match_flags & FNM_LEADING_DIR) ix.leading_dir = true;
  }
  if (ix.literals.empty()) return nullptr;
  ix.lengths.assign(ix.longest + 1, false);
  for (const literal_entry& e : ix.literals) ix.lengths[e.key.size()] = true;
  size_t size = 16;
  while (size < 2 * ix.literals.size()) size *= 2;
  ix.slots.assign(size, NO_ENTRY);
  // From the last entry to the first, so that each chain starts with the
  // earliest name of its text.
  for (size_t i = ix.literals.size(); i-- > 0;) {
    uint32_t& slot = *find_slot(ix, ix.literals[i].key);
    if (slot != NO_ENTRY) ix.literals[i].next = slot;
    slot = static_cast<uint32_t>(i);
  }
  return &ix;
}

static name_node* indexed_match(namelist_index& ix, const char* name) {
  std::string_view nv = name;
  size_t best_seq = SIZE_MAX;
  name_node* best = nullptr;
  auto try_key = [&](std::string_view key) {
    if (key.size() > ix.longest || !ix.lengths[key.size()]) return;
    for (uint32_t e = *find_slot(ix, key); e != NO_ENTRY; e = ix.literals[e].next) {
      const literal_entry& entry = ix.literals[e];
      if (entry.seq >= best_seq) break;
      if (exclude_fnmatch(entry.node->pattern.c_str(), name, entry.node->match_flags)) {
        best_seq = entry.seq;
        best = entry.node;
        break;
      }
    }
  };
  for (size_t start = 0;;) {
    std::string_view rest = nv.substr(start);
    if (rest.size() <= ix.longest) try_key(rest);
    if (ix.leading_dir) {
      std::string_view head = rest.substr(0, ix.longest + 1);
      for (size_t slash = head.find('/'); slash != std::string_view::npos; slash = head.find('/', slash + 1))
        try_key(head.substr(0, slash));
    }
    if (!ix.unanchored) break;
    size_t slash = nv.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& [seq, node] : ix.others) {
    if (seq >= best_seq) break;
    if (exclude_fnmatch(node->pattern.c_str(), name, node->match_flags)) return node;
  }
  return best;
}

static name_node* namelist_match(const char* name) {
  if (namelist_index* ix = current_index()) return indexed_match(*ix, name);
  for (name_node* p = namelist; p; p = p->next)
    if (!p->pattern.empty() && exclude_fnmatch(p->pattern.c_str(), name, p->match_flags)) return p;
  return nullptr;
}

bool name_match(const char* name) {
  size_t length = strlen(name);
  for (;;) {
    name_node* cursor = namelist;
    if (!cursor) return true;

    if (cursor->pattern.empty()) {
      chdir_do(cursor->dir_index);
      namelist = nametail = nullptr;
      return true;
    }

    cursor = namelist_match(name);
    if (cursor) {
      // The members inside a named directory count once, with the directory.
      // A pattern may be longer than the member name it matched (wildcards),
      // so look at the position only when it lies inside the name.
      bool inside = cursor->length < length && name[cursor->length] == '/' && recursion_option;
      if (!inside || cursor->match_count == 0) cursor->match_count++;
      if (starting_file_option) namelist = nametail = nullptr;
      chdir_do(cursor->dir_index);
      return is_found(cursor);
    }

    // With -s only the current name is held: once it is done, the next
    // one may match this member.
    if (!same_order_option || !held_name_done()) return false;
    name_gather();
    if (namelist->match_count) return false;
  }
}

bool name_selected_through_dot_dot_p(const char* name) {
  if (!contains_dot_dot(name) || !namelist || namelist->pattern.empty()) return false;
  std::string prefix;
  for (const name_node* p = namelist; p; p = p->next) {
    if (p->pattern.empty()) continue;
    int whole = p->match_flags & ~FNM_LEADING_DIR;
    if (exclude_fnmatch(p->pattern.c_str(), name, whole)) return false;
    if (!(p->match_flags & FNM_LEADING_DIR)) continue;
    // The longest leading directory the pattern names leaves the least
    // behind it; if that still has a "..", every shorter one has too.
    for (size_t i = strlen(name); i-- > 0;) {
      if (name[i] != '/') continue;
      prefix.assign(name, i);
      if (!exclude_fnmatch(p->pattern.c_str(), prefix.c_str(), whole)) continue;
      if (!contains_dot_dot(name + i + 1)) return false;
      break;
    }
  }
  return true;
}

name_node* name_scan(const char* name) {
  for (;;) {
    name_node* cursor = namelist_match(name);
    if (cursor) return cursor;
    if (!same_order_option || !held_name_done()) return nullptr;
    name_gather();
    if (namelist->match_count) return nullptr;
  }
}

bool all_names_found(pelk_stat_info* st) {
  if (!occurrence_option || st->name.empty() || st->trailing_slash) return false;
  // A list dropped by -K (or by a bare directory change) selects every
  // member from here on: nothing is left to be found.
  if (!namelist) return false;
  // With -s the list holds one name; the names still to come keep reading going.
  if (same_order_option && names_left_to_gather()) return false;
  const std::string& name = st->name;
  for (const name_node* p = namelist; p; p = p->next) {
    if (p->pattern.empty()) continue;
    if (!was_found(p)) return false;
    // More members of a named directory may still follow.
    if (p->length < name.size() && name[p->length] == '/' && name.compare(0, p->length, p->pattern) == 0)
      return false;
  }
  return true;
}

static void regex_usage_warning(const char* name) {
  if (warn_regex_usage && fnmatch_pattern_has_wildcards(name, 0)) {
    paxwarn(0, "Pattern matching characters used in file names");
    paxwarn(0, "Use --wildcards to enable pattern matching, or --no-wildcards to suppress this warning");
  }
}

void names_notfound() {
  for (const name_node* p = namelist; p; p = p->next) {
    if (p->pattern.empty() || was_found(p)) continue;
    regex_usage_warning(p->pattern.c_str());
    paxerror(0, p->match_count == 0 ? "%s: Not found in archive" : "%s: Required occurrence not found in archive",
             quotearg_colon(p->pattern.c_str()));
  }
  namelist = nametail = nullptr;

  // With -s the names never gathered were not found either.  Their
  // directory changes are not carried out: reporting needs none, and the
  // operation may still work relative to the directory it is in.
  if (same_order_option) {
    const name_elt* ep;
    while ((ep = name_next_elt(false))) {
      if (ep->kind != NAME_ENTRY_FILE || !*ep->name) continue;
      regex_usage_warning(ep->name);
      paxerror(0, "%s: Not found in archive", quotearg_colon(ep->name));
    }
  }
}

name_node* name_from_list() {
  if (!kuv_list_name) kuv_list_name = namelist;
  while (kuv_list_name && (kuv_list_name->match_count || kuv_list_name->pattern.empty()))
    kuv_list_name = kuv_list_name->next;
  if (!kuv_list_name) return nullptr;
  kuv_list_name->match_count = 1;
  chdir_do(kuv_list_name->dir_index);
  return kuv_list_name;
}

void blank_name_list() {
  kuv_list_name = nullptr;
  for (name_node* p = namelist; p; p = p->next) p->match_count = 0;
}

void register_individual_file(const char* name) {
  struct stat st;
  if (deref_stat(dereference_option, name, &st) == 0 && !S_ISDIR(st.st_mode))
    hash_string_insert(individual_file_table, name);
}

bool is_individual_file(const char* name) { return hash_string_lookup(&individual_file_table, name); }

// ---------------------------------------------------------------------------
// Exclusion.

bool excluded_name(const char* name) { return excluded_file_name(excluded, name); }

static void add_exclude_array(const char* const* table, size_t count, int flags) {
  if (!excluded) excluded = new_exclude();
  for (size_t i = 0; i < count; i++) add_exclude(excluded, table[i], flags);
}

void exclude_vcs_names() {
  static const char* const vcs_file_table[] = {
      "CVS",  ".cvsignore", "RCS",         "SCCS",    ".svn",  ".git",     ".gitignore",
      ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update", ".bzr", ".bzrignore",
      ".bzrtags", ".hg", ".hgignore", ".hgtags", "_darcs",
  };
  add_exclude_array(vcs_file_table, std::size(vcs_file_table), 0);
}

void exclude_backup_names() {
  static const char* const backup_file_table[] = {".#*", "*~", "#*#"};
  add_exclude_array(backup_file_table, std::size(backup_file_table), PATTERN_WILDCARDS);
}

std::string new_name(const char* dir, const char* name) {
  std::string r = dir;
  if (!r.empty() && r.back() != '/') r += '/';
  return r + name;
}
