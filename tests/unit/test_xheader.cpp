// Extended header records: their syntax, the keyword decoders and coders,
// the --pax-option settings and the names of the headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "case_name.h"
#include "common.h"
#include "header_block.h"
#include "kuv/progname.h"
#include "paxerror.h"
#include "xheader.h"

namespace {

// Diagnostics start with the program name, whatever other tests set it to.
std::string prefix() { return std::string(program_name) + ": "; }

using records = std::vector<std::pair<std::string, std::string>>;

// Builds records with the same xheader_print_n whose output XheaderRecord checks against literal
// text, so the tests below can use it both for input and for expected results. The value goes in
// as a view with its own length, so it may hold NULs.
std::string rec(std::string_view k, std::string_view v) {
  std::string out;
  xheader_print_n(&out, k, v);
  return out;
}

// The member record as the header reader leaves it: a header block, the
// records and a NUL.
void put_records(pelk_stat_info* st, const std::string& data) {
  st->ext_header.buffer = std::string(BLOCKSIZE, '\0') + data + '\0';
  // The size counts the records alone, without the block before them or the NUL after them.
  // Counting either would make the decoder run into the closing NUL, which it reports as a missing
  // length.
  st->ext_header.size = data.size();
}

// The options, the exit status, the warning mask and the volume label are globals, so each test
// starts and ends with them reset. continued_file_size is not among them: a test that decodes a
// volume size puts it back to 0 itself.
class Xheader : public ::testing::Test {
 protected:
  void SetUp() override {
    exit_status = 0;
    warning_option = WARN_ALL;
  }
  void TearDown() override {
    // Deletions and overrides act on storing and on decoding alike, so an option left over from
    // one test would change the records of the next.
    xheader_reset_options();
    exit_status = 0;
    warning_option = WARN_ALL;
    volume_label.reset();
  }
  // Decodes data into a fresh member record and returns the diagnostics.
  std::string decode(const std::string& data, pelk_stat_info* st) {
    // Fields of st that the records do not name keep what the caller put there, which lets tests
    // preset a value and see that a refused record left it alone. exit_status is not reset here
    // either, so loops over several cases clear it themselves.
    put_records(st, data);
    testing::internal::CaptureStderr();
    xheader_decode(st);
    return testing::internal::GetCapturedStderr();
  }
};

TEST(XheaderRecord, LengthCountsItsOwnDigits) {
  EXPECT_EQ(rec("path", "abc"), "12 path=abc\n");
  // Keyword and value of 95 bytes: 98 before the length, three digits.
  EXPECT_EQ(rec("k", std::string(94, 'v')).substr(0, 4), "101 ");
  EXPECT_EQ(rec("k", std::string(94, 'v')).size(), 101u);
  // Where one more digit would be needed, the length grows past it.
  struct { size_t value; size_t length; } cases[] = {{4, 9}, {5, 11}, {6, 12}, {992, 999}, {993, 1001}};
  for (auto c : cases) {
    std::string r = rec("k", std::string(c.value, 'v'));
    EXPECT_EQ(r.size(), c.length) << c.value;
    // stoul stops at the blank, so this reads just the length printed at the front and compares it
    // with the real size.
    EXPECT_EQ(std::stoul(r), c.length) << c.value;
  }
}

// For malformed data, expected lists the records that come before the bad one, and message is the
// diagnostic without the program name and the newline.
struct record_case {
  const char* label;
  std::string data;
  records expected;
  const char* message;  // "" when the data is well formed
};

// This suite does not use the Xheader fixture, so its test clears exit_status itself before and
// after the call.
class RecordSyntax : public ::testing::TestWithParam<record_case> {};

// Callback for xheader_decode_records; closure is the records vector passed along with it. The
// value is copied by its length, so NULs inside it survive and the copy does not depend on the
// decoder's buffer.
void collect(void* closure, const std::string& k, std::string_view v) {
  static_cast<records*>(closure)->emplace_back(k, std::string(v));
}

TEST_P(RecordSyntax, DecodesOrStops) {
  const record_case& c = GetParam();
  exit_status = 0;
  records got;
  testing::internal::CaptureStderr();
  // The parser is called directly on the records here, without the leading block that
  // xheader_decode expects.
  bool ok = xheader_decode_records(c.data.data(), c.data.size(), collect, &got);
  std::string err = testing::internal::GetCapturedStderr();
  // Checked for malformed data too: records ahead of the fault must have been handed over before
  // the parser stopped.
  EXPECT_EQ(got, c.expected) << c.label;
  if (*c.message) {
    EXPECT_FALSE(ok) << c.label;
    EXPECT_EQ(err, prefix() + c.message + "\n") << c.label;
    EXPECT_EQ(exit_status, 2) << c.label;
  } else {
    EXPECT_TRUE(ok) << c.label;
    EXPECT_EQ(err, "") << c.label;
    EXPECT_EQ(exit_status, 0) << c.label;
  }
  exit_status = 0;
}

// The count of 7 is needed because the literal holds a NUL; without it the string would end after
// the first 3 bytes.
const std::string raw_value("a\nb\0c=d", 7);

// The length decides where a record ends, and the checks follow from that. In "3 path=abc" the
// record is just "3 p", which has no equal sign. In "11 path=abc" the eleventh byte is the c, not
// the newline. A length of 50 with 12 bytes left is out of range. Blanks and tabs after the last
// record are accepted, a NUL there is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordSyntax,
    ::testing::Values(
        record_case{"empty", "", {}, ""},
        record_case{"one", "12 path=abc\n", {{"path", "abc"}}, ""},
        record_case{"two, blanks between", "12 path=abc\n  \t", {{"path", "abc"}}, ""},
        record_case{"empty value", "8 path=\n", {{"path", ""}}, ""},
        record_case{"value with newline, NUL and =", rec("KUV.dumpdir", raw_value), {{"KUV.dumpdir", raw_value}}, ""},
        record_case{"tab after length", "12\tpath=abc\n", {{"path", "abc"}}, ""},
        record_case{"no length", "path=abc\n", {}, "Malformed extended header: missing length"},
        record_case{"stray NUL", std::string("12 path=abc\n\0\0", 14), {{"path", "abc"}},
                    "Malformed extended header: missing length"},
        record_case{"length overflows", "99999999999999999999999 a=b\n", {},
                    "Extended header length is out of allowed range"},
        record_case{"length past the data", "12 path=abc\n50 path=abc\n", {{"path", "abc"}},
                    "Extended header length 50 is out of range"},
        record_case{"no blank", "12path=abcd\n", {}, "Malformed extended header: missing blank after length"},
        record_case{"no equal sign", "12 pathxabc\n", {}, "Malformed extended header: missing equal sign"},
        record_case{"length too short for the keyword", "3 path=abc\n", {},
                    "Malformed extended header: missing equal sign"},
        record_case{"no newline", "12 path=abcd", {}, "Malformed extended header: missing newline"},
        record_case{"length one short", "11 path=abc\n", {}, "Malformed extended header: missing newline"}),
    case_label_name());

