// Symbolic and octal mode changes, as given to chmod-like options.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

// One compiled change: "who" bits affected, the operation and its operand.
struct mode_change {
  char op = '=';          // '=', '+' or '-'
  char flag = 0;          // MODE_* below
  mode_t affected = 0;    // bits the "who" letters select
  mode_t value = 0;       // bits to set, clear or copy
  mode_t mentioned = 0;   // bits the change mentions explicitly
};

using mode_changes = std::vector<mode_change>;

// Compiles a mode text (octal or symbolic); empty when the text is invalid.
std::optional<mode_changes> mode_compile(const char* text);

// Applies changes to oldmode of a file (dir: it is a directory) under the
// given umask; stores in *mode_bits (when not null) the bits changed.
// Returns the new permission bits (07777 at most).
mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value,
                   const mode_changes& changes, mode_t* mode_bits);
