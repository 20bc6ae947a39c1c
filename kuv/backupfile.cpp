// Backup kinds by name, and backup file names.
#include "kuv/backupfile.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kuv/sysio.h"

const char* const backup_args[] = {"none", "off", "simple", "never", "existing",
                                   "nil", "numbered", "t", nullptr};
const int backup_types[] = {no_backups, no_backups, simple_backups, simple_backups,
                            numbered_existing_backups, numbered_existing_backups,
                            numbered_backups, numbered_backups};

int argmatch(const char* arg, const char* const* words, const int* values) {
  size_t len = strlen(arg);
  int found = -1;
  bool ambiguous = false;
  for (int i = 0; words[i]; i++) {
    if (strncmp(words[i], arg, len) != 0) continue;
    if (strlen(words[i]) == len) return i;
    if (found < 0)
      found = i;
    else if (values[found] != values[i])
      ambiguous = true;
  }
  if (ambiguous) return argmatch_ambiguous;
  return found >= 0 ? found : argmatch_invalid;
}

std::string argmatch_valid(const char* const* words, const int* values) {
  std::string list = "Valid arguments are:";
  for (int i = 0; words[i]; i++) {
    if (i == 0 || values[i] != values[i - 1])
      list += std::string("\n  - `") + words[i] + "'";
    else
      list += std::string(", `") + words[i] + "'";
  }
  list += '\n';
  return list;
}

bool get_version(const char* context, const char* version, version_choice* choice) {
  *choice = version_choice{};
  choice->context = context;
  choice->word = version;
  if (!version || !*version) return true;
  int i = argmatch(version, backup_args, backup_types);
  if (i < 0) {
    choice->problem = i;
    return false;
  }
  choice->kind = static_cast<backup_kind>(backup_types[i]);
  return true;
}

bool xget_version(const char* context, const char* version, version_choice* choice) {
  if (version && *version) return get_version(context, version, choice);
  return get_version("$VERSION_CONTROL", getenv("VERSION_CONTROL"), choice);
}

// ---------------------------------------------------------------------------
// Backup names.

// Offset of the last component of name: what follows the last slash that
// does not belong to a run of trailing slashes.
static size_t last_component(std::string_view name) {
  size_t end = name.size();
  while (end > 1 && name[end - 1] == '/') end--;
  size_t i = end;
  while (i > 0 && name[i - 1] != '/') i--;
  return i;
}

// Length of the component at the start of s, trailing slashes excluded but
// never less than 1.
static size_t base_len(std::string_view s) {
  size_t n = s.size();
  while (n > 1 && s[n - 1] == '/') n--;
  return n;
}

enum numbered_outcome {
  backup_is_new,          // no numbered backup exists
  backup_is_same_length,  // the next number has as many digits as the highest
  backup_is_longer,       // the highest number was all nines
};

// Digits of one more than the number in digits.
static std::string increment(std::string_view digits) {
  std::string next(digits);
  bool all_nines = next.find_first_not_of('9') == std::string::npos;
  if (all_nines) next.insert(next.begin(), '0');
  size_t i = next.size();
  while (i > 0 && next[i - 1] == '9') next[--i] = '0';
  if (i > 0) next[i - 1]++;
  return next;
}

// True when a is not smaller than b; both are digit strings without
// leading zeros.
static bool not_smaller(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a >= b;
}

// Looks through the directory of file for numbered backups of it; *digits
// becomes one more than the highest found ("1" when there is none).
static numbered_outcome numbered_backup(const std::string& file, size_t base, std::string* digits) {
  *digits = "1";
  numbered_outcome outcome = backup_is_new;
  std::string_view last = std::string_view(file).substr(base);
  size_t last_len = base_len(last);
  last = last.substr(0, last_len);

  std::string dir = base ? file.substr(0, base) : std::string(".");
  unique_dir d(opendir(dir.c_str()));
  if (!d) return outcome;
  int saved_errno = errno;
  while (const dirent* e = readdir(d.get())) {
    if (e->d_ino == 0) continue;
    std::string_view entry = e->d_name;
    if (entry.size() < last_len + 4) continue;
    if (entry.substr(0, last_len) != last || entry.substr(last_len, 2) != ".~") continue;
    std::string_view rest = entry.substr(last_len + 2);
    if (rest[0] < '1' || rest[0] > '9') continue;
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
    if (n + 1 != rest.size() || rest[n] != '~') continue;
    std::string_view number = rest.substr(0, n);
    if (!not_smaller(number, *digits)) continue;
    bool all_nines = number.find_first_not_of('9') == std::string_view::npos;
    *digits = increment(number);
    outcome = all_nines ? backup_is_longer : backup_is_same_length;
  }
  d.reset();
  errno = saved_errno;
  return outcome;
}

// Cuts the backup name down when its last component is longer than its
// directory allows: the last component of file, cut to one less than the
// limit, followed by "~".
static void check_length(std::string& backup, const std::string& file, size_t file_base) {
  size_t base = last_component(backup);
  size_t len = backup.size() - base;
  if (len <= 14) return;
  long limit = 255;
  std::string probe = backup.substr(0, base) + ".";
  errno = 0;
  long r = pathconf(probe.c_str(), _PC_NAME_MAX);
  if (r >= 0)
    limit = r;
  else if (errno == 0)
    return;  // no limit
  if (len <= static_cast<unsigned long>(limit) || limit < 2) return;
  std::string file_last = file.substr(file_base, base_len(std::string_view(file).substr(file_base)));
  size_t keep = std::min(file_last.size(), static_cast<size_t>(limit - 1));
  // A name that already has the longest length and ends in "~" would come
  // out as itself; the backup would then replace nothing and the file would
  // be lost when it is overwritten.
  if (keep + 1 == file_last.size() && file_last.back() == '~') keep--;
  backup = file.substr(0, file_base) + file_last.substr(0, keep) + "~";
}

std::string find_backup_file_name(const char* file_name, backup_kind type, const char* suffix) {
  std::string file = file_name;
  size_t base = last_component(file);
  std::string backup;
  if (type == simple_backups) {
    backup = file + suffix;
  } else {
    std::string digits;
    switch (numbered_backup(file, base, &digits)) {
      case backup_is_same_length:
        return file + ".~" + digits + "~";
      case backup_is_longer:
        backup = file + ".~" + digits + "~";
        break;
      case backup_is_new:
        backup = type == numbered_existing_backups ? file + suffix : file + ".~1~";
        break;
    }
  }
  check_length(backup, file, base);
  return backup;
}
