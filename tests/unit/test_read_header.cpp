// The header reader over a scratch archive: its modes, the names it builds
// and the owner mapping of read_member.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "list.h"
#include "member.h"
#include "owner.h"

namespace {

// Builds one ustar-style header block whose checksum is valid. The number fields are octal text,
// so the default uid "0000005" reads back as 5 and the fixed gid as 7. The group name stays empty.
// A uid passed in must be seven digits, as eight bytes with the NUL are copied.
std::string make_header(const std::string& name, char typeflag, size_t size, const char* uname = "",
                        const char* uid = "0000005") {
  union block b;
  memset(&b, 0, sizeof b);
  // A name that fills the field gets no terminator; a shorter one is ended by the zeros from
  // memset.
  memcpy(b.header.name, name.data(), std::min(name.size(), sizeof b.header.name));
  memcpy(b.header.mode, "0000644", 8);
  memcpy(b.header.uid, uid, 8);
  memcpy(b.header.gid, "0000007", 8);
  snprintf(b.header.size, sizeof b.header.size, "%011zo", size);
  memcpy(b.header.mtime, "00000000000", 12);
  b.header.typeflag = typeflag;
  memcpy(b.header.magic, "ustar ", 6);
  memcpy(b.header.version, " ", 2);
  strncpy(b.header.uname, uname, sizeof b.header.uname - 1);
  // The checksum is summed with its own field taken as blanks, so these must be in place before
  // the loop. Six digits and a NUL then overwrite seven of them, and the eighth byte stays blank.
  memset(b.header.chksum, ' ', 8);
  unsigned sum = 0;
  for (char c : b.buffer) sum += static_cast<unsigned char>(c);
  snprintf(b.header.chksum, 8, "%06o", sum);
  return std::string(b.buffer, BLOCKSIZE);
}

std::string padded(const std::string& data) {
  // The outer modulo keeps data that already fills its blocks from gaining an empty one: with
  // 512-byte blocks, 301 bytes get 211 zeros and 512 bytes get none.
  return data + std::string((BLOCKSIZE - data.size() % BLOCKSIZE) % BLOCKSIZE, '\0');
}

class Reader : public ::testing::Test {
 protected:
  void TearDown() override {
    close_archive();
    unlink(path_.c_str());
  }
  // Call this before next(). It has to return void because the ASSERT macros return without a
  // value.
  void open_with(const std::string& data) {
    char tmpl[] = "/tmp/pelk-reader-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
    // Two zero blocks mark the end of a tar archive.
    std::string all = data + std::string(2 * BLOCKSIZE, '\0');
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    // open_archive takes only the access mode, so the name and the count have to be in the globals
    // before the call.
    archive_name_array = {path_};
    archive_names = 1;
    open_archive(ACCESS_READ);
  }
  // m_ is reused by each call, so its header and info describe the member read last.
  header_status next(read_header_mode mode = read_header_auto,
                     member_decoding decoding = member_decoding::names, member_chooser choose = nullptr) {
    return read_member(m_, mode, decoding, choose);
  }
  std::string path_;
  member m_;
};

TEST_F(Reader, RawModeStopsAtLongNamesAndAutoModeConsumesThem) {
  std::string long_name(300, 'n');
  // The size counts the NUL after the name: 301 bytes, which padded() rounds up to one block.
  std::string data = make_header("././@LongLink", 'L', long_name.size() + 1) + padded(long_name + '\0') +
                     make_header("short", '0', 0);
  open_with(data);
  EXPECT_EQ(next(read_header_x_raw), HEADER_SUCCESS_EXTENDED);
  EXPECT_EQ(m_.header->header.typeflag, 'L');
  EXPECT_EQ(next(), HEADER_SUCCESS);
  EXPECT_EQ(m_.info.name, long_name);
  // One block for the 'L' header and one for the 301 bytes of name.
  EXPECT_EQ(m_.long_name_blocks, 2u);
  EXPECT_EQ(m_.long_name.size(), m_.long_name_blocks * BLOCKSIZE);
  // long_name keeps the blocks as they were read, header first, so its first 100 bytes are the
  // header's name field; c_str() cuts it at the zero padding.
  EXPECT_EQ(m_.long_name.substr(0, 100).c_str(), std::string("././@LongLink"));
}

TEST_F(Reader, GlobalOnlyModeReturnsAfterTheGlobalHeader) {
  std::string records = "12 a=bcdef\n";
  std::string data = make_header("g", 'g', records.size()) + padded(records) + make_header("m", '0', 0);
  open_with(data);
  EXPECT_EQ(next(read_header_x_global), HEADER_SUCCESS_EXTENDED);
  // ASSERT rather than EXPECT, as the next line dereferences the pointer.
  ASSERT_TRUE(last_global_header());
  EXPECT_EQ(last_global_header()->header.typeflag, 'g');
  EXPECT_EQ(next(), HEADER_SUCCESS);
  EXPECT_EQ(m_.info.name, "m");
}

TEST_F(Reader, TrailingSlashes) {
  open_with(make_header("dir///", '5', 0) + make_header("/", '5', 0));
  ASSERT_EQ(next(), HEADER_SUCCESS);
  EXPECT_EQ(m_.info.stored_name, "dir///");
  EXPECT_EQ(m_.info.name, "dir");
  EXPECT_TRUE(m_.info.trailing_slash);
  // The directory has no data, so stepping past its header block puts the next read at the second
  // header.
  set_next_block_after(m_.header);
  ASSERT_EQ(next(), HEADER_SUCCESS);
  // A name that is nothing but a slash keeps it and is not flagged.
  EXPECT_EQ(m_.info.name, "/");
  EXPECT_FALSE(m_.info.trailing_slash);
}

TEST_F(Reader, OwnerNamesMapOnlyWhenAsked) {
  struct {
    const char* label;
    const char* uname;
    bool do_user_group;
    bool numeric;
    // 5 is the uid stored by make_header, 0 the one found by looking up root.
    uid_t expected;
  } cases[] = {
      {"known name mapped", "root", true, false, 0},
      {"not asked", "root", false, false, 5},
      {"numeric owner wins", "root", true, true, 5},
      {"unknown name", "no-such-user-here", true, false, 5},
      {"empty name", "", true, false, 5},
  };
  std::string data;
  for (auto& c : cases) data += make_header("f", '0', 0, c.uname);
  open_with(data);
  for (auto& c : cases) {
    numeric_owner_option = c.numeric;
    ASSERT_EQ(next(read_header_auto, c.do_user_group ? member_decoding::owners : member_decoding::fields),
              HEADER_SUCCESS)
        << c.label;
    numeric_owner_option = false;
    EXPECT_EQ(m_.info.st.st_uid, c.expected) << c.label;
    EXPECT_EQ(m_.info.st.st_gid, 7u) << c.label;
    EXPECT_EQ(m_.format, KUV_FORMAT) << c.label;
    // Moves on to the next header; the archive holds one member per case, in table order.
    skip_member(m_);
  }
}

// The chooser sees the member named but not decoded, and what it passes
// over keeps the owner ids as stored.
TEST_F(Reader, ChooserDecidesBeforeTheOwnersAreLookedUp) {
  open_with(make_header("wanted", '0', 0, "root") + make_header("passed-over", '0', 0, "root"));
  // Static, so that the lambda can use it without a capture; cleared because it outlives one run
  // of the test.
  static std::vector<std::string> seen;
  seen.clear();
  member_chooser only_wanted = [](member& m) {
    // Not decoded yet: no format detected, the owner name not read.
    seen.push_back(m.info.name + (m.info.uname.empty() ? "" : " decoded"));
    return m.info.name == "wanted";
  };
  // The chooser's refusal does not hide a member: both reads succeed and both carry the owner
  // name, but only "wanted" has root looked up and becomes 0, while "passed-over" keeps the stored
  // 5.
  for (uid_t expected : {0u, 5u}) {
    ASSERT_EQ(next(read_header_auto, member_decoding::owners, only_wanted), HEADER_SUCCESS);
    EXPECT_EQ(m_.info.st.st_uid, expected) << m_.info.name;
    EXPECT_EQ(m_.info.uname, "root");
    skip_member(m_);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"wanted", "passed-over"}));
}

TEST(OwnerCaches, BothDirectionsAndMisses) {
  // Every system has root as user and group 0.  Asking twice, and
  // alternating directions, must give the same answers from the cache.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(uid_to_uname(0), "root");
    EXPECT_EQ(gid_to_gname(0), "root");
    // 99 is neither expected answer, so a lookup that reports success without storing an id is
    // noticed.
    uid_t uid = 99;
    gid_t gid = 99;
    EXPECT_TRUE(uname_to_uid("root", &uid));
    EXPECT_EQ(uid, 0u);
    EXPECT_TRUE(gname_to_gid("root", &gid));
    EXPECT_EQ(gid, 0u);
    EXPECT_FALSE(uname_to_uid("no-such-user-here", &uid));
    EXPECT_FALSE(gname_to_gid("no-such-group-here", &gid));
    EXPECT_EQ(uid_to_uname(4000000000u), "");
  }
}

}  // namespace
