// Dumpdirs, their checks and listing, and the snapshot formats read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "dumpdir.h"
#include "incremen.h"
#include "kuv/progname.h"
#include "paxerror.h"

namespace {

// A string literal with its embedded NULs.
#define B(s) std::string(s, sizeof(s) - 1)

// The names of the entries a walk returns.
std::vector<std::string> walk(const dumpdir* d, bool all) {
  // dumpdir_first starts the walk and leaves its position in it; dumpdir_next carries on from
  // there until a null pointer ends the loop. Each entry is copied with its leading letter, so the
  // result outlives the dumpdir.
  std::vector<std::string> out;
  dumpdir_iter it;
  for (const char* e = dumpdir_first(d, all, &it); e; e = dumpdir_next(&it)) out.emplace_back(e);
  return out;
}

// The indexed entries are those with D, N or Y, so elc counts all five records while the plain
// walk gives three. Within the string the records stand in the order of their names, a to c and x
// to y.
TEST(Dumpdir, IndexesTheChosenLettersAndFindsNamesByBinarySearch) {
  const std::string c = B("Da\0Nb\0Rx\0Ty\0Yc\0\0");
  dumpdir_ptr d = dumpdir_create(c);
  EXPECT_EQ(d->contents, c);
  EXPECT_EQ(d->elc, 5u);
  EXPECT_EQ(walk(d.get(), false), (std::vector<std::string>{"Da", "Nb", "Yc"}));
  EXPECT_EQ(walk(d.get(), true), (std::vector<std::string>{"Da", "Nb", "Rx", "Ty", "Yc"}));
  // Names are looked up without their letter: "a" finds "Da".
  for (const char* name : {"a", "b", "c"}) EXPECT_NE(dumpdir_locate(d.get(), name), nullptr) << name;
  // Rename records are not indexed, and absent names are not found.
  for (const char* name : {"x", "y", "", "bb", "0"}) EXPECT_EQ(dumpdir_locate(d.get(), name), nullptr) << name;
  // The pointer returned is to the start of the entry, so its first character is the record's
  // letter.
  EXPECT_EQ(*dumpdir_locate(d.get(), "b"), 'N');
  EXPECT_EQ(dumpdir_locate(nullptr, "a"), nullptr);

  // With a null letter list every record is indexed, so "x" is now found, at its R record.
  dumpdir_ptr all = dumpdir_create0(c, nullptr);
  EXPECT_EQ(*dumpdir_locate(all.get(), "x"), 'R');
}

// Each row pairs raw input with the contents kept. "Ya" gains two NULs, one to end the entry and
// one as the empty entry that ends the list; dumpdir_size counts both, so it gives 4. Empty input
// still becomes one NUL, with no entries.
TEST(Dumpdir, DataWithoutItsFinalNulsIsEndedAndStopsAtTheEmptyEntry) {
  struct {
    std::string in, contents;
    size_t elc;
  } cases[] = {
      {"", B("\0"), 0},
      {"Ya", B("Ya\0\0"), 1},
      {B("Ya\0"), B("Ya\0\0"), 1},
      {B("Ya\0\0Yjunk\0\0"), B("Ya\0\0"), 1},
  };
  for (const auto& c : cases) {
    dumpdir_ptr d = dumpdir_create(c.in);
    EXPECT_EQ(d->contents, c.contents);
    EXPECT_EQ(d->elc, c.elc);
    EXPECT_EQ(dumpdir_size(d->contents.c_str()), c.contents.size());
  }
}

// One dumpdir and the verdict expected of it. A row can have ok true and still carry a message,
// since an unused X is only warned about.
struct ok_case {
  const char* label;
  std::string contents;
  bool ok;
  const char* message;  // the standard error after the program name, or ""
};

// An empty name in R or T is accepted after an X record, as in the cycle row, and refused without
// one. When a T is missing, the message gives the letter found in octal: Y is 0131.
const ok_case ok_cases[] = {
    {"entries only", B("Ya\0Nb\0Dc\0\0"), true, ""},
    {"rename pair", B("Da\0Rold\0Tnew\0\0"), true, ""},
    {"cycle", B("X.\0Ra\0T\0Rb\0Ta\0R\0Tb\0\0"), true, ""},
    {"X never used", B("X.\0Ra\0Tb\0\0"), true, "Malformed dumpdir: 'X' never used"},
    {"T first", B("Tb\0\0"), false, "Malformed dumpdir: 'T' not preceeded by 'R'"},
    {"R then not T", B("Ra\0Yb\0\0"), false, "Malformed dumpdir: expected 'T' but found 0131"},
    {"R at the end", B("Ra\0\0"), false, "Malformed dumpdir: expected 'T' but found end of data"},
    {"X twice", B("X.\0X.\0\0"), false, "Malformed dumpdir: 'X' duplicated"},
    {"empty R", B("R\0Ta\0\0"), false, "Malformed dumpdir: empty name in 'R'"},
    {"empty T", B("Ra\0T\0\0"), false, "Malformed dumpdir: empty name in 'T'"},
    // Names that would leave the directory or the extraction target.
    {"slash in an entry", B("Ya/b\0\0"), false, "Malformed dumpdir: invalid name `a/b' in 'Y'"},
    {"dot entry", B("D.\0\0"), false, "Malformed dumpdir: invalid name `.' in 'D'"},
    {"dot-dot entry", B("N..\0\0"), false, "Malformed dumpdir: invalid name `..' in 'N'"},
    {"letter alone", B("Y\0\0"), false, "Malformed dumpdir: invalid name `' in 'Y'"},
    {"dot-dot in R", B("R../x\0Ta\0\0"), false, "Malformed dumpdir: invalid name `../x' in 'R'"},
    {"dot-dot inside T", B("Ra\0Tb/../../c\0\0"), false, "Malformed dumpdir: invalid name `b/../../c' in 'T'"},
    {"target is the top", B("Ra\0T./\0\0"), false, "Malformed dumpdir: invalid name `./' in 'T'"},
    {"dot-dot in X", B("X..\0\0"), false, "Malformed dumpdir: invalid name `..' in 'X'"},
    {"unterminated", "Ra", false, "Malformed dumpdir: expected 'T' but found end of data"},
};

class DumpdirOk : public ::testing::TestWithParam<ok_case> {};

// A refused dumpdir has to set exit_status to 2, and an accepted one has to leave it at 0, even
// where a warning was printed.
TEST_P(DumpdirOk, ChecksRecordsAndNames) {
  const ok_case& c = GetParam();
  // These are process-wide, so each case sets them itself; program_name supplies the "pelk: "
  // before the expected message.
  exit_status = 0;
  warning_option = WARN_ALL;
  program_name = "pelk";
  testing::internal::CaptureStderr();
  bool ok = dumpdir_ok(c.contents);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, c.ok) << c.label;
  EXPECT_EQ(err, *c.message ? std::string("pelk: ") + c.message + "\n" : "") << c.label;
  EXPECT_EQ(exit_status, c.ok ? 0 : 2) << c.label;
  exit_status = 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, DumpdirOk, ::testing::ValuesIn(ok_cases));

