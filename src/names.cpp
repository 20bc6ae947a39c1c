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
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common.h"
#include "dirwalk.h"
#include "kuv/exclude.h"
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

// The texts of the argument array, end to end in large chunks: a name costs
// its bytes and its terminator, and stays where it was put, so that the
// gathered names can point at it.
class text_arena {
 public:
  char* store(const char* s, size_t n) {
    if (n >= CHUNK / 4) return own_chunk(s, n);
    if (n + 1 > left_) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(CHUNK));
      next_ = chunks_.back().get();
      left_ = CHUNK;
    }
    char* r = next_;
    memcpy(r, s, n);
    r[n] = '\0';
    next_ += n + 1;
    left_ -= n + 1;
    return r;
  }
  void clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    next_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr size_t CHUNK = 64 * 1024;
  char* own_chunk(const char* s, size_t n) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(n + 1));
    char* r = chunks_.back().get();
    memcpy(r, s, n);
    r[n] = '\0';
    return r;
  }
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

struct name_array_entry {
  char* text;  // NAME_ENTRY_FILE and NAME_ENTRY_CHDIR, in the arena
  int flags;   // NAME_ENTRY_FLAGS
  name_entry_kind kind;
};

}  // namespace

static text_arena name_texts;
static std::deque<name_array_entry> name_array;
static size_t name_index;  // read cursor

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

static void drop_gathered();

void name_init() {}

void name_term() {
  name_array.clear();
  name_array.shrink_to_fit();
  name_index = 0;
  namelist = nametail = nullptr;
  drop_gathered();
  namelist_changed();
  name_texts.clear();
  kuv_list_name = nullptr;
  held_node = nullptr;
  node_pool.clear();
  prev_flags = 0;
  matching_flags = 0;
  gather_dir_index = 0;
}

void name_add_name(std::string_view name, int flags) {
  if (flags != prev_flags) {
    name_array.push_back(name_array_entry{nullptr, flags, NAME_ENTRY_FLAGS});
    prev_flags = flags;
  }
  name_array.push_back(name_array_entry{name_texts.store(name.data(), name.size()), 0, NAME_ENTRY_FILE});
}

void name_add_dir(const char* dir) {
  name_array.push_back(name_array_entry{name_texts.store(dir, strlen(dir)), 0, NAME_ENTRY_CHDIR});
}

// The name as name_next_elt will hand it out.
static std::string name_array_key(const char* text) {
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
    char* text;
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
        out.push_back(name_array_entry{nullptr, n.flags, NAME_ENTRY_FLAGS});
        out_flags = n.flags;
      }
      out.push_back(name_array_entry{n.text, 0, NAME_ENTRY_FILE});
    }
    run.clear();
  };
  for (size_t i = name_index; i < name_array.size(); i++) {
    name_array_entry& ep = name_array[i];
    switch (ep.kind) {
      case NAME_ENTRY_FLAGS: flags = ep.flags; break;
      case NAME_ENTRY_FILE: run.push_back(sorted_name{name_array_key(ep.text), flags, ep.text}); break;
      case NAME_ENTRY_CHDIR:
        flush_run();
        out.push_back(ep);
        break;
    }
  }
  flush_run();
  name_array.resize(name_index);
  name_array.insert(name_array.end(), out.begin(), out.end());
  prev_flags = out_flags;
}

void name_array_visit(void (*fn)(name_entry_kind kind, const char* text, void* data), void* data) {
  for (size_t i = name_index; i < name_array.size(); i++)
    if (name_array[i].kind != NAME_ENTRY_FLAGS) fn(name_array[i].kind, name_array[i].text, data);
}

