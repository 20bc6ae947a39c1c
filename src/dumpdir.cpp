// The dumpdir value, its reading from a member and its verbose listing.
#include "dumpdir.h"

#include <algorithm>
#include <cstring>

#include "buffer.h"
#include "common.h"
#include "member.h"
#include "member_data.h"
#include "paxerror.h"

// Builds a flat copy of NUL-ended entries with a table of offsets into it, and searches, walks and
// prints such data. Lookup and iteration return pointers into the copy, so they hold only while
// the dumpdir lives unchanged. Members are read on demand: the data blocks are gathered into a
// string kept in the member's info, and the listing works on raw bytes without an index.
dumpdir_ptr dumpdir_create0(std::string_view contents, const char* letters) {
  auto dump = std::make_unique<dumpdir>();
  // Copy up to and including the empty entry that ends the contents; data
  // that stops short of it (an archive's, say) is ended here.
  size_t pos = 0;
  while (pos < contents.size() && contents[pos] != '\0') {
    size_t end = contents.find('\0', pos);
    if (end == std::string_view::npos) end = contents.size();
    if (!letters || strchr(letters, contents[pos])) dump->index.push_back(pos);
    dump->elc++;
    // For "Ya" without its NUL, end is 2 and pos becomes 3, one past the size; that excess later
    // shows that a NUL must be added.
    pos = end + 1;
  }
  dump->contents.assign(contents.substr(0, std::min(pos, contents.size())));
  // Every entry ends in a NUL, and one more NUL ends the whole.
  if (dump->contents.size() < pos) dump->contents += '\0';
  dump->contents += '\0';
  return dump;
}

dumpdir_ptr dumpdir_create(std::string_view contents) { return dumpdir_create0(contents, "YND"); }

const char* dumpdir_locate(const dumpdir* dump, const char* name) {
  if (!dump) return nullptr;
  const char* base = dump->contents.c_str();
  // Binary search needs the indexed names in strcmp order; the index keeps contents order and
  // nothing here sorts it. The + 1 skips the letter.
  auto it = std::lower_bound(dump->index.begin(), dump->index.end(), name,
                             [base](size_t off, const char* key) { return strcmp(base + off + 1, key) < 0; });
  if (it == dump->index.end() || strcmp(base + *it + 1, name) != 0) return nullptr;
  return base + *it;
}

// The meaning of pos depends on the mode: a byte offset into contents when all is set, otherwise a
// subscript of index.
static const char* dumpdir_at(dumpdir_iter* it) {
  const dumpdir* d = it->dump;
  if (it->all) {
    if (it->pos >= d->contents.size() || d->contents[it->pos] == '\0') return nullptr;
    return d->contents.c_str() + it->pos;
  }
  if (it->pos >= d->index.size()) return nullptr;
  return d->contents.c_str() + d->index[it->pos];
}

const char* dumpdir_first(const dumpdir* dump, bool all, dumpdir_iter* it) {
  *it = dumpdir_iter{dump, all, 0};
  if (!dump) return nullptr;
  return dumpdir_at(it);
}

const char* dumpdir_next(dumpdir_iter* it) {
  if (!it->dump) return nullptr;
  if (it->all) {
    const char* cur = dumpdir_at(it);
    // At the end pos stays put, so further calls keep returning null.
    if (!cur) return nullptr;
    it->pos += strlen(cur) + 1;
  } else {
    it->pos++;
  }
  return dumpdir_at(it);
}

// ---------------------------------------------------------------------------
// Members.

void get_kuv_dumpdir(member& m) {
  pelk_stat_info* st = &m.info;
  set_next_block_after(m.header);
  mv_begin(st);
  std::string contents;
  data_walk w = read_member_data(st->stored_size, [&contents](char* data, size_t count) {
    contents.append(data, count);
    return true;
  });
  if (w.eof) paxstop("Unexpected EOF in archive");
  mv_end();
  st->dumpdir = std::move(contents);
  st->data_consumed = true;
}

bool is_dumpdir(member& m) {
  // An empty dumpdir still counts as loaded, so the data is read only once.
  if (m.info.dumpdir_member && !m.info.dumpdir) get_kuv_dumpdir(m);
  return m.info.dumpdir.has_value();
}

void list_dumpdir(const char* contents, size_t size) {
  bool letter_seen = false;
  for (size_t i = 0; i < size; i++) {
    char c = contents[i];
    switch (c) {
      case '\0':
        putc('\n', stdlis);
        letter_seen = false;
        break;
      case 'D': case 'N': case 'R': case 'T': case 'X': case 'Y':
        putc(c, stdlis);
        // Only an entry's first letter gets the space: "YREADME" prints as "Y README", its R and D
        // left alone.
        if (!letter_seen) putc(' ', stdlis);
        letter_seen = true;
        break;
      default:
        putc(c, stdlis);
        break;
    }
  }
  fflush(stdlis);
}