// ---------------------------------------------------------------------------
// Decoders.

struct time_case {
  const char* value;
  time_t sec;
  long nsec;
  // Diagnostic without program name and newline, or "" when the value is accepted. Refused values
  // expect 7 and 7, the time set before decoding.
  const char* message;
};

// Nanoseconds count upwards from the second even for negative times, so -1.5 is -2 s plus
// 500000000 ns. Digits past the ninth round towards the past: -1.0000000001 becomes -1.000000001,
// stored as -2 and 999999999, while -1.9999999991 reaches exactly -2. For the same reason the
// lowest second with a fraction of .5 is out of range, as it would need one second less.
TEST_F(Xheader, TimesRoundDownToNanoseconds) {
  const time_case cases[] = {
      {"5", 5, 0, ""},
      {"1.5", 1, 500000000, ""},
      {"1.0000000009", 1, 0, ""},
      {"-1.5", -2, 500000000, ""},
      {"-1.0000000001", -2, 999999999, ""},
      {"-1.9999999991", -2, 0, ""},
      {"-1.000", -1, 0, ""},
      {"-0.25", -1, 750000000, ""},
      {"-9223372036854775808", INT64_MIN, 0, ""},
      {"", 7, 7, "Malformed extended header: invalid mtime="},
      {"-", 7, 7, "Malformed extended header: invalid mtime=-"},
      {"+1", 7, 7, "Malformed extended header: invalid mtime=+1"},
      {"1.2.3", 7, 7, "Malformed extended header: invalid mtime=1.2.3"},
      {"12a", 7, 7, "Malformed extended header: invalid mtime=12a"},
      {"9223372036854775808", 7, 7,
       "Extended header mtime=9223372036854775808 is out of range -9223372036854775808..9223372036854775807"},
      {"-9223372036854775808.5", 7, 7,
       "Extended header mtime=-9223372036854775808.5 is out of range "
       "-9223372036854775808..9223372036854775807"},
  };
  for (const time_case& c : cases) {
    pelk_stat_info st;
    // A preset that differs from zero tells a refused record, which must not touch the time, from
    // one decoded as 0.
    st.mtime = {7, 7};
    std::string err = decode(rec("mtime", c.value), &st);
    EXPECT_EQ(st.mtime.tv_sec, c.sec) << c.value;
    EXPECT_EQ(st.mtime.tv_nsec, c.nsec) << c.value;
    EXPECT_EQ(err, *c.message ? prefix() + c.message + "\n" : "") << c.value;
    EXPECT_EQ(exit_status, *c.message ? 2 : 0) << c.value;
    exit_status = 0;
  }
}