const name_elt* name_next_elt(bool change_dirs) {
  while (name_index < name_array.size()) {
    name_array_entry& ep = name_array[name_index++];
    if (ep.kind == NAME_ENTRY_FLAGS) {
      matching_flags = ep.flags;
      continue;
    }
    // Nothing reads an entry behind the cursor again, so its text is
    // worked on where it lies: both steps only shorten it.
    char* text = zap_slashes(ep.text);
    if (ep.kind == NAME_ENTRY_CHDIR && change_dirs) {
      if (chdir(text) != 0) chdir_fatal(text);
      working_directory_changes++;
      continue;
    }
    if (unquote_option) unquote_string(text);
    if (incremental_option) register_individual_file(text);
    current_elt = name_elt{ep.kind, text};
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
//
// The operations that only select members (listing, extracting, comparing,
// testing the label) keep the gathered names without a node each: a record
// of the name's text in the argument texts, its flags, its directory and its
// count.  The other operations work on nodes; a call that needs nodes turns
// the records into nodes first, in order and with their counts.  At most one
// of the two forms holds names at a time.

namespace {

struct gathered_name {
  const char* text;  // in the argument texts; "" for a bare directory change
  size_t length;
  uintmax_t match_count;
  int match_flags;
  int dir_index;
};

// A name of the list as selection sees it, whichever form holds it.
struct list_name {
  const char* text;
  size_t length;
  int match_flags;
  int dir_index;
  uintmax_t* match_count;
  name_node* node;  // null for a record
  bool empty() const { return !*text; }
};

}  // namespace

static std::vector<gathered_name> gathered;

static list_name view(name_node* p) {
  return {p->pattern.c_str(), p->length, p->match_flags, p->dir_index, &p->match_count, p};
}
static list_name view(gathered_name& g) { return {g.text, g.length, g.match_flags, g.dir_index, &g.match_count, nullptr}; }

// Calls fn for each name of the list in order while it returns true; false
// when fn stopped the walk.
template <typename Fn>
static bool walk_list(Fn fn) {
  for (gathered_name& g : gathered)
    if (!fn(view(g))) return false;
  for (name_node* p = namelist; p; p = p->next)
    if (!fn(view(p))) return false;
  return true;
}

static bool list_empty_p() { return gathered.empty() && !namelist; }
// The first name; the list is not empty.
static list_name first_name() { return gathered.empty() ? view(namelist) : view(gathered.front()); }

static void drop_gathered() {
  gathered.clear();
  gathered.shrink_to_fit();
}

// Empties the list (the nodes stay allocated).
static void drop_list() {
  namelist = nametail = nullptr;
  drop_gathered();
  namelist_changed();
}

static name_node* new_node() {
  return &node_pool.emplace_back();
}

// Turns the records into nodes, for the callers that work on nodes.
static void make_nodes() {
  if (gathered.empty()) return;
  std::vector<gathered_name> records = std::move(gathered);
  drop_gathered();
  int flags = matching_flags;
  for (const gathered_name& r : records) {
    matching_flags = r.match_flags;
    addname(r.length ? r.text : nullptr, r.dir_index, r.length != 0, nullptr)->match_count = r.match_count;
  }
  matching_flags = flags;
}

name_node* addname(const char* name, int dir_index, bool from_command_line, name_node* parent) {
  make_nodes();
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

// Appends the entry that carries a final directory change, once.
static void add_dir_change_node(bool records) {
  if (records) {
    if (!gathered.empty() && !gathered.back().length && gathered.back().dir_index == gather_dir_index) return;
    gathered.push_back(gathered_name{"", 0, 0, matching_flags, gather_dir_index});
    return;
  }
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

// Are the names gathered as records?  Only where nothing asks for nodes.
static bool gather_records_p() {
  if (same_order_option || namelist) return false;
  switch (subcommand_option) {
    case LIST_SUBCOMMAND:
    case EXTRACT_SUBCOMMAND:
    case DIFF_SUBCOMMAND:
    case TEST_LABEL_SUBCOMMAND: return true;
    default: return false;
  }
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
      add_dir_change_node(false);
    }
    return;
  }

  bool records = gather_records_p();
  if (records) {
    size_t names = 0;
    for (size_t i = name_index; i < name_array.size(); i++) names += name_array[i].kind == NAME_ENTRY_FILE;
    gathered.reserve(gathered.size() + names + 1);
  }
  for (;;) {
    int dir_before = gather_dir_index;
    ep = next_name_to_gather();
    if (!ep) {
      if (gather_dir_index != dir_before) add_dir_change_node(records);
      break;
    }
    if (records) {
      gathered.push_back(gathered_name{ep->name, strlen(ep->name), 0, matching_flags, gather_dir_index});
      namelist_changed();
    } else {
      addname(ep->name, gather_dir_index, true, nullptr);
    }
  }
  // Every entry is behind the cursor now; only the texts are still needed.
  name_array.clear();
  name_array.shrink_to_fit();
  name_index = 0;
}

// With --occurrence N a name is done when it matched exactly N times;
// otherwise when it matched at all.
static bool is_found(uintmax_t count) { return occurrence_option ? count == occurrence_option : count > 0; }

static bool was_found(uintmax_t count) { return occurrence_option ? count >= occurrence_option : count > 0; }

// With -s the held name gives way to the next one only when it is done:
// under --occurrence N a name dropped after fewer matches would be neither
// selected at its Nth match nor reported as missing.
static bool held_name_done() { return namelist && was_found(namelist->match_count); }

// With -s, does the argument array still hold names not yet gathered?
static bool names_left_to_gather() {
  for (size_t i = name_index; i < name_array.size(); i++)
    if (name_array[i].kind == NAME_ENTRY_FILE && *name_array[i].text) return true;
  return false;
}

// A long list of names (a -T file, say) is looked up through an index
// instead of being tried name by name for every member.  Literal names go
// into a hash by their text: such a name can only match a member where it
// equals the part of the member name between a start (the beginning, or
// after a slash when it is not anchored) and an end (the end, or a slash
// when it also matches what lies below it).  Every candidate found so is
// checked by the matcher itself, and the first matching name in list order
// wins, as it does in the plain walk, so selections and counts are the same.
namespace {

constexpr uint32_t NO_ENTRY = UINT32_MAX;
constexpr uint32_t NOT_LITERAL = UINT32_MAX - 1;

// The first position of a text (or NO_ENTRY) and a part of the text's hash.
struct index_slot {
  uint32_t first;
  uint32_t tag;
};

// The names by their position in the list; the literal ones by their text,
// in an open-addressed table of positions (some 16 bytes a name).
struct namelist_index {
  unsigned long generation = 0;
  bool built = false;
  std::vector<name_node*> nodes;  // by position, when nodes hold the list
  std::vector<uint32_t> chain;    // by position: the next literal of the same text, NO_ENTRY or NOT_LITERAL
  std::vector<index_slot> slots;  // a third of them empty, or more
  std::vector<bool> lengths;      // the lengths of the texts: a part of another length needs no look-up
  std::vector<uint32_t> others;   // the positions of patterns, in list order
  size_t longest = 0;
  bool unanchored = false;
  bool leading_dir = false;
};

}  // namespace

static unsigned long namelist_generation = 0;
static namelist_index the_index;
static constexpr size_t INDEX_THRESHOLD = 32;

void namelist_changed() { namelist_generation++; }

static list_name name_at(const namelist_index& ix, uint32_t pos) {
  return ix.nodes.empty() ? view(gathered[pos]) : view(ix.nodes[pos]);
}

static std::string_view key_at(const namelist_index& ix, uint32_t pos) {
  if (ix.nodes.empty()) return {gathered[pos].text, gathered[pos].length};
  return ix.nodes[pos]->pattern;
}

static bool literal_name_p(const list_name& p) {
  if (p.match_flags & FNM_CASEFOLD) return false;
  if (!(p.match_flags & EXCLUDE_WILDCARDS)) return true;
  return !strpbrk(p.text, "*?[]\\");
}

// The slot of the text: the one holding its chain, or the empty one where
// its chain would go.  The part of the hash kept in each slot passes over
// other texts without reading them.
static size_t find_slot(const namelist_index& ix, std::string_view key, uint32_t* tag) {
  size_t hash = std::hash<std::string_view>{}(key);
  *tag = static_cast<uint32_t>(hash >> 32);
  size_t size = ix.slots.size();
  for (size_t i = hash % size;; i = i + 1 == size ? 0 : i + 1) {
    index_slot slot = ix.slots[i];
    if (slot.first == NO_ENTRY || (slot.tag == *tag && key_at(ix, slot.first) == key)) return i;
  }
}

// The index of the current list, or null when the list is short or held
// one name at a time.
static namelist_index* current_index() {
  if (same_order_option) return nullptr;
  namelist_index& ix = the_index;
  if (ix.built && ix.generation == namelist_generation) return ix.slots.empty() ? nullptr : &ix;
  ix = namelist_index{};
  ix.generation = namelist_generation;
  ix.built = true;
  size_t count = gathered.size();
  if (gathered.empty())
    for (name_node* p = namelist; p && count < INDEX_THRESHOLD; p = p->next) count++;
  if (count < INDEX_THRESHOLD) return nullptr;
  if (gathered.empty())
    for (name_node* p = namelist; p; p = p->next) ix.nodes.push_back(p);
  size_t total = gathered.empty() ? ix.nodes.size() : gathered.size();
  if (total >= NOT_LITERAL) return nullptr;
  ix.chain.assign(total, NOT_LITERAL);
  size_t literals = 0;
  for (uint32_t pos = 0; pos < total; pos++) {
    list_name p = name_at(ix, pos);
    if (p.empty()) continue;
    if (!literal_name_p(p)) {
      ix.others.push_back(pos);
      continue;
    }
    ix.chain[pos] = NO_ENTRY;
    literals++;
    if (p.length > ix.longest) ix.longest = p.length;
    if (!(p.match_flags & EXCLUDE_ANCHORED)) ix.unanchored = true;
    if (p.match_flags & FNM_LEADING_DIR) ix.leading_dir = true;
  }
  if (!literals) return nullptr;
  ix.lengths.assign(ix.longest + 1, false);
  size_t size = literals + literals / 2 + 16;
  ix.slots.assign(size, index_slot{NO_ENTRY, 0});
  // From the last name to the first, so that each chain starts with the
  // earliest name of its text.
  for (uint32_t pos = static_cast<uint32_t>(total); pos-- > 0;) {
    if (ix.chain[pos] == NOT_LITERAL) continue;
    std::string_view key = key_at(ix, pos);
    ix.lengths[key.size()] = true;
    uint32_t tag;
    index_slot& slot = ix.slots[find_slot(ix, key, &tag)];
    ix.chain[pos] = slot.first;
    slot = index_slot{pos, tag};
  }
  return &ix;
}

// The position of the first name that matches, or NO_ENTRY.
static uint32_t indexed_match(namelist_index& ix, const char* name) {
  std::string_view nv = name;
  uint32_t best = NO_ENTRY;
  auto try_key = [&](std::string_view key) {
    if (key.size() > ix.longest || !ix.lengths[key.size()]) return;
    uint32_t tag;
    for (uint32_t pos = ix.slots[find_slot(ix, key, &tag)].first; pos < best; pos = ix.chain[pos]) {
      list_name p = name_at(ix, pos);
      if (exclude_fnmatch(p.text, name, p.match_flags)) {
        best = pos;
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
  for (uint32_t pos : ix.others) {
    if (pos >= best) break;
    list_name p = name_at(ix, pos);
    if (exclude_fnmatch(p.text, name, p.match_flags)) return pos;
  }
  return best;
}

// The first name of the list that matches.
static std::optional<list_name> namelist_match(const char* name) {
  if (namelist_index* ix = current_index()) {
    uint32_t pos = indexed_match(*ix, name);
    if (pos == NO_ENTRY) return std::nullopt;
    return name_at(*ix, pos);
  }
  std::optional<list_name> found;
  walk_list([&](const list_name& p) {
    if (p.empty() || !exclude_fnmatch(p.text, name, p.match_flags)) return true;
    found = p;
    return false;
  });
  return found;
}

bool name_match(const char* name) {
  size_t length = strlen(name);
  for (;;) {
    if (list_empty_p()) return true;

    list_name head = first_name();
    if (head.empty()) {
      chdir_do(head.dir_index);
      drop_list();
      return true;
    }

    if (std::optional<list_name> cursor = namelist_match(name)) {
      // The members inside a named directory count once, with the directory.
      // A pattern may be longer than the member name it matched (wildcards),
      // so look at the position only when it lies inside the name.
      bool inside = cursor->length < length && name[cursor->length] == '/' && recursion_option;
      if (!inside || *cursor->match_count == 0) ++*cursor->match_count;
      bool found = is_found(*cursor->match_count);
      if (starting_file_option) drop_list();
      chdir_do(cursor->dir_index);
      return found;
    }

    // With -s only the current name is held: once it is done, the next
    // one may match this member.
    if (!same_order_option || !held_name_done()) return false;
    name_gather();
    if (namelist->match_count) return false;
  }
}

bool name_selected_through_dot_dot_p(const char* name) {
  if (!contains_dot_dot(name) || list_empty_p() || first_name().empty()) return false;
  std::string prefix;
  return walk_list([&](const list_name& p) {
    if (p.empty()) return true;
    int whole = p.match_flags & ~FNM_LEADING_DIR;
    if (exclude_fnmatch(p.text, name, whole)) return false;
    if (!(p.match_flags & FNM_LEADING_DIR)) return true;
    // The longest leading directory the pattern names leaves the least
    // behind it; if that still has a "..", every shorter one has too.
    for (size_t i = strlen(name); i-- > 0;) {
      if (name[i] != '/') continue;
      prefix.assign(name, i);
      if (!exclude_fnmatch(p.text, prefix.c_str(), whole)) continue;
      if (!contains_dot_dot(name + i + 1)) return false;
      break;
    }
    return true;
  });
}

name_node* name_scan(const char* name) {
  make_nodes();
  for (;;) {
    if (std::optional<list_name> cursor = namelist_match(name)) return cursor->node;
    if (!same_order_option || !held_name_done()) return nullptr;
    name_gather();
    if (namelist->match_count) return nullptr;
  }
}

bool all_names_found(pelk_stat_info* st) {
  if (!occurrence_option || st->name.empty() || st->trailing_slash) return false;
  // A list dropped by -K (or by a bare directory change) selects every
  // member from here on: nothing is left to be found.
  if (list_empty_p()) return false;
  // With -s the list holds one name; the names still to come keep reading going.
  if (same_order_option && names_left_to_gather()) return false;
  const std::string& name = st->name;
  return walk_list([&](const list_name& p) {
    if (p.empty()) return true;
    if (!was_found(*p.match_count)) return false;
    // More members of a named directory may still follow.
    return !(p.length < name.size() && name[p.length] == '/' && name.compare(0, p.length, p.text, p.length) == 0);
  });
}

static void regex_usage_warning(const char* name) {
  if (warn_regex_usage && fnmatch_pattern_has_wildcards(name, 0)) {
    paxwarn(0, "Pattern matching characters used in file names");
    paxwarn(0, "Use --wildcards to enable pattern matching, or --no-wildcards to suppress this warning");
  }
}

void names_notfound() {
  walk_list([](const list_name& p) {
    if (p.empty() || was_found(*p.match_count)) return true;
    regex_usage_warning(p.text);
    paxerror(0, *p.match_count == 0 ? "%s: Not found in archive" : "%s: Required occurrence not found in archive",
             quotearg_colon(p.text));
    return true;
  });
  drop_list();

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
  make_nodes();
  if (!kuv_list_name) kuv_list_name = namelist;
  while (kuv_list_name && (kuv_list_name->match_count || kuv_list_name->pattern.empty()))
    kuv_list_name = kuv_list_name->next;
  if (!kuv_list_name) return nullptr;
  kuv_list_name->match_count = 1;
  chdir_do(kuv_list_name->dir_index);
  return kuv_list_name;
}

void blank_name_list() {
  make_nodes();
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
