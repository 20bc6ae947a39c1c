// The option parser: abbreviations, grouped short options, argument forms,
// operands in order, words inserted by the handler, and the error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kuv/argp.h"
#include "kuv/option_table.h"

namespace {

// These keys start above 127, so the handler records them as numbers, "200" for K_FORCE, where a
// key such as 'v' is recorded as its letter.
enum { K_FORCE = 200, K_FORMAT, K_TOTALS, K_FAIL, K_BZIP };

// Row positions and shared prefixes both matter. FindShort expects 'f' at index 1, the gzip
// aliases must directly follow the entry they stand for, and the names beginning with "fo" and
// "fil" are what make --fo and --fil ambiguous. The all-null row ends the table.
const kuv_option test_options[] = {
    {nullptr, 0, nullptr, 0, "Group one:", 1},
    {"file", 'f', "ARCHIVE", 0, "use ARCHIVE", 0},
    {"force-local", K_FORCE, nullptr, 0, "local", 0},
    {"format", K_FORMAT, "FORMAT", 0, "format", 0},
    {"verbose", 'v', nullptr, 0, "verbose", 0},
    {"totals", K_TOTALS, "SIGNAL", OPTION_ARG_OPTIONAL, "totals", 0},
    {"gzip", 'z', nullptr, 0, nullptr, 0},
    {"gunzip", 0, nullptr, OPTION_ALIAS, nullptr, 0},
    {"ungzip", 0, nullptr, OPTION_ALIAS, nullptr, 0},
    {"checkpoint", 'c', "N", OPTION_ARG_OPTIONAL, "checkpoint", 0},
    {"files-from", 'T', "FILE", 0, "names from FILE", 0},
    {"unhandled", K_FAIL, nullptr, 0, "the handler refuses it", 0},
    {"bzip2", K_BZIP, nullptr, 0, nullptr, 0},
    {nullptr, 0, nullptr, 0, nullptr, 0},
};

// Filled by the handler and cleared at the start of each parse, so one list never mixes two
// command lines.
std::vector<std::string> events;

// Turns each call into one string, the key and then "=" and the argument if there is one, so that
// a whole parse can be compared as a list.
int handler(int key, const char* arg, kuv_parse_state& state) {
  if (key == KUV_KEY_END) {
    events.push_back("END");
    return 0;
  }
  // Refusing comes before recording; the parser then reports the option as not supported.
  if (key == K_FAIL) return KUV_ERR_UNKNOWN;
  std::string e = key == KUV_KEY_ARG ? "ARG" : key < 128 ? std::string(1, char(key)) : std::to_string(key);
  // A null argument adds nothing, while an empty one still adds "=", which is how --file= yields
  // "f=" and differs from an option given no argument.
  if (arg) e += "=" + std::string(arg);
  events.push_back(e);
  // -T splices words from "its file" into the command line.
  if (key == 'T') state.insert_args({"-v", arg, "-fX"});
  return 0;
}

const kuv_parser_def test_def = {test_options, handler, "[FILE]...", "doc"};

// Puts the program name in front, since the parser takes the first word as such, and expects the
// parse to succeed before handing back the events.
std::vector<std::string> parse(std::vector<std::string> words) {
  events.clear();
  words.insert(words.begin(), "prog");
  EXPECT_EQ(kuv_parse(test_def, words, nullptr), 0);
  return events;
}

using V = std::vector<std::string>;

// Each row pairs a command line with its events. For -T list z, the handler inserts -v, list and
// -fX ahead of z, giving v, ARG=list and f=X before ARG=z.
TEST(Argp, ParsesWordsInOrder) {
  struct {
    V words;
    V want;
  } cases[] = {
      {{"-vf", "a.pelk", "x"}, {"v", "f=a.pelk", "ARG=x", "END"}},
      {{"-fa.pelk", "--", "-v"}, {"f=a.pelk", "ARG=-v", "END"}},
      {{"x", "-v", "-", "y"}, {"ARG=x", "v", "ARG=-", "ARG=y", "END"}},
      // Abbreviations: an exact match wins, aliases of one option do not rival.
      {{"--file=a", "--file", "b", "--forc", "--forma=ustar", "--verb"},
       {"f=a", "f=b", std::to_string(K_FORCE), std::to_string(K_FORMAT) + "=ustar", "v", "END"}},
      {{"--gun", "--ung"}, {"z", "z", "END"}},
      {{"--bzip2"}, {std::to_string(K_BZIP), "END"}},
      // Optional arguments only in the attached form.
      {{"--totals", "USR1", "--totals=HUP"},
       {std::to_string(K_TOTALS), "ARG=USR1", std::to_string(K_TOTALS) + "=HUP", "END"}},
      {{"-c", "5", "-c7", "-vc"}, {"c", "ARG=5", "c=7", "v", "c", "END"}},
      {{"--file="}, {"f=", "END"}},
      // Words inserted by the handler are parsed next.
      {{"-T", "list", "z"}, {"T=list", "v", "ARG=list", "f=X", "ARG=z", "END"}},
  };
  for (auto& c : cases) EXPECT_EQ(parse(c.words), c.want) << c.words[0];
}

// The variable belongs to the whole process, so it is removed straight after the parse; other
// cases expect options to be recognised after operands.
TEST(Argp, PosixlyCorrectEndsOptionsAtFirstOperand) {
  setenv("POSIXLY_CORRECT", "1", 1);
  V got = parse({"-v", "x", "-v"});
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(got, (V{"v", "ARG=x", "ARG=-v", "END"}));
}

// '?' has no row in the table, yet the lookup must find the parser's own help entry.
TEST(Argp, FindShort) {
  EXPECT_EQ(kuv_find_short(test_def, 'f'), &test_options[1]);
  EXPECT_EQ(kuv_find_short(test_def, 'q'), nullptr);
  ASSERT_NE(kuv_find_short(test_def, '?'), nullptr);
  EXPECT_STREQ(kuv_find_short(test_def, '?')->name, "help");
}

// The text as an exact-match pattern for EXPECT_EXIT.
std::string literally(const std::string& text) {
  // Anchoring both ends makes surplus output fail the match, and characters special to a regular
  // expression are escaped, so "." matches a full stop alone.
  std::string re = "^";
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) re += '\\';
    re += c;
  }
  return re + "$";
}

