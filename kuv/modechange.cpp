// Mode changes: compiling chmod-like texts and applying them to file modes.
#include "kuv/modechange.h"

namespace {

constexpr mode_t set_ids = 06000;   // set-user-id and set-group-id
constexpr mode_t all_bits = 07777;

bool is_op(char c) { return c == '+' || c == '-' || c == '='; }

// The octal form sets every bit; the set-id bits count as mentioned only
// when the number has them, so "755" leaves a directory's set-group-id alone.
std::optional<mode_changes> compile_octal(const char* text) {
  mode_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '7') return std::nullopt;
    value = value * 8 + static_cast<mode_t>(*p - '0');
    if (value > all_bits) return std::nullopt;
  }
  mode_change c;
  c.op = '=';
  c.flag = MODE_ORDINARY_CHANGE;
  c.affected = all_bits;
  c.value = value;
  c.mentioned = (value & set_ids) | 01777;
  return mode_changes{c};
}

}  // namespace

std::optional<mode_changes> mode_compile(const char* text) {
  if (!text) return std::nullopt;
  if (*text >= '0' && *text <= '7') return compile_octal(text);

  mode_changes changes;
  const char* p = text;
  for (;;) {
    mode_t affected = 0;
    for (;; ++p) {
      if (*p == 'u') affected |= 04700;
      else if (*p == 'g') affected |= 02070;
      else if (*p == 'o') affected |= 01007;
      else if (*p == 'a') affected |= 07777;
      else break;
    }
    // a clause needs at least one action
    if (!is_op(*p)) return std::nullopt;
    while (is_op(*p)) {
      mode_change c;
      c.op = *p++;
      c.affected = affected;
      if (*p == 'u' || *p == 'g' || *p == 'o') {
        c.flag = MODE_COPY_EXISTING;
        c.value = *p == 'u' ? 0700 : *p == 'g' ? 0070 : 0007;
        ++p;
      } else {
        c.flag = MODE_ORDINARY_CHANGE;
        for (;; ++p) {
          if (*p == 'r') c.value |= 0444;
          else if (*p == 'w') c.value |= 0222;
          else if (*p == 'x') c.value |= 0111;
          else if (*p == 'X') c.flag = MODE_X_IF_ANY_X;
          else if (*p == 's') c.value |= 06000;
          else if (*p == 't') c.value |= 01000;
          else break;
        }
      }
      c.mentioned = affected ? affected & c.value : c.value;
      changes.push_back(c);
    }
    if (*p == '\0') return changes;
    if (*p != ',') return std::nullopt;
    ++p;
  }
}

mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value,
                   const mode_changes& changes, mode_t* mode_bits) {
  mode_t newmode = oldmode & all_bits;
  mode_t changed = 0;
  for (const mode_change& c : changes) {
    if (c.flag == MODE_DONE) break;
    // a directory keeps set-id bits the change does not name, since they
    // steer the group and owner of the files made inside it
    mode_t keep = dir ? set_ids & ~c.mentioned : 0;
    mode_t value = c.value;
    if (c.flag == MODE_X_IF_ANY_X) {
      if (dir || (newmode & 0111)) value |= 0111;
    } else if (c.flag == MODE_COPY_EXISTING) {
      value &= newmode;
      value |= ((value & 0444) ? 0444 : 0) | ((value & 0222) ? 0222 : 0)
             | ((value & 0111) ? 0111 : 0);
    }
    value &= (c.affected ? c.affected : ~umask_value & all_bits) & ~keep;
    switch (c.op) {
      case '+':
        changed |= value;
        newmode |= value;
        break;
      case '-':
        changed |= value;
        newmode &= ~value;
        break;
      default: {
        mode_t staying = keep | (c.affected ? ~c.affected & all_bits : 0);
        changed |= all_bits & ~staying;
        newmode = (newmode & staying) | value;
        break;
      }
    }
  }
  if (mode_bits) *mode_bits = changed;
  return newmode;
}
