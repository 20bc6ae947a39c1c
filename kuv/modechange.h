// Symbolic and octal mode changes, as given to chmod-like options.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

// What a change's value means.
enum : char {
  MODE_DONE = 0,               // never stored: the vector's size ends the list
  MODE_ORDINARY_CHANGE = 1,    // the value's bits as they stand
  MODE_X_IF_ANY_X = 2,         // plus execute for directories and executables ("X")
  MODE_COPY_EXISTING = 3,      // the value selects one class of the current mode to copy
};

// One compiled change: "who" bits affected, the operation and its operand.
struct mode_change {
  char op = '=';          // '=', '+' or '-'
  char flag = 0;          // MODE_* above
  mode_t affected = 0;    // bits the "who" letters select; 0 when none was given
  mode_t value = 0;       // bits to set, clear or copy
  mode_t mentioned = 0;   // bits the change mentions explicitly
};

using mode_changes = std::vector<mode_change>;

// Compiles a mode text: an octal number up to 07777, or comma-separated
// clauses of who letters (ugoa) and actions (op [+-=] then rwxXst letters, or
// one of u, g, o to copy).  Empty when the text is invalid.
std::optional<mode_changes> mode_compile(const char* text);

// Applies changes to oldmode of a file (dir: it is a directory) under the
// given umask; stores in *mode_bits (when not null) the bits changed.
// Returns the new permission bits (07777 at most); the caller keeps the file
// type bits itself.
mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value,
                   const mode_changes& changes, mode_t* mode_bits);
