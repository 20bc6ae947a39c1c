// Small file-system and string helpers shared by the operations.
#include "misc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "paxerror.h"

namespace {

// A working directory named by -C.
struct wd {
  std::string name;       // as given, after leading "./" groups were stripped
  bool saved = false;     // its location below was recorded
  int fd = -1;            // descriptor on it, or -1
  std::string abs_name;   // its absolute name when no descriptor is kept
};

}  // namespace

static std::vector<wd> wd_list;
// Index of the directory currently in effect.
static int chdir_current = 0;

// The growth rule of our growable arrays: 2 entries first, then half as many
// again, rounded up.
static void wd_grow() {
  size_t alloc = wd_list.capacity();
  wd_list.reserve(alloc == 0 ? 2 : alloc + (alloc + 1) / 2);
}

int chdir_arg(const char* dir) {
  if (wd_list.size() == wd_list.capacity()) {
    if (wd_list.empty()) {
      wd_grow();
      wd_list.push_back(wd{".", false, -1, {}});
    }
    if (wd_list.size() == wd_list.capacity()) wd_grow();
  }
  if (*dir) {
    while (dir[0] == '.' && dir[1] == '/') {
      dir += 2;
      while (*dir == '/') dir++;
    }
    if (!*dir || strcmp(dir, ".") == 0) return static_cast<int>(wd_list.size()) - 1;
  }
  wd_list.push_back(wd{dir, false, -1, {}});
  return static_cast<int>(wd_list.size()) - 1;
}

int chdir_count() { return wd_list.empty() ? 0 : static_cast<int>(wd_list.size()) - 1; }

static std::string current_dir_name() {
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) paxfatal(errno, "Cannot save working directory");
    buf.resize(buf.size() * 2);
  }
}

// Records the location of the directory we are in, for entry w.
static void save_location(wd& w) {
  w.saved = true;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    w.abs_name = current_dir_name();
    return;
  }
  // Keep the descriptor only while one more can still be opened; otherwise
  // long -C lists would starve the rest of the program of descriptors.
  int probe = dup(fd);
  if (probe < 0) {
    int e = errno;
    close(fd);
    if (e != EMFILE) paxfatal(e, "Cannot save working directory");
    w.abs_name = current_dir_name();
    return;
  }
  close(probe);
  w.fd = fd;
}

void chdir_do(int i) {
  if (i == chdir_current) return;
  if (wd_list.empty()) return;  // nothing registered: only the start directory exists
  wd& prev = wd_list[static_cast<size_t>(chdir_current)];
  if (!prev.saved) save_location(prev);

  wd& cur = wd_list[static_cast<size_t>(i)];
  if (cur.saved) {
    int r = cur.fd >= 0 ? fchdir(cur.fd) : chdir(cur.abs_name.c_str());
    if (r != 0) paxfatal(0, "Cannot change working directory");
  } else {
    if (i != 0 && cur.name[0] != '/') chdir_do(i - 1);
    if (chdir(cur.name.c_str()) != 0) chdir_fatal(cur.name.c_str());
  }
  chdir_current = i;
}

bool unquote_string(char* str) {
  bool result = true;
  char* src = str;
  char* dst = str;
  while (*src) {
    if (*src != '\\') {
      *dst++ = *src++;
      continue;
    }
    char c = src[1];
    switch (c) {
      case '\\': *dst++ = '\\'; src += 2; break;
      case 'a': *dst++ = 7; src += 2; break;
      case 'b': *dst++ = 8; src += 2; break;
      case 'f': *dst++ = 12; src += 2; break;
      case 'n': *dst++ = 10; src += 2; break;
      case 'r': *dst++ = 13; src += 2; break;
      case 't': *dst++ = 9; src += 2; break;
      case 'v': *dst++ = 11; src += 2; break;
      case '?': *dst++ = 127; src += 2; break;
      case '0': case '1': case '2': case '3':
      case '4': case '5': case '6': case '7': {
        unsigned value = 0;
        src++;
        for (int n = 0; n < 3 && *src >= '0' && *src <= '7'; n++, src++) value = value * 8 + unsigned(*src - '0');
        *dst++ = static_cast<char>(value & 0xff);
        break;
      }
      case '\0':
        *dst++ = *src++;
        result = false;
        break;
      default:
        *dst++ = *src++;
        *dst++ = *src++;
        result = false;
        break;
    }
  }
  *dst = '\0';
  return result;
}

char* zap_slashes(char* s) {
  if (!s || !*s) return s;
  size_t n = strlen(s);
  while (n > 1 && s[n - 1] == '/') s[--n] = '\0';
  return s;
}

int deref_stat(bool deref, const char* name, struct stat* st) {
  return deref ? stat(name, st) : lstat(name, st);
}
