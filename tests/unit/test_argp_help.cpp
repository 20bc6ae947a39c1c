// The --help and --usage layout: entry order, columns, wrapping, group
// separation, the note on arguments, and ARGP_HELP_FMT.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kuv/argp-help.h"
#include "kuv/argp.h"
#include "kuv/option_table.h"

namespace {

// Values from 300 up are outside the character range, so these entries get no short letter and
// their help rows start with the long name.
enum { K_LONG_ONLY = 300, K_TOTALS, K_ZETA, K_ALPHA, K_HIDDEN, K_WIDE, K_FILTERED };

// The order of the rows is part of the test. Entries with group 0 join the group of the header
// above them, aliases share the row of the entry they follow, and "again" must come after "file"
// to lose the letter f. Group 5 prints before group 10, and the negative group after both.
const kuv_option options[] = {
    {nullptr, 0, nullptr, 0, "First group:", 10},
    {"zeta", K_ZETA, nullptr, 0, "long only, before -z by table order", 0},
    {"alpha", K_ALPHA, nullptr, 0, "long only, by name", 0},
    {"Beta", 'B', nullptr, 0, "upper-case letter", 0},
    {"bravo", 'b', "N", 0, "lower-case letter before its capital", 0},
    {"secret", K_HIDDEN, nullptr, OPTION_HIDDEN, "never shown", 0},
    {"file", 'f', "ARCHIVE", 0, "use archive file or device ARCHIVE", 0},
    {"totals", K_TOTALS, "SIGNAL", OPTION_ARG_OPTIONAL, "print totals", 0},
    {"again", 'f', nullptr, 0, "a letter used before is not shown", 0},
    {"gzip", 'z', nullptr, 0, "filter through gzip", 0},
    {"gunzip", 0, nullptr, OPTION_ALIAS, nullptr, 0},
    {"cut", 'c', "N", OPTION_ARG_OPTIONAL, nullptr, 0},
    {nullptr, 'q', nullptr, 0, "short only", 0},
    {"a-very-long-option-name", K_WIDE, "VALUE", 0, "goes on the next line", 0},
    {"filtered", K_FILTERED, nullptr, 0, nullptr, 0},
    {"DOC TEXT", 0, nullptr, OPTION_DOC, "a documentation entry", 0},
    {"ANOTHER DOC", 0, nullptr, OPTION_DOC, "documentation keeps its table order", 0},
    {"-e", 0, nullptr, OPTION_DOC, "counts as an option", 0},
    // Groups without a header: a blank line sets them apart.
    {"early", 'e', nullptr, 0, "a lower group number comes first", 5},
    {"late", 'l', nullptr, 0,
     "a negative group comes after every other group, and this description is long "
     "enough to wrap",
     -2},
    {nullptr, 0, nullptr, 0, nullptr, 0},
};

// Fills the handler slot of the definition; these tests print help and do not parse command lines.
int no_handler(int, const char*, kuv_parse_state&) { return KUV_ERR_UNKNOWN; }

// Replaces the help text of one entry, which has none in the table, and supplies the closing
// paragraph under KUV_KEY_HELP_EXTRA. Other text is returned as it came.
std::string filter(int key, const char* text) {
  if (key == K_FILTERED) return "text supplied by the filter";
  if (key == KUV_KEY_HELP_EXTRA) return "Extra text.";
  return text;
}

// The \v divides the documentation: the first part prints below the usage line, the second after
// the option list.
const kuv_parser_def def = {options,  no_handler, "[FILE]...", "Text before.\vText after.",
                            filter,   nullptr};

// Prints into memory with a chosen ARGP_HELP_FMT and returns the text. The layout is reset before
// printing so that the setting just made applies, and again afterwards, with the variable removed,
// so that nothing carries over to the next test.
std::string capture(void (*print)(const kuv_parser_def&, FILE*, const char*),
                    const char* fmt = nullptr) {
  // A null fmt removes the variable instead of leaving it, so a value in the user's environment
  // cannot alter the default layout.
  if (fmt)
    setenv("ARGP_HELP_FMT", fmt, 1);
  else
    unsetenv("ARGP_HELP_FMT");
  kuv_help_reset_layout();
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  print(def, out, "prog");
  // Closing the stream brings buf and len up to date, so the text is copied after it. The buffer
  // stays with the caller, which has to free it.
  fclose(out);
  std::string text(buf, len);
  free(buf);
  unsetenv("ARGP_HELP_FMT");
  kuv_help_reset_layout();
  return text;
}

// Within a group: the header, then entries by first letter (lower case
// before its capital, equal letters in table order), entries without short
// options among themselves by name, and documentation entries last.
TEST(ArgpHelp, FullLayout) {
  EXPECT_EQ(capture(kuv_help),
            "Usage: prog [OPTION...] [FILE]...\n"
            "Text before.\n"
            "\n"
            "  -e, --early                a lower group number comes first\n"
            "\n"
            " First group:\n"
            "      --a-very-long-option-name=VALUE\n"
            "                             goes on the next line\n"
            "      --again                a letter used before is not shown\n"
            "      --alpha                long only, by name\n"
            "  -b, --bravo=N              lower-case letter before its capital\n"
            "  -B, --Beta                 upper-case letter\n"
            "  -c, --cut[=N]\n"
            "  -e                         counts as an option\n"
            "  -f, --file=ARCHIVE         use archive file or device ARCHIVE\n"
            "      --filtered             text supplied by the filter\n"
            "  -q                         short only\n"
            "      --totals[=SIGNAL]      print totals\n"
            "      --zeta                 long only, before -z by table order\n"
            "  -z, --gzip, --gunzip       filter through gzip\n"
            "  DOC TEXT                   a documentation entry\n"
            "  ANOTHER DOC                documentation keeps its table order\n"
            "\n"
            "  -l, --late                 a negative group comes after every other group,\n"
            "                             and this description is long enough to wrap\n"
            "\n"
            "  -?, --help                 give this help list\n"
            "      --usage                give a short usage message\n"
            "  -V, --version              print program version\n"
            "\n"
            "Mandatory or optional arguments to long options are also mandatory or optional\n"
            "for any corresponding short options.\n"
            "\n"
            "Text after.\n"
            "\n"
            "Extra text.\n");
}

// Letters without an argument share one bracket, those with an argument get a bracket each, and
// the long names follow. Hidden and documentation entries are left out, so the e in the first
// bracket comes from --early and not from the "-e" documentation row.
TEST(ArgpHelp, UsageSummary) {
  EXPECT_EQ(capture(kuv_usage),
            "Usage: prog [-eBqzl?V] [-b N] [-c[N]] [-f ARCHIVE] [--early]\n"
            "            [--a-very-long-option-name=VALUE] [--again] [--alpha] [--bravo=N]\n"
            "            [--Beta] [--cut[=N]] [--file=ARCHIVE] [--filtered]\n"
            "            [--totals[=SIGNAL]] [--zeta] [--gzip] [--gunzip] [--late] [--help]\n"
            "            [--usage] [--version] [FILE]...\n");
}

// With the argument repeated after the short letter, the note about mandatory arguments has no
// purpose and must vanish; the last check drops the note by its own setting.
TEST(ArgpHelp, DupArgsRepeatsArgumentsAndDropsTheNote) {
  std::string help = capture(kuv_help, "dup-args");
  EXPECT_NE(help.find("\n  -b N, --bravo=N            lower-case"), std::string::npos) << help;
  EXPECT_NE(help.find("\n  -c[N], --cut[=N]\n"), std::string::npos) << help;
  // The longest entry that still fits: it ends at column 28, one short of the description column
  // 29, so a single space separates the two.
  EXPECT_NE(help.find("\n  -f ARCHIVE, --file=ARCHIVE use archive"), std::string::npos) << help;
  EXPECT_EQ(help.find("Mandatory"), std::string::npos) << help;
  EXPECT_EQ(capture(kuv_help, "no-dup-args-note").find("Mandatory"), std::string::npos);
}

TEST(ArgpHelp, ColumnParameters) {
  // The string mixes a comma with a blank, a bare comma and a bare blank, all of which must
  // separate parameters.
  std::string help = capture(kuv_help, "opt-doc-col=40, short-opt-col=4,long-opt-col=10 header-col=0");
  // The letter starts at column 4, the long name at 10 and the description at 40. "-f," ends at 7,
  // hence three spaces, and the long name ends at 24, hence sixteen.
  EXPECT_NE(help.find("\n    -f,   --file=ARCHIVE                use archive"), std::string::npos)
      << help;
  EXPECT_NE(help.find("\n          --alpha                       long only"), std::string::npos)
      << help;
  EXPECT_NE(help.find("\nFirst group:\n"), std::string::npos) << help;
  // The description is back at column 29 here, which also shows that the 40 set by the previous
  // call did not persist.
  help = capture(kuv_help, "doc-opt-col=5");
  EXPECT_NE(help.find("\n     DOC TEXT                a documentation"), std::string::npos) << help;
}

// Each row gives a setting and the exact complaint expected on standard error, where an empty
// string means silence. Blanks around names, "=" and commas are accepted, "no-" is refused before
// a parameter that takes a number, and a margin equal to a column is already too small, as
// usage-indent=79 shows against the default margin.
TEST(ArgpHelp, HelpFmtComplaints) {
  struct {
    const char* fmt;
    const char* complaint;
  } cases[] = {
      {"rmargin", "prog: rmargin: ARGP_HELP_FMT parameter requires a value\n"},
      {"rmargin dup-args-note", "prog: rmargin: ARGP_HELP_FMT parameter requires a value\n"},
      {" rmargin = 79 , no-dup-args ", ""},
      {"rmargin=-3", "prog: rmargin: ARGP_HELP_FMT parameter must be positive\n"},
      {"colour=3", "prog: colour: Unknown ARGP_HELP_FMT parameter\n"},
      {"no-rmargin", "prog: no-rmargin: Unknown ARGP_HELP_FMT parameter\n"},
      {"dup-args,%x", "prog: Garbage in ARGP_HELP_FMT: %x\n"},
      {"rmargin=79x", "prog: Garbage in ARGP_HELP_FMT: x\n"},
      {"rmargin=wide", "prog: Garbage in ARGP_HELP_FMT: wide\n"},
      {"rmargin=20,opt-doc-col=40",
       "prog: ARGP_HELP_FMT: rmargin value is less than or equal to opt-doc-col\n"},
      {"usage-indent=79", "prog: ARGP_HELP_FMT: rmargin value is less than or equal to usage-indent\n"},
  };
  // Taken before the loop as the reference for settings that must leave the layout alone.
  const std::string plain = capture(kuv_help);
  for (const auto& c : cases) {
    // Complaints go to standard error and not to the help stream, so they are collected
    // separately; each capture has to be fetched before the next one starts.
    testing::internal::CaptureStderr();
    std::string help = capture(kuv_help, c.fmt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.complaint) << c.fmt;
    // A rejected setting must leave the default output unchanged: rmargin=20,opt-doc-col=40 prints
    // just like no setting at all. Rows that mention dup-args are not compared, because that part
    // may take effect despite the complaint.
    if (std::string(c.fmt).find("dup-args") == std::string::npos) {
      EXPECT_EQ(help, plain) << c.fmt;
    }
  }
}

TEST(ArgpHelp, NarrowMarginWrapsAndKeepsLongWordsWhole) {
  // A line may fill the margin exactly: "[--cut[=N]] [--file=ARCHIVE]" after the indent of 12 ends
  // at column 40. The bracket of the very long option would end at 45, and it goes on a line of
  // its own, unbroken.
  EXPECT_EQ(capture(kuv_usage, "rmargin=40"),
            "Usage: prog [-eBqzl?V] [-b N] [-c[N]]\n"
            "            [-f ARCHIVE] [--early]\n"
            "            [--a-very-long-option-name=VALUE]\n"
            "            [--again] [--alpha]\n"
            "            [--bravo=N] [--Beta]\n"
            "            [--cut[=N]] [--file=ARCHIVE]\n"
            "            [--filtered]\n"
            "            [--totals[=SIGNAL]] [--zeta]\n"
            "            [--gzip] [--gunzip] [--late]\n"
            "            [--help] [--usage]\n"
            "            [--version] [FILE]...\n");
  // Descriptions start at column 29, which leaves seven columns. "negative" needs eight and so
  // runs past the margin instead of being split.
  std::string help = capture(kuv_help, "rmargin=36");
  EXPECT_NE(help.find("\n  -l, --late                 a\n"
                      "                             negative\n"
                      "                             group\n"),
            std::string::npos)
      << help;
  // The hyphen in "lower-case" is no place to break either; the word stays whole although it ends
  // at column 39.
  EXPECT_NE(help.find("\n  -b, --bravo=N              lower-case\n"
                      "                             letter\n"),
            std::string::npos)
      << help;
}

}  // namespace
