// The member printer, the mode string and the listing time text.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "listing.h"
#include "member.h"
#include "paxerror.h"
#include "kuv/quotearg.h"
#include "xheader.h"

namespace {

// Captures stdlis and resets the listing's process-wide state.
class ListingOutput : public ::testing::Test {
 protected:
  // The widths are process-wide and grow as lines are printed, so each test has to start from the
  // same ones. The 19 covers owner, blanks and size together: "user1/group1" is 12 characters, and
  // 3 blanks and "1234" make up the rest.
  void SetUp() override {
    stream_ = open_memstream(&buf_, &len_);
    ASSERT_NE(stream_, nullptr);
    saved_stdlis_ = stdlis;
    set_listing_stream(stream_);
    ugswidth = 19;
    datewidth = 16;
    verbose_option = 2;
    utc_option = true;
    block_number_option = false;
    numeric_owner_option = false;
    show_transformed_names_option = false;
    // A label left over from another test would be printed ahead of the first header line.
    volume_label.reset();
    volume_label_printed = false;
  }
  // Closing the stream still writes to its buffer, so buf_ can be freed only afterwards.
  void TearDown() override {
    fclose(stream_);
    free(buf_);
    set_listing_stream(saved_stdlis_);
    utc_option = false;
    verbose_option = 0;
  }
  // The line of a member of status st and header blk, read in format_
  // after long_blocks_ blocks of long-name records.
  member as_member(const pelk_stat_info& st, block& blk) {
    // The member points to blk and does not own it, so blk has to live until the line has been
    // printed.
    member m;
    m.info = st;
    m.header = &blk;
    m.format = format_;
    m.long_name_blocks = long_blocks_;
    return m;
  }
  // Calls the printer of a single line directly, while header_line goes through print_header,
  // which may put the volume label first.
  void line(const pelk_stat_info& st, block& blk, off_t ordinal) { simple_print_header(as_member(st, blk), ordinal); }
  void header_line(const pelk_stat_info& st, block& blk, off_t ordinal) { print_header(as_member(st, blk), ordinal); }
  pelk_format format_ = KUV_FORMAT;
  size_t long_blocks_ = 0;
  // Returns what was printed since the last call, so one test can check line after line.
  std::string output() {
    // buf_ and len_ are current only after a flush.
    fflush(stream_);
    std::string s(buf_, len_);
    // Going back to the start lets the next line overwrite this one. The next flush reports the
    // length up to the write position, so a shorter line does not show the tail of a longer one.
    fseek(stream_, 0, SEEK_SET);
    len_ = 0;
    return s;
  }

  // A member of the given type, owned by user1/group1, mtime 2010-03-10 12:00 UTC.
  static void make_member(pelk_stat_info& st, block& blk, char typeflag, const char* name,
                          mode_t mode = 0644, off_t size = 1234) {
    // Tests use the same st and blk for several members, so both are reset before the new values
    // go in.
    pelk_stat_init(&st);
    memset(&blk, 0, sizeof blk);
    blk.header.typeflag = typeflag;
    st.stored_name = name;
    st.name = name;
    st.uname = "user1";
    st.gname = "group1";
    st.st.st_mode = mode;
    st.st.st_size = size;
    st.mtime = {1268222400, 0};
  }

