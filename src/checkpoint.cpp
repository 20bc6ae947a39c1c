// Progress checkpoints: the action list compiled from the command line, run
// at every checkpoint_option-th record read or written.
#include "checkpoint.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buffer.h"
#include "common.h"
#include "misc.h"
#include "paxerror.h"
#include "progress.h"
#include "system.h"
#include "volume_names.h"

namespace {

// Turns action words into an ordered list of opcodes with operands, then replays that list as
// records are transferred. Finishing the compilation installs checkpoint_run as the record hook
// and settles the interval and the default action. From then on the hook counts reads and writes
// together and runs the list whenever the count reaches a multiple of checkpoint_option.
// Command-line actions must be compiled before the finishing call, which tests whether the list is
// empty.
enum checkpoint_opcode { cop_dot, cop_bell, cop_echo, cop_ttyout, cop_sleep, cop_exec };

struct checkpoint_action {
  checkpoint_opcode opcode;
  bool has_text = false;
  std::string text;
  unsigned long seconds = 0;
};

}  // namespace

static std::vector<checkpoint_action> checkpoint_actions;
// Records read and written so far.
static unsigned checkpoint = 0;

// The text after a prefix: one pair of enclosing quotes removed, then the
// backslash escapes decoded.
static std::string action_text(const char* text) {
  std::string s = text;
  // The size test keeps a lone quote character from matching itself as both ends.
  if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0])
    s = s.substr(1, s.size() - 2);
  // unquote_string gets a writable, NUL-terminated copy to edit in place; the returned string ends
  // at the first NUL left there.
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  unquote_string(buf.data());
  return buf.data();
}

void checkpoint_compile_action(const char* text) {
  checkpoint_action act{};
  if (strcmp(text, ".") == 0 || strcmp(text, "dot") == 0) {
    act.opcode = cop_dot;
  } else if (strcmp(text, "bell") == 0) {
    act.opcode = cop_bell;
  } else if (strcmp(text, "echo") == 0) {
    act.opcode = cop_echo;
  } else if (strncmp(text, "echo=", 5) == 0) {
    act.opcode = cop_echo;
    act.has_text = true;
    act.text = action_text(text + 5);
  } else if (strncmp(text, "exec=", 5) == 0) {
    act.opcode = cop_exec;
    act.has_text = true;
    act.text = action_text(text + 5);
  } else if (strncmp(text, "ttyout=", 7) == 0) {
    act.opcode = cop_ttyout;
    act.has_text = true;
    act.text = action_text(text + 7);
  } else if (strncmp(text, "sleep=", 6) == 0) {
    const char* p = text + 6;
    char* end;
    errno = 0;
    unsigned long v = strtoul(p, &end, 10);
    // strtoul alone would accept leading blanks or a sign, so the first character must be a digit,
    // which also rejects an empty value. A leftover such as the "x" of "5x" fails on *end, and
    // overflow on errno.
    if (*p < '0' || *p > '9' || *end || errno) paxfatal(0, "%s: not a valid timeout", text);
    act.opcode = cop_sleep;
    act.seconds = v;
  } else {
    paxfatal(0, "%s: unknown checkpoint action", text);
  }
  checkpoint_actions.push_back(std::move(act));
}

void checkpoint_finish_compile() {
  // Installed even without checkpoints, because checkpoint_run also feeds progress_record.
  set_record_hook(checkpoint_run);
  if (checkpoint_option) {
    if (checkpoint_actions.empty()) checkpoint_compile_action("echo");
  } else if (!checkpoint_actions.empty()) {
    // Actions given without an interval run at every 10th record.
    checkpoint_option = 10;
  }
}

std::string checkpoint_expand(const std::string& text, bool writing, unsigned number) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 1 < text.size()) {
      // Advancing i consumes the character after the percent sign, so "%%u" comes out unchanged
      // instead of expanding its "%u". A percent sign ending the text is copied by the last
      // branch.
      char c = text[++i];
      if (c == 's')
        out += writing ? "write" : "read";
      else if (c == 'u')
        out += std::to_string(number);
      else {
        out += '%';
        out += c;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

void checkpoint_run(bool writing) {
  progress_record(writing);
  if (checkpoint_option <= 0) return;
  checkpoint++;
  if (checkpoint % static_cast<unsigned>(checkpoint_option) != 0) return;
  FILE* tty = nullptr;
  bool tty_tried = false;
  auto open_tty = [&]() {
    if (!tty_tried) {
      flush_listing();  // the terminal may show the listing too
      tty = fopen("/dev/tty", "w");
      tty_tried = true;
    }
    return tty;
  };
  for (const checkpoint_action& act : checkpoint_actions) {
    switch (act.opcode) {
      case cop_dot:
        fputc('.', stdlis);
        fflush(stdlis);
        break;
      case cop_bell:
        if (FILE* t = open_tty()) {
          fputc('\a', t);
          fflush(t);
        }
        break;
      case cop_echo: {
        std::string text = act.has_text ? act.text
                                        : (writing ? "Write checkpoint %u" : "Read checkpoint %u");
        paxwarn(0, "%s", checkpoint_expand(text, writing, checkpoint).c_str());
        break;
      }
      case cop_ttyout:
        if (FILE* t = open_tty()) {
          fputs(checkpoint_expand(act.text, writing, checkpoint).c_str(), t);
          fflush(t);
        }
        break;
      case cop_sleep:
        sleep(static_cast<unsigned>(act.seconds));
        break;
      case cop_exec:
        sys_exec_checkpoint_script(act.text.c_str(), current_archive_name(), checkpoint);
        break;
    }
  }
  if (tty) fclose(tty);
}