// Clearing the one bit silences the message and does not change the verdict: the dumpdir is still
// accepted.
TEST(DumpdirOk, XNeverUsedIsSilentWithoutTheWarning) {
  warning_option = WARN_ALL & ~WARN_BAD_DUMPDIR;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(dumpdir_ok(B("X.\0\0")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  warning_option = WARN_ALL;
}

// Just the first character of an entry is split off, so NYX gives "N YX" and "T b" keeps its own
// blank as a second one. An R with no name still gets its blank, and the closing empty entry shows
// as an empty line.
TEST(ListDumpdir, OneEntryALineWithABlankAfterTheFirstLetter) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  FILE* saved = stdlis;
  set_listing_stream(out);
  const std::string c = B("Ya\0NYX\0R\0T b\0\0");
  list_dumpdir(c.data(), c.size());
  // A memory stream brings buf and len up to date when it is flushed or closed, so the close has
  // to come before buf is read. The buffer then belongs to the caller, who frees it.
  fclose(out);
  set_listing_stream(saved);
  EXPECT_EQ(std::string(buf, len), "Y a\nN YX\nR \nT  b\n\n");
  free(buf);
}

// Reads snapshot text from memory into a fresh table.
std::string read_snapshot(const std::string& text) {
  // The directory table outlives a single read; without clearing it, records() would also return
  // what an earlier snapshot left.
  directory_table_clear();
  exit_status = 0;
  // A negative tv_nsec stands for a reference time that is not set. The tests look for it
  // afterwards to tell whether a time stamp was taken from the text.
  newer_mtime_option = {type_minimum<time_t>(), -1};
  program_name = "pelk";
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  testing::internal::CaptureStderr();
  read_directory_stream(fp, "snap");
  std::string err = testing::internal::GetCapturedStderr();
  fclose(fp);
  return err;
}

// Collects the table's records in list order, which the tests rely on being the order of the text.
// The pointers belong to the table, and the next read_snapshot clears it.
std::vector<directory*> records() {
  std::vector<directory*> v;
  for (directory* d = directory_list_head(); d; d = d->next) v.push_back(d);
  return v;
}

// Without a header line the text is format zero: a time stamp, then one directory a line. A plus
// sign before the device number marks NFS, the name runs to the end of the line with its blanks,
// and a backslash with t is read as a tab.
TEST(Snapshot, FormatZeroLinesCarryDeviceInodeAndName) {
  EXPECT_EQ(read_snapshot("1234\n+5 6 nfs dir\n7 8 a\\tb\n"), "");
  EXPECT_EQ(threshold_date().tv_sec, 1234);
  EXPECT_EQ(threshold_date().tv_nsec, 0);
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]->name, "nfs dir");
  EXPECT_TRUE(r[0]->flags & DIRF_NFS);
  EXPECT_EQ(r[0]->device_number, 5u);
  EXPECT_EQ(r[0]->inode_number, 6u);
  EXPECT_EQ(r[0]->mtime.tv_sec, 0);
  EXPECT_EQ(r[1]->name, "a\tb");
  EXPECT_FALSE(r[1]->flags & (DIRF_NFS | DIRF_FOUND));
  EXPECT_EQ(r[1]->dump, nullptr);
  EXPECT_EQ(exit_status, 0);
}