TEST_F(Xheader, NumbersAreCheckedAgainstTheirLimits) {
  // The expected 9 is the preset that a refused value must leave in place. Syntax is judged before
  // range: a sign, a trailing blank or an empty value is malformed, while a number made of digits
  // that is too large is reported with the limits of its own field, even when it has 23 digits.
  struct { const char* keyword; const char* value; uintmax_t expected; const char* message; } cases[] = {
      {"uid", "3000000", 3000000, ""},
      {"gid", "4000000", 4000000, ""},
      {"size", "12345678901", 12345678901u, ""},
      {"uid", "-1", 9, "Malformed extended header: invalid uid=-1"},
      {"gid", "1 ", 9, "Malformed extended header: invalid gid=1 "},
      {"size", "", 9, "Malformed extended header: invalid size="},
      {"uid", "4294967296", 9, "Extended header uid=4294967296 is out of range 0..4294967295"},
      {"size", "9223372036854775808", 9,
       "Extended header size=9223372036854775808 is out of range 0..9223372036854775807"},
      {"gid", "99999999999999999999999", 9,
       "Extended header gid=99999999999999999999999 is out of range 0..4294967295"},
  };
  for (const auto& c : cases) {
    pelk_stat_info st;
    st.st.st_uid = st.st.st_gid = 9;
    st.st.st_size = st.stored_size = 9;
    std::string err = decode(rec(c.keyword, c.value), &st);
    uintmax_t got = !strcmp(c.keyword, "uid")   ? st.st.st_uid
                    : !strcmp(c.keyword, "gid") ? st.st.st_gid
                                                : static_cast<uintmax_t>(st.st.st_size);
    EXPECT_EQ(got, c.expected) << c.keyword << "=" << c.value;
    // A size record without sparse records sets both the file size and the stored size, and a
    // refused one leaves both at 9.
    if (!strcmp(c.keyword, "size")) {
      EXPECT_EQ(st.stored_size, st.st.st_size);
    }
    EXPECT_EQ(err, *c.message ? prefix() + c.message + "\n" : "") << c.value;
    EXPECT_EQ(exit_status, *c.message ? 2 : 0) << c.value;
    exit_status = 0;
  }
}

// The keywords comment and charset are accepted without effect and without the warning that an
// unknown keyword brings.
TEST_F(Xheader, TextsAndNames) {
  pelk_stat_info st;
  // Preset so that the empty uname record shows its effect: it clears the name and is not taken as
  // absent.
  st.uname = "old";
  // A text ends at its first NUL, converted or not.
  std::string err = decode(rec("path", "dir/sub//") + rec("linkpath", std::string("t\na\0b", 5)) + rec("uname", "") +
                               rec("gname", std::string("caf\xc3\xa9\0x", 7)) + rec("comment", "ignored") +
                               rec("charset", "x"),
                           &st);
  EXPECT_EQ(err, "");
  // stored_name keeps the path as it was recorded; name loses the trailing slashes, and
  // trailing_slash remembers that there were some.
  EXPECT_EQ(st.stored_name, "dir/sub//");
  EXPECT_EQ(st.name, "dir/sub");
  EXPECT_TRUE(st.trailing_slash);
  EXPECT_EQ(st.link_target, "t\na");
  EXPECT_EQ(st.uname, "");
  // Bytes that the local character set cannot take stay as they are.
  EXPECT_EQ(st.gname, "caf\xc3\xa9");

  pelk_stat_info slashes;
  // The later path record replaces the first one whole, including the trailing_slash flag that
  // "///" had set.
  decode(rec("path", "///") + rec("path", "second"), &slashes);
  EXPECT_EQ(slashes.name, "second");
  EXPECT_FALSE(slashes.trailing_slash);
  pelk_stat_info root;
  decode(rec("path", "///"), &root);
  // Stripping stops at the last slash, so a path made of slashes alone does not become empty.
  EXPECT_EQ(root.name, "/");
  EXPECT_TRUE(root.trailing_slash);
}

