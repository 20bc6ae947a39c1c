// The name of the archive in use, among the names of its volumes.
#include "volume_names.h"

#include <map>

#include "common.h"

// The place of the name in use, and the names given in this run in place
// of -f names, by their place.  A name handed out stays valid until its own
// place is given another.
static size_t cursor = 0;
static std::map<size_t, std::string> replaced;

static const std::string* name_at(size_t i) {
  if (auto found = replaced.find(i); found != replaced.end()) return &found->second;
  if (i < archive_name_array.size()) return &archive_name_array[i];
  return nullptr;
}

const char* current_archive_name() {
  const std::string* name = name_at(cursor);
  return name ? name->c_str() : "-";
}

size_t current_archive_index() { return cursor; }

bool next_archive_name() {
  size_t names = archive_names ? archive_names : archive_name_array.size();
  if (++cursor < names) return false;
  cursor = 0;
  return true;
}

void rename_current_archive(const std::string& name) { replaced[cursor] = name; }

std::vector<std::string> archive_names_in_use() {
  std::vector<std::string> names;
  for (size_t i = 0; i < archive_name_array.size(); i++) names.push_back(*name_at(i));
  return names;
}

void reset_archive_names() {
  cursor = 0;
  replaced.clear();
}
