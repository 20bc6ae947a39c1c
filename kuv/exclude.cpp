// Exclusion lists (placeholder).
#include "kuv/exclude.h"

struct exclude {};
exclude* new_exclude() { return new exclude; }
void free_exclude(exclude* ex) { delete ex; }
void add_exclude(exclude*, const char*, int) {}
int add_exclude_file(void (*)(exclude*, const char*, int), exclude*, const char*, int, char) { return 0; }
bool excluded_file_name(const exclude*, const char*) { return false; }