// A name that is not UTF-8 puts one "hdrcharset=BINARY" before itself;
// overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
TEST_F(Xheader, NamesThatAreNotUtf8AreMarkedBinary) {
  // The marked names are, in order: a lead byte without its followers, an overlong slash, the
  // surrogate U+D800, the code point 0x110000, a sequence cut short and a lone continuation byte.
  struct {
    const char* name;
    bool binary;
  } cases[] = {
      {"plain", false},           {"caf\xc3\xa9", false},    {"\xe2\x82\xac", false},
      {"\xf0\x9f\x98\x80", false}, {"caf\xe9", true},          {"\xc0\xaf", true},
      {"\xed\xa0\x80", true},     {"\xf4\x90\x80\x80", true}, {"\xe2\x82", true},
      {"\x80", true},
  };
  for (const auto& c : cases) {
    pelk_stat_info st;
    st.name = c.name;
    st.link_target = c.name;
    xheader_store("path", &st, nullptr);
    // The link name is as bad as the path, yet the marker must not be written a second time,
    // because the one before path already stands in this header.
    xheader_store("linkpath", &st, nullptr);
    std::string want = (c.binary ? rec("hdrcharset", "BINARY") : "") + rec("path", c.name) + rec("linkpath", c.name);
    // On the writing side the buffer holds the records from its first byte, without the block that
    // precedes them when they are read.
    EXPECT_EQ(st.ext_header.buffer, want) << c.name;
  }
}

// The claimed length of 40 exceeds the 17 bytes that are left. Without a usable length the start
// of the next record is unknown, so decoding stops and the gid record, though well formed, is not
// reached.
TEST_F(Xheader, ValuesBeforeABadRecordStay) {
  pelk_stat_info st;
  std::string err = decode(rec("path", "kept") + "40 uid=5\n" + rec("gid", "3"), &st);
  EXPECT_EQ(st.name, "kept");
  EXPECT_EQ(st.st.st_gid, 0u);
  EXPECT_EQ(err, prefix() + "Extended header length 40 is out of range\n");
  EXPECT_EQ(exit_status, 2);
}

TEST_F(Xheader, UnknownKeywordsWarnUnlessSwitchedOff) {
  pelk_stat_info st;
  EXPECT_EQ(decode(rec("LIBX.thing", "1"), &st), prefix() + "Ignoring unknown extended header keyword `LIBX.thing'\n");
  // An unknown keyword is a warning, not an error, so the exit status stays 0.
  EXPECT_EQ(exit_status, 0);
  warning_option &= ~WARN_UNKNOWN_KEYWORD;
  EXPECT_EQ(decode(rec("LIBX.thing", "1"), &st), "");
}

// Unlike the texts, which end at their first NUL, a dumpdir uses NULs as part of its format, so
// the full 7 bytes must arrive.
TEST_F(Xheader, DumpdirIsCopiedRaw) {
  pelk_stat_info st;
  const std::string contents("Ya\0Nb\0\0", 7);
  EXPECT_EQ(decode(rec("KUV.dumpdir", contents), &st), "");
  ASSERT_TRUE(st.dumpdir.has_value());
  EXPECT_EQ(*st.dumpdir, contents);
}

TEST_F(Xheader, SparseEntriesFillTheDeclaredMap) {
  pelk_stat_info st;
  // Offsets and sizes come as alternating records, and numblocks says how many pairs to expect.
  // The third offset exceeds the declared 2 and is reported with its value, but decoding goes on,
  // since the size record after it still takes effect.
  std::string err = decode(rec("KUV.sparse.major", "0") + rec("KUV.sparse.minor", "0") +
                               rec("KUV.sparse.size", "100000") + rec("KUV.sparse.numblocks", "2") +
                               rec("KUV.sparse.offset", "0") + rec("KUV.sparse.numbytes", "512") +
                               rec("KUV.sparse.offset", "99000") + rec("KUV.sparse.numbytes", "1000") +
                               rec("KUV.sparse.offset", "5") + rec("size", "1536"),
                           &st);
  EXPECT_EQ(err, prefix() + "Malformed extended header: excess KUV.sparse.offset=5\n");
  ASSERT_EQ(st.sparse_map.size(), 2u);
  EXPECT_EQ(st.sparse_map[1].offset, 99000);
  EXPECT_EQ(st.sparse_map[1].numbytes, 1000);
  // The real size stands whatever the order of the records; "size" gives
  // the stored size.
  EXPECT_EQ(st.st.st_size, 100000);
  EXPECT_EQ(st.stored_size, 1536);
}