// Runs in the death test's child. If the parser returns instead of exiting, status 0 makes the
// expected 64 fail.
void run_and_exit(V words) {
  words.insert(words.begin(), "prog");
  kuv_parse(test_def, words, nullptr);
  exit(0);
}

TEST(ArgpDeathTest, ErrorsOfTheParser) {
  const std::string hint = "Try `prog --help' or `prog --usage' for more information.\n";
  struct {
    V words;
    std::string message;
  } cases[] = {
      {{"--nosuch=1"}, "prog: unrecognized option '--nosuch=1'\n"},
      {{"-vq"}, "prog: invalid option -- 'q'\n"},
      {{"--fo"}, "prog: option '--fo' is ambiguous\n"},
      {{"--fil"}, "prog: option '--fil' is ambiguous\n"},
      {{"--form"}, "prog: option '--form' requires an argument\n"},
      {{"-f"}, "prog: option '-f' requires an argument\n"},
      {{"--verb=1"}, "prog: option '--verbose' doesn't allow an argument\n"},
      {{"--unhandled"}, "prog: option '--unhandled' is not supported\n"},
  };
  for (auto& c : cases) {
    EXPECT_EXIT(run_and_exit(c.words), testing::ExitedWithCode(64), literally(c.message + hint))
        << c.words[0];
  }
}

// Calls the error routine directly with a state holding just the program name, which is enough for
// the message prefix and the hint.
TEST(ArgpDeathTest, ParseErrorRoutine) {
  kuv_parse_state state;
  state.args = {"prog"};
  EXPECT_EXIT(kuv_parse_error(state, "bad %s", "thing"), testing::ExitedWithCode(64),
              literally("prog: bad thing\n" + std::string("Try `prog --help' or `prog --usage' for more information.\n")));
}

}  // namespace