// The number that ends the header line selects the format. Here a record starts with its seconds
// and nanoseconds, ahead of device and inode. The digits after the point count nanoseconds and are
// no decimal fraction: 1234.500 means 500 ns, not half a second.
TEST(Snapshot, FormatOneAddsNanosecondsAndDirectoryTimes) {
  EXPECT_EQ(read_snapshot("KUV pelk-1.0-1\n1234.500\n10 20 5 6 a\\\\b\n"), "");
  EXPECT_EQ(threshold_date().tv_sec, 1234);
  EXPECT_EQ(threshold_date().tv_nsec, 500);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->mtime.tv_sec, 10);
  EXPECT_EQ(r[0]->mtime.tv_nsec, 20);
  EXPECT_EQ(r[0]->name, "a\\b");
}

TEST(Snapshot, FormatZeroAndOneReportEachBadFieldAndGoOn) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"x\n", "pelk: snap:1: Invalid time stamp\n"},
      {"2147483648\n", "pelk: snap:1: Invalid time stamp\n"},
      {"KUV pelk-1.0-1\n5.1000000000\n", "pelk: snap:2: Invalid time stamp\n"},
      {"KUV pelk-1.0-1\n5\nx 0 1 2 d\n", "pelk: snap:3: Invalid modification time (seconds)\n"},
      {"KUV pelk-1.0-1\n5\n0 1000000000 1 2 d\n", "pelk: snap:3: Invalid modification time (nanoseconds)\n"},
      {"5\n4294967296 2 d\n", "pelk: snap:2: Invalid device number\n"},
      {"5\n1 99999999999999999999 d\n", "pelk: snap:2: Invalid inode number\n"},
      {"5\n1 2\n", "pelk: snap:2: Invalid inode number\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_snapshot(c.text), c.message) << c.text;
    EXPECT_EQ(exit_status, 2) << c.text;
  }
  // The record is still taken, with -1 for what could not be read.
  read_snapshot("5\n4294967296 2 d\n");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->device_number, static_cast<dev_t>(-1));
  EXPECT_EQ(r[0]->inode_number, 2u);
  EXPECT_EQ(r[0]->name, "d");
  // A bad time stamp leaves the reference time unset.
  read_snapshot("x\n");
  EXPECT_LT(threshold_date().tv_nsec, 0);
  exit_status = 0;
}

// After the header line each field ends with a NUL instead of a newline. A record holds the NFS
// flag, seconds, nanoseconds, device, inode, name and dumpdir; the dumpdir's empty entry is
// followed by one more NUL that ends the record.
TEST(Snapshot, FormatTwoRecordsCarryTheirDumpdirs) {
  // The literals are split because a digit right after \0 would be read as part of the octal
  // escape: "\07" is one character, not a NUL and a 7.
  const std::string text = B(
      "KUV pelk-1.23-2\n"
      "-5\0" "7\0"
      "1\0" "4102444800\0" "9\0" "65024\0" "18446744073709551615\0" "top\0" "Da\0" "Yf\0" "\0\0"
      "0\0" "1\0" "2\0" "3\0" "4\0" "top/a\0" "\0\0");
  EXPECT_EQ(read_snapshot(text), "");
  EXPECT_EQ(threshold_date().tv_sec, -5);
  EXPECT_EQ(threshold_date().tv_nsec, 7);
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0]->flags & DIRF_NFS);
  // Times past 2038 written by this program read back.
  EXPECT_EQ(r[0]->mtime.tv_sec, 4102444800);
  EXPECT_EQ(r[0]->device_number, 65024u);
  EXPECT_EQ(r[0]->inode_number, static_cast<ino_t>(18446744073709551615u));
  ASSERT_NE(r[0]->dump, nullptr);
  EXPECT_EQ(r[0]->dump->contents, B("Da\0Yf\0\0"));
  EXPECT_EQ(r[1]->name, "top/a");
  ASSERT_NE(r[1]->dump, nullptr);
  // A directory without entries has a dumpdir with elc 0, unlike the format zero records, whose
  // dump is null.
  EXPECT_EQ(r[1]->dump->elc, 0u);
  // The same record can be found by its device and inode numbers, 3 and 4.
  EXPECT_EQ(find_directory_meta(3, 4), r[1]);
}

// An empty file is no error: the missing time stamp is not reported and the reference time stays
// unset.
TEST(Snapshot, EmptyFileReadsNothing) {
  EXPECT_EQ(read_snapshot(""), "");
  EXPECT_TRUE(records().empty());
  EXPECT_LT(threshold_date().tv_nsec, 0);
}

}  // namespace