TEST_F(Xheader, SparseMapList) {
  // The list alternates offset and size, so "0,10,20,5" gives the entries 0+10 and 20+5. The
  // declared count is 2, which makes a third pair an excess. The upper limit is
  // 9223372036854775807, and the last case is one above it.
  struct { const char* value; size_t entries; const char* message; } cases[] = {
      {"0,10,20,5", 2, ""},
      // A map that cannot be read whole is dropped.
      {"0,10,20", 0, "Malformed extended header: invalid KUV.sparse.map: odd number of values"},
      {"0,10;20,5", 0, "Malformed extended header: invalid KUV.sparse.map: unexpected delimiter ;"},
      {"0,10,,5", 0, "Malformed extended header: invalid KUV.sparse.map=0,10,,5"},
      {"0,10,20,5,30,1", 0, "Malformed extended header: excess KUV.sparse.map=0,10,20,5,30,1"},
      {"99999999999999999999,1", 0,
       "Extended header KUV.sparse.map=99999999999999999999 is out of range 0..9223372036854775807"},
      // A size must fit the map's offsets as well as memory.
      {"0,9223372036854775808", 0,
       "Extended header KUV.sparse.map=9223372036854775808 is out of range 0..9223372036854775807"},
  };
  for (const auto& c : cases) {
    pelk_stat_info st;
    std::string err = decode(rec("KUV.sparse.numblocks", "2") + rec("KUV.sparse.map", c.value), &st);
    EXPECT_EQ(st.sparse_map.size(), c.entries) << c.value;
    EXPECT_EQ(err, *c.message ? prefix() + c.message + "\n" : "") << c.value;
    EXPECT_EQ(exit_status, *c.message ? 2 : 0) << c.value;
    exit_status = 0;
  }
  // The same limit holds for single records, and an offset whose size was refused leaves no
  // half-filled entry in the map.
  pelk_stat_info sized;
  EXPECT_EQ(decode(rec("KUV.sparse.numblocks", "1") + rec("KUV.sparse.offset", "0") +
                       rec("KUV.sparse.numbytes", "9223372036854775808"),
                   &sized),
            prefix() + "Extended header KUV.sparse.numbytes=9223372036854775808 is out of range "
                       "0..9223372036854775807\n");
  EXPECT_TRUE(sized.sparse_map.empty());
  exit_status = 0;
  // A count that the records do not back costs nothing.
  pelk_stat_info big;
  // The count is the largest 64-bit number, so setting aside room for that many entries would
  // fail. A map with fewer entries than declared is accepted without a message.
  EXPECT_EQ(decode(rec("KUV.sparse.numblocks", "18446744073709551615") + rec("KUV.sparse.map", "0,1"), &big), "");
  EXPECT_EQ(big.sparse_map.size(), 1u);
}

// Same layout as put_records, for a header that belongs to no member.
xheader read_form(const std::string& data) {
  xheader x;
  x.buffer = std::string(BLOCKSIZE, '\0') + data + '\0';
  x.size = data.size();
  return x;
}

TEST_F(Xheader, GlobalHeaderAppliesToLaterMembers) {
  xheader g = read_form(rec("uname", "guser") + rec("gid", "77") + rec("KUV.volume.label", "VOL 1") +
                        rec("KUV.volume.size", "18446744073709551615") + rec("LIBX.unknown", "1"));
  testing::internal::CaptureStderr();
  xheader_decode_global(&g);
  // The unknown keyword is not reported here, nor when the first member below is decoded, although
  // warnings are switched on.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Volume records take effect at once.
  EXPECT_EQ(volume_label, std::optional<std::string>("VOL 1"));
  EXPECT_EQ(continued_file_size, UINT64_MAX);
  continued_file_size = 0;

  pelk_stat_info a, b;
  // A member without records of its own still takes the global values.
  EXPECT_EQ(decode("", &a), "");
  EXPECT_EQ(a.uname, "guser");
  EXPECT_EQ(a.st.st_gid, 77u);
  // The member's own record beats the global one for the same keyword.
  EXPECT_EQ(decode(rec("uname", "own"), &b), "");
  EXPECT_EQ(b.uname, "own");

  // The next global header replaces the records of the last; an empty one
  // changes nothing.
  xheader empty = read_form("");
  xheader_decode_global(&empty);
  // As in a member's own header, a later record for a keyword wins.
  xheader g2 = read_form(rec("gname", "g1") + rec("gname", "g2"));
  xheader_decode_global(&g2);
  pelk_stat_info c;
  decode("", &c);
  // The name guser came from the first global header, whose records are gone by now, so the field
  // stays empty.
  EXPECT_EQ(c.uname, "");
  EXPECT_EQ(c.gname, "g2");
}