  // The stream updates buf_ and len_ through the addresses given to open_memstream, so they have
  // to stay in place while it is open.
  FILE* stream_ = nullptr;
  FILE* saved_stdlis_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// A set-id or sticky bit takes the place of the execute character: lower case if that execute bit
// is set as well, a capital if not. So 04755 gives rws and 04644 gives rwS.
TEST(PaxDecodeMode, PermissionCharacters) {
  struct Case {
    mode_t mode;
    const char* text;
  } cases[] = {
      {0, "---------"},         {0644, "rw-r--r--"},     {0755, "rwxr-xr-x"},
      {04755, "rwsr-xr-x"},     {04644, "rwSr--r--"},    {02755, "rwxr-sr-x"},
      {02745, "rwxr-Sr-x"},     {01777, "rwxrwxrwt"},    {01776, "rwxrwxrwT"},
      {07777, "rwsrwsrwt"},     {07000, "--S--S--T"},
  };
  for (const Case& c : cases) {
    // Nine characters and the final NUL.
    char buf[10];
    pax_decode_mode(c.mode, buf);
    EXPECT_STREQ(buf, c.text) << std::oct << c.mode;
  }
}

// The full form adds seconds and a fraction without its trailing zeros, so 120000000 ns becomes
// .12. The short form drops both without rounding: 12:00:59.999999999 is listed as 12:00.
TEST(PelkTime, ShortAndFullForms) {
  utc_option = true;
  struct Case {
    time_t sec;
    long nsec;
    bool full;
    const char* text;
  } cases[] = {
      {0, 0, false, "1970-01-01 00:00"},
      {0, 0, true, "1970-01-01 00:00:00"},
      {1268222400, 500000000, true, "2010-03-10 12:00:00.5"},
      {1268222400, 1, true, "2010-03-10 12:00:00.000000001"},
      {1268222459, 120000000, true, "2010-03-10 12:00:59.12"},
      {1268222459, 999999999, false, "2010-03-10 12:00"},
      // Before the epoch: the seconds count down, the fraction counts up.
      {-1, 500000000, true, "1969-12-31 23:59:59.5"},
      {-61, 500000000, false, "1969-12-31 23:58"},
      // The years of four digits, and those either side.
      {-62167219200, 0, true, "0000-01-01 00:00:00"},
      {-62167219201, 0, true, "-001-12-31 23:59:59"},
      {253402300799, 0, true, "9999-12-31 23:59:59"},
      {253402300800, 0, false, "10000-01-01 00:00"},
      // Beyond the calendar: the plain seconds.
      {static_cast<time_t>(1) << 62, 0, false, "4611686018427387904"},
      {static_cast<time_t>(1) << 62, 250000000, true, "4611686018427387904.25"},
      {-(static_cast<time_t>(1) << 62) - 1, 500000000, true, "-4611686018427387904.5"},
      {-(static_cast<time_t>(1) << 62), 0, false, "-4611686018427387904"},
  };
  // In the plain seconds the fraction is taken off a negative number's size: one second below
  // -4611686018427387904 plus half a second gives -4611686018427387904.5.
  for (const Case& c : cases)
    EXPECT_EQ(pelktime({c.sec, c.nsec}, c.full), c.text) << c.sec << " " << c.nsec;
  utc_option = false;
}

TEST(PelkTime, LocalTimeUnlessUtc) {
  const char* old = getenv("TZ");
  // The value is copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "EST5", 1);
  tzset();
  utc_option = false;
  // EST5 is five hours behind UTC with no summer time, so noon UTC is listed as 07:00.
  EXPECT_EQ(pelktime({1268222400, 0}, false), "2010-03-10 07:00");
  utc_option = true;
  EXPECT_EQ(pelktime({1268222400, 0}, false), "2010-03-10 12:00");
  utc_option = false;
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// A regular member whose name ends in a slash is listed as a directory. Each row has a link
// target, yet it shows just for types 1 and 2, which proves that the type flag decides.
TEST_F(ListingOutput, LongLineByType) {
  struct Case {
    char typeflag;
    const char* name;
    mode_t mode;
    const char* line;
  } cases[] = {
      {'0', "file", 0644, "-rw-r--r-- user1/group1   1234 2010-03-10 12:00 file\n"},
      {'\0', "old", 0644, "-rw-r--r-- user1/group1   1234 2010-03-10 12:00 old\n"},
      {'0', "dir/", 0755, "drwxr-xr-x user1/group1   1234 2010-03-10 12:00 dir/\n"},
      {'S', "sparse", 0600, "-rw------- user1/group1   1234 2010-03-10 12:00 sparse\n"},
      {'5', "d", 0755, "drwxr-xr-x user1/group1   1234 2010-03-10 12:00 d\n"},
      {'D', "dd", 0755, "drwxr-xr-x user1/group1   1234 2010-03-10 12:00 dd\n"},
      {'6', "fifo", 0600, "prw------- user1/group1   1234 2010-03-10 12:00 fifo\n"},
      {'7', "cont", 0644, "Crw-r--r-- user1/group1   1234 2010-03-10 12:00 cont\n"},
      {'2', "sym", 0777, "lrwxrwxrwx user1/group1   1234 2010-03-10 12:00 sym -> target\n"},
      {'1', "hard", 0644, "hrw-r--r-- user1/group1   1234 2010-03-10 12:00 hard link to target\n"},
      {'V', "LABEL", 0, "V--------- user1/group1   1234 2010-03-10 12:00 LABEL--Volume Header--\n"},
  };
  for (const Case& c : cases) {
    pelk_stat_info st;
    block blk;
    make_member(st, blk, c.typeflag, c.name, c.mode);
    st.link_target = "target";
    line(st, blk, -1);
    EXPECT_EQ(output(), c.line) << "typeflag " << c.typeflag;
  }
  // An unknown type is still listed, with a question mark in the type column. The expected text
  // calls quote itself, so it follows whatever quoting style is in force.
  pelk_stat_info st;
  block blk;
  make_member(st, blk, 'q', "odd");
  line(st, blk, -1);
  EXPECT_EQ(output(), std::string("?rw-r--r-- user1/group1   1234 2010-03-10 12:00 odd unknown file type ") +
                          quote("q") + "\n");
}

// The header is both listed and reported: the line goes to the listing stream, the complaint to
// standard error, and exit_status becomes 2.
TEST_F(ListingOutput, StrayLongNameHeaderIsListedAndReported) {
  pelk_stat_info st;
  block blk;
  make_member(st, blk, 'L', "././@LongLink", 0, 13);
  exit_status = 0;
  testing::internal::CaptureStderr();
  line(st, blk, -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(output(), "L--------- user1/group1     13 2010-03-10 12:00 ././@LongLink--Long Name--\n");
  EXPECT_NE(err.find("Unexpected long name header"), std::string::npos) << err;
  EXPECT_EQ(exit_status, 2);
  exit_status = 0;
}

// The device numbers stand in the size's place and are padded to the same column, so "8,0" has one
// blank more before it than "4,64". The size of 1234 is not shown.
TEST_F(ListingOutput, DevicesShowMajorAndMinor) {
  pelk_stat_info st;
  block blk;
  make_member(st, blk, '3', "tty", 0620);
  st.st.st_rdev = makedev(4, 64);
  line(st, blk, -1);
  make_member(st, blk, '4', "sda", 0660);
  st.st.st_rdev = makedev(8, 0);
  line(st, blk, -1);
  EXPECT_EQ(output(),
            "crw--w---- user1/group1   4,64 2010-03-10 12:00 tty\n"
            "brw-rw---- user1/group1    8,0 2010-03-10 12:00 sda\n");
}

// The second line needs 31 characters for the owner, one blank and two digits, so ugswidth grows
// from 19 to 34. Later lines are padded to 34; the line already printed keeps its narrower column.
TEST_F(ListingOutput, OwnerColumnWidensForLaterLines) {
  pelk_stat_info st;
  block blk;
  make_member(st, blk, '0', "a", 0644, 1);
  line(st, blk, -1);
  make_member(st, blk, '0', "b", 0644, 22);
  st.uname = "a-rather-long-owner-name";
  line(st, blk, -1);
  make_member(st, blk, '0', "c", 0644, 333);
  line(st, blk, -1);
  EXPECT_EQ(output(),
            "-rw-r--r-- user1/group1      1 2010-03-10 12:00 a\n"
            "-rw-r--r-- a-rather-long-owner-name/group1 22 2010-03-10 12:00 b\n"
            "-rw-r--r-- user1/group1                   333 2010-03-10 12:00 c\n");
  EXPECT_EQ(ugswidth, 34);
}

// The first time has 19 digits, three more than the usual 16 characters, so the next line gets
// three extra blanks after its time.
TEST_F(ListingOutput, TimeColumnWidensForLaterLines) {
  pelk_stat_info st;
  block blk;
  make_member(st, blk, '0', "far", 0644, 1);
  st.mtime = {static_cast<time_t>(1) << 62, 0};
  line(st, blk, -1);
  make_member(st, blk, '0', "near", 0644, 1);
  line(st, blk, -1);
  EXPECT_EQ(output(),
            "-rw-r--r-- user1/group1      1 4611686018427387904 far\n"
            "-rw-r--r-- user1/group1      1 2010-03-10 12:00    near\n");
}

// The block shown is where the member's long-name records begin: ordinal 10 less 3 such blocks is
// 7. With none it is 10. The second line also switches from the stored to the transformed name.
TEST_F(ListingOutput, NamesOnlyAndBlockNumbers) {
  pelk_stat_info st;
  block blk;
  make_member(st, blk, '0', "stored", 0644);
  st.name = "transformed";
  verbose_option = 1;
  block_number_option = true;
  long_blocks_ = 3;
  line(st, blk, 10);
  show_transformed_names_option = true;
  long_blocks_ = 0;
  line(st, blk, 10);
  EXPECT_EQ(output(), "block 7: stored\nblock 10: transformed\n");
}

// Two headers are printed but the label comes out once. Of the label line only the ending is
// checked; the rest of the output, after the first newline, is compared in full.
TEST_F(ListingOutput, PosixLabelComesFirstOnce) {
  pelk_stat_info st;
  block blk;
  make_member(st, blk, '0', "f", 0644, 5);
  format_ = POSIX_FORMAT;
  volume_label = "ARCH";
  header_line(st, blk, -1);
  header_line(st, blk, -1);
  std::string out = output();
  ASSERT_NE(out.find("ARCH--Volume Header--\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "-rw-r--r-- user1/group1      5 2010-03-10 12:00 f\n"
            "-rw-r--r-- user1/group1      5 2010-03-10 12:00 f\n");
}

// The length argument cuts the name, so 4 characters of "some/dir" leave "some". At verbosity 1
// nothing is printed, which is why "quiet" is absent.
TEST_F(ListingOutput, DirectoryCreationLine) {
  print_for_mkdir("some/dir", 4, 0755);
  verbose_option = 1;
  print_for_mkdir("quiet", 5, 0755);
  EXPECT_EQ(output(), "drwxr-xr-x                  Creating directory: some\n");
}

}  // namespace