// ---------------------------------------------------------------------------
// Options.

TEST_F(Xheader, DeletePatternsSkipRecordsBothWays) {
  // The two deletions add up. The pattern a* covers atime but not ctime, so ctime is the one time
  // still read below.
  xheader_set_option("delete=mtime,delete=a*");
  pelk_stat_info st;
  st.mtime = {100, 5};
  st.atime = {1, 0};
  st.name = "f";
  xheader_store("mtime", &st, nullptr);
  xheader_store("atime", &st, nullptr);
  xheader_store("path", &st, nullptr);
  EXPECT_EQ(st.ext_header.buffer, "9 path=f\n");
  EXPECT_TRUE(xheader_keyword_deleted_p("atime"));
  EXPECT_FALSE(xheader_keyword_deleted_p("ctime"));

  pelk_stat_info r;
  // Deleted records are skipped silently, and the fields keep their initial 0.
  EXPECT_EQ(decode(rec("mtime", "5") + rec("atime", "6") + rec("ctime", "7"), &r), "");
  EXPECT_EQ(r.mtime.tv_sec, 0);
  EXPECT_EQ(r.atime.tv_sec, 0);
  EXPECT_EQ(r.ctime.tv_sec, 7);
}

TEST_F(Xheader, OverridesReplaceAndDefaultsYield) {
  // The form := overrides a member's value, while = gives a default that yields to it. Blanks
  // around the keyword and the sign are not part of either, as "gname = dflt" shows.
  xheader_set_option("uname:=nobody, gname = dflt,comment:=c");
  pelk_stat_info st;
  st.uname = "root";
  st.gname = "wheel";
  xheader_store("uname", &st, nullptr);
  xheader_store("gname", &st, nullptr);
  xheader_finish(&st.ext_header);
  EXPECT_TRUE(st.ext_header.finished);
  // The override suppresses the member's own record and goes in after the
  // rest, most recent option first.
  EXPECT_EQ(st.ext_header.buffer, rec("gname", "wheel") + rec("comment", "c") + rec("uname", "nobody"));
  EXPECT_EQ(st.ext_header.size, st.ext_header.buffer.size());
  // A finished header takes no further records; the size must still agree with the buffer after
  // this call.
  xheader_store("uid", &st, nullptr);
  EXPECT_EQ(st.ext_header.size, st.ext_header.buffer.size());

  pelk_stat_info a, b;
  // On reading, the override beats the member's own uname, and the default fills the gname that
  // this header lacks. In the second header below, its own gname wins over the default.
  decode(rec("uname", "own"), &a);
  EXPECT_EQ(a.uname, "nobody");
  EXPECT_EQ(a.gname, "dflt");
  decode(rec("gname", "own"), &b);
  EXPECT_EQ(b.gname, "own");
}

TEST_F(Xheader, FixedDatesForHeaders) {
  // These dates are whole seconds and may be negative. A fraction such as 12.5 is refused, unlike
  // in an mtime record.
  xheader_set_option("exthdr.mtime=1234,globexthdr.mtime=-5");
  EXPECT_TRUE(exthdr_mtime_option);
  EXPECT_EQ(exthdr_mtime, 1234);
  EXPECT_EQ(globexthdr_mtime, -5);
  for (const char* bad : {"exthdr.mtime=abc", "exthdr.mtime=", "exthdr.mtime=12.5",
                          "exthdr.mtime=99999999999999999999"}) {
    testing::internal::CaptureStderr();
    xheader_set_option(bad);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), prefix() + "Time stamp is out of allowed range\n") << bad;
    // A refused date leaves the earlier setting in force and sets the exit status, but does not
    // end the program.
    EXPECT_EQ(exthdr_mtime, 1234) << bad;
    EXPECT_EQ(exit_status, 2);
    exit_status = 0;
  }
  // The empty option between the two commas is skipped.
  xheader_set_option("exthdr.name=%d/X/%f,,globexthdr.name=G.%n");
  EXPECT_EQ(exthdr_name, "%d/X/%f");
  EXPECT_EQ(globexthdr_name, "G.%n");
}

TEST_F(Xheader, RefusedOptionsAreUsageErrors) {
  struct { const char* option; const char* message; } cases[] = {
      {"nokeyword", "Keyword nokeyword is unknown or not yet implemented"},
      {"delete=KUV.*", "Pattern `KUV.\\*' cannot be used"},
      {"delete=*", "Pattern `\\*' cannot be used"},
      {"KUV.dumpdir:=x", "Keyword KUV.dumpdir cannot be overridden"},
      {"KUV.volume.label=x", "Keyword KUV.volume.label cannot be overridden"},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(xheader_set_option(c.option), ::testing::ExitedWithCode(2), c.message) << c.option;
  // Unknown keywords and unprotected patterns are accepted.
  xheader_set_option("LIBX.thing:=1,delete=KUV.sparse.mapx");
}

// ---------------------------------------------------------------------------
// Writing.

TEST_F(Xheader, StoredRecordsReadBack) {
  // The name holds a newline on purpose: records are delimited by their length, so it must survive
  // the round trip.
  pelk_stat_info st;
  st.name = "dir/caf\xc3\xa9\nname";
  st.link_target = "target";
  st.uname = "u";
  st.gname = "g";
  st.st.st_uid = 3000000;
  st.st.st_gid = 4000000;
  st.st.st_size = 123456789012;
  st.atime = {-2, 500000000};
  st.ctime = {7, 120000000};
  struct timespec forced = {99, 1};
  const std::string dumpdir("Ya\0Nb\0\0", 7);
  const uintmax_t volsize = 12345;
  // The keyword nosuch must write nothing, or the decoder below would report it as unknown and the
  // check for empty diagnostics would fail.
  for (const char* k : {"path", "linkpath", "uname", "gname", "uid", "gid", "size", "atime", "ctime",
                        "devmajor", "KUV.sparse.map", "nosuch"})
    xheader_store(k, &st, nullptr);
  // The last argument is data whose type depends on the keyword: a timespec for times, text for
  // the label, a uintmax_t for the volume size. Here it replaces the member's own mtime, which was
  // not set.
  xheader_store("mtime", &st, &forced);
  // Just a pointer is passed, so the length has to come from the contents: entries end in a NUL
  // and an empty entry closes the list. Stopping at the first NUL would keep 2 of the 7 bytes.
  xheader_store("KUV.dumpdir", &st, dumpdir.c_str());
  xheader_store("KUV.volume.label", &st, "LBL");
  xheader_store("KUV.volume.size", &st, &volsize);
  // Times are written as signed decimals without trailing zeros: -2 s plus 500000000 ns becomes
  // -1.5, and 120000000 ns becomes .12. A single nanosecond needs all nine digits.
  for (const char* r : {"14 atime=-1.5\n", "14 ctime=7.12\n", "22 mtime=99.000000001\n", "15 uid=3000000\n"})
    EXPECT_NE(st.ext_header.buffer.find(r), std::string::npos) << r;
  xheader_finish(&st.ext_header);

  pelk_stat_info r;
  std::string data = st.ext_header.buffer;
  EXPECT_EQ(decode(data, &r), "");
  EXPECT_EQ(r.name, st.name);
  EXPECT_EQ(r.link_target, "target");
  EXPECT_EQ(r.uname, "u");
  EXPECT_EQ(r.gname, "g");
  EXPECT_EQ(r.st.st_uid, 3000000u);
  EXPECT_EQ(r.st.st_gid, 4000000u);
  EXPECT_EQ(r.st.st_size, 123456789012);
  EXPECT_EQ(r.atime.tv_sec, -2);
  EXPECT_EQ(r.atime.tv_nsec, 500000000);
  EXPECT_EQ(r.ctime.tv_nsec, 120000000);
  EXPECT_EQ(r.mtime.tv_sec, 99);
  EXPECT_EQ(r.mtime.tv_nsec, 1);
  EXPECT_EQ(r.dumpdir, std::optional<std::string>(dumpdir));
  EXPECT_EQ(volume_label, std::optional<std::string>("LBL"));
  EXPECT_EQ(continued_file_size, 12345u);
  continued_file_size = 0;
}

TEST_F(Xheader, KeywordsThatNeedDataWriteNothingWithout) {
  pelk_stat_info st;
  st.sparse_map = {{0, 512}};
  // For the sparse keywords the data is an index into the map. The map has one entry, at index 0,
  // so index 1 lies just past its end and must write nothing.
  const size_t beyond = 1;
  for (const char* k : {"KUV.sparse.offset", "KUV.sparse.numbytes", "KUV.dumpdir", "KUV.volume.label",
                        "KUV.volume.filename", "KUV.volume.size", "KUV.volume.offset"})
    xheader_store(k, &st, nullptr);
  xheader_store("KUV.sparse.offset", &st, &beyond);
  EXPECT_EQ(st.ext_header.buffer, "");
}

TEST_F(Xheader, PiecesMakeOneRecord) {
  xheader x;
  // A value is collected between begin and end, and end turns it into a record under the given
  // keyword, when its full length is known. The second begin starts an empty value, so nothing of
  // the first leaks into it.
  xheader_string_begin(&x);
  for (const char* piece : {"0", ",", "512", ",", "1024", ",", "0"}) xheader_string_add(&x, piece);
  EXPECT_TRUE(xheader_string_end(&x, "KUV.sparse.map"));
  xheader_string_begin(&x);
  xheader_string_add(&x, "x");
  EXPECT_TRUE(xheader_string_end(&x, "k"));
  EXPECT_EQ(x.buffer, rec("KUV.sparse.map", "0,512,1024,0") + rec("k", "x"));
  xheader_destroy(&x);
  EXPECT_TRUE(x.buffer.empty());
  EXPECT_FALSE(x.finished);
}

// The percent sign in the expected names stands for the process number, which is known only at run
// time and is put in below. The directory loses doubled slashes and a leading "..", and becomes
// "." when the name has none.
TEST_F(Xheader, HeaderNames) {
  const std::string pid = std::to_string(getpid());
  struct { const char* stored; const char* expected; } cases[] = {
      {"dir/file", "dir/PaxHeaders.%/file"},
      {"file", "./PaxHeaders.%/file"},
      {"d/", "./PaxHeaders.%/d"},
      {"a/b//c", "a/b/PaxHeaders.%/c"},
      {"../up/f", "up/PaxHeaders.%/f"},
  };
  // Diagnostics from these calls are captured to keep the test output clear and are not checked.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    pelk_stat_info st;
    st.stored_name = c.stored;
    std::string want = c.expected;
    want.replace(want.find('%'), 1, pid);
    EXPECT_EQ(xheader_xhdr_name(&st), want) << c.stored;
  }
  testing::internal::GetCapturedStderr();

  pelk_stat_info st;
  st.stored_name = "x/y";
  // A doubled percent sign gives one, the unknown %q stays as it is, %d and %f give x and y, %n
  // gives 3, and a lone percent sign at the end is kept.
  EXPECT_EQ(xheader_format_name(&st, "%%%q%d-%f.%n%", 3), "%%qx-y.3%");
  // Without a member %d and %f are empty, which leaves "///". Trailing slashes are cut, but one
  // remains when there is nothing else.
  EXPECT_EQ(xheader_format_name(nullptr, "/%d%f//", 0), "/");
  EXPECT_EQ(xheader_format_name(nullptr, "a/%d/", 0), "a");

  const char* saved = getenv("TMPDIR");
  // Copied before unsetenv, since the pointer from getenv may not outlive the change of the
  // environment. Afterwards saved serves just to tell whether the variable was set.
  std::string keep = saved ? saved : "";
  unsetenv("TMPDIR");
  // With no name pattern set and no TMPDIR, the built-in pattern and /tmp apply. The number at the
  // end is the header count plus one.
  globexthdr_name.clear();
  global_header_count = 0;
  EXPECT_EQ(xheader_ghdr_name(), "/tmp/GlobalHead." + pid + ".1");
  global_header_count = 1;
  EXPECT_EQ(xheader_ghdr_name(), "/tmp/GlobalHead." + pid + ".2");
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

TEST(XheaderText, AsciiTest) {
  EXPECT_TRUE(string_ascii_p(""));
  // Byte 0x7f is the highest that still counts as ASCII, control character or not.
  EXPECT_TRUE(string_ascii_p("plain/name\x7f"));
  EXPECT_FALSE(string_ascii_p("caf\xc3\xa9"));
  std::string out;
  ASSERT_TRUE(utf8_convert(true, "abc", &out));
  EXPECT_EQ(out, "abc");
}

}  // namespace
