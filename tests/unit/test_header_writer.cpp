// The header writer: members written in every format and read back through
// the header reader, long names and link targets, numbers that do not fit
// their fields, the checksum and the end-of-archive blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "buffer.h"
#include "case_name.h"
#include "common.h"
#include "format.h"
#include "header_block.h"
#include "header_fields.h"
#include "header_writer.h"
#include "kuv/modechange.h"
#include "list.h"
#include "listing.h"
#include "member.h"
#include "owner.h"
#include "paxerror.h"
#include "volume_names.h"

namespace {

// The explicit length keeps embedded and trailing NULs, which matter in fixed-width fields:
// bytes("0000644", 8) takes the literal's own terminator as the eighth byte.
std::string bytes(const char* p, size_t n) { return std::string(p, n); }

// One member as the create operation would hand it over.
struct member_case {
  // Directories carry a trailing slash here; the reader hands the name back without it.
  std::string name;
  char type;
  mode_t mode;
  // Counts data bytes for regular files. The other member types in these tests pass 0.
  off_t size;
  std::string link;
  dev_t rdev;
};

// What the reader made of one member.
struct read_back_member {
  std::string name;
  std::string link;
  char typeflag;
  pelk_format format;
  struct stat st;
  time_t mtime;
  std::string uname, gname;
  std::string data;
};

// Uses the ids of the running process, so the tests need no particular user. The fixed times make
// the octal header fields predictable: 1700000000 is 14524770400 in octal, and the access and
// change times, 100 and 200 seconds later, end in 544 and 710.
pelk_stat_info make_info(const member_case& m) {
  pelk_stat_info st;
  st.name = st.stored_name = m.name;
  st.link_target = m.link;
  st.st.st_mode = m.mode;
  st.st.st_uid = getuid();
  st.st.st_gid = getgid();
  st.st.st_size = m.size;
  st.st.st_rdev = m.rdev;
  st.mtime = {1700000000, 0};
  st.atime = {1700000100, 0};
  st.ctime = {1700000200, 0};
  return st;
}

// Writes an archive to a temporary file and inspects it from there. The usual order is begin, put
// for each member, end, and then read_back or the block helpers. The format, the options and
// exit_status are process-wide, so SetUp and TearDown bring them to a known state around each
// test.
class HeaderWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string, and it
    // holds the real directory name afterwards.
    std::string tmpl = testing::TempDir() + "pelk-writer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/a.pelk";
    archive_name_array = {path_};
    archive_names = 1;
    reset_archive_names();
    exit_status = 0;
  }
  void TearDown() override {
    // A test that stops between begin and end, as EncodesOrRefuses does, leaves its archive open.
    // It has to be closed here, before the file and then the directory are removed; rmdir works on
    // an empty directory alone.
    if (record_first_block()) close_archive();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    // These settings outlive the fixture object. One left changed would alter the headers that
    // later tests in the same process write.
    set_writing_format(DEFAULT_FORMAT);
    owner_option = static_cast<uid_t>(-1);
    group_option = static_cast<gid_t>(-1);
    mode_option.reset();
    set_mtime_option = false;
    numeric_owner_option = false;
    incremental_option = false;
    verbose_option = 0;
    set_header_lister(nullptr);
    exit_status = 0;
  }

  // Tests that loop over formats call this repeatedly on the same path. Their checks on block 0
  // and on the file's length rely on each opening starting the archive afresh.
  void begin(pelk_format f) {
    set_writing_format(f);
    open_archive(ACCESS_WRITE);
  }
  // The end-of-archive blocks have to go out while the archive is still open. The file is complete
  // on disk after the close, so the helpers that read it belong after this call.
  void end() {
    write_eot();
    close_archive();
  }

  // Writes one member the way the create operation does, its data
  // included; false when the header writer refused it.
  bool put(const member_case& c) {
    // The member is local, so the header pointer the writer leaves in it is checked here and not
    // handed to the caller.
    member m;
    m.info = make_info(c);
    // A zero type leaves the choice for regular files to the writer, which stores a NUL byte in v7
    // and '0' in the other formats.
    m.typeflag = c.type == REGTYPE ? 0 : c.type;
    // On refusal no data is written either, so the archive position stays where it was and the
    // next member can start there.
    if (write_member_header(m, current_block_ordinal()) != header_write_status::written) return false;
    EXPECT_EQ(m.format, writing_format().format);
    EXPECT_NE(m.header, nullptr);
    const pelk_stat_info& st = m.info;
    if (c.type == REGTYPE) {
      // Data goes out in whole blocks with the last one padded by zeros. A size of 700 takes two
      // blocks: 512 bytes in the first and 188 in the second. A size of 0 writes none.
      for (off_t done = 0; done < st.st.st_size; done += BLOCKSIZE) {
        union block* b = find_next_block();
        memset(b->buffer, 0, BLOCKSIZE);
        // The letter depends on the offset within the member, not within the block, so the pattern
        // runs on across block boundaries and matches data_of.
        for (off_t i = done; i < std::min<off_t>(done + BLOCKSIZE, st.st.st_size); i++)
          b->buffer[i - done] = static_cast<char>('a' + i % 26);
        // Finding a block does not use it up; this call moves the position past it. Without it the
        // next pass would get the same block again.
        set_next_block_after(b);
      }
    }
    return true;
  }

  // Reopens the archive and collects its members in order. It leaves the archive closed, so a test
  // can begin another one afterwards.
  std::vector<read_back_member> read_back() {
    std::vector<read_back_member> out;
    member m;
    open_archive(ACCESS_READ);
    for (;;) {
      // Any status other than success ends the list, be it the end-of-archive blocks or a bad
      // header. Callers therefore compare the number of members with what they wrote.
      if (read_member(m, read_header_auto, member_decoding::fields) != HEADER_SUCCESS) break;
      read_back_member r;
      // The type comes from the raw header block, so it has to be copied before the position moves
      // on and the buffer may be refilled.
      r.typeflag = m.header->header.typeflag;
      r.name = m.info.name;
      r.link = m.info.link_target;
      r.format = m.format;
      r.st = m.info.st;
      r.mtime = m.info.mtime.tv_sec;
      r.uname = m.info.uname;
      r.gname = m.info.gname;
      // The reader leaves the position at the header. It has to be passed before the data blocks
      // can be fetched.
      set_next_block_after(m.header);
      if (r.typeflag == REGTYPE || r.typeflag == AREGTYPE) {
        // The count drops by a whole block each time and may end below zero: 700 goes to 188 and
        // then to -324, which stops the loop. The min keeps the padding of the last block out of
        // the data.
        for (off_t left = r.st.st_size; left > 0; left -= BLOCKSIZE) {
          union block* b = find_next_block();
          r.data.append(b->buffer, static_cast<size_t>(std::min<off_t>(left, BLOCKSIZE)));
          set_next_block_after(b);
        }
      }
      out.push_back(r);
    }
    close_archive();
    return out;
  }

  // Reads the finished file from disk, bypassing the archive reader, so that a mistake shared by
  // writer and reader still shows up in the raw bytes.
  std::string file_bytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Block n of the archive file.
  std::string block_at(size_t n) { return file_bytes().substr(n * BLOCKSIZE, BLOCKSIZE); }
  // The first member header, past any extended header in front of it.
  union block member_header() {
    // Returned by value: the caller gets its own copy, independent of the file and of the record
    // buffer.
    union block b;
    size_t n = 0;
    for (;;) {
      memcpy(b.buffer, block_at(n).data(), BLOCKSIZE);
      if (b.header.typeflag != XHDTYPE) return b;
      // Steps over the extended header block and its data, rounded up to whole blocks. With 60
      // bytes of records this is 1 + (60 + 511) / 512 = 2, so the member header is looked for two
      // blocks further on.
      n += 1 + static_cast<size_t>(off_from_header(b.header.size, sizeof b.header.size) + BLOCKSIZE - 1) / BLOCKSIZE;
    }
  }

  std::string dir_, path_;
};

// The expected contents for a member of this size, the same pattern put writes: 'a' to 'z' over
// and over, starting at offset 0.
std::string data_of(off_t size) {
  std::string s;
  for (off_t i = 0; i < size; i++) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// ---------------------------------------------------------------------------
// Every member type in every format.

struct format_case {
  // The two formats accepted on reading differ just for posix. In the other rows they are equal,
  // so the check there allows a single answer.
  pelk_format format;
  pelk_format detected;
  pelk_format detected_plain;  // posix members without extended records read as ustar
};

// Joins the archive helpers to a parameter, so that SetUp and TearDown run separately for each
// format.
class HeaderWriterRoundTrip : public HeaderWriter, public ::testing::WithParamInterface<format_case> {};

// Writes one archive holding the member types the format supports, then compares it member by
// member with what the reader returns.
TEST_P(HeaderWriterRoundTrip, EveryMemberTypeReadsBack) {
  const format_case& c = GetParam();
  const bool v7 = c.format == V7_FORMAT;
  // The sizes and modes cover edge cases: 700 bytes need a partly filled second block, the empty
  // file has no data block, and 04755 shows that the set-user-ID bit survives.
  std::vector<member_case> members = {
      {"file", REGTYPE, S_IFREG | 0644, 700, "", 0},
      {"empty", REGTYPE, S_IFREG | 04755, 0, "", 0},
      {"dir/", DIRTYPE, S_IFDIR | 0755, 0, "", 0},
      {"dir/sym", SYMTYPE, S_IFLNK | 0777, 0, "../file", 0},
      {"dir/hard", LNKTYPE, S_IFREG | 0600, 0, "file", 0},
  };
  // v7 has no device numbers and the create operation refuses these there.
  if (!v7) {
    members.push_back({"chr", CHRTYPE, S_IFCHR | 0620, 0, "", makedev(4, 64)});
    members.push_back({"blk", BLKTYPE, S_IFBLK | 0660, 0, "", makedev(8, 1)});
    members.push_back({"fifo", FIFOTYPE, S_IFIFO | 0644, 0, "", 0});
  }
  begin(c.format);
  for (const member_case& m : members) ASSERT_TRUE(put(m)) << m.name;
  end();
  EXPECT_EQ(exit_status, 0);

  std::vector<read_back_member> got = read_back();
  // This has to stop the test on a mismatch, because the loop below indexes both lists with the
  // same counter.
  ASSERT_EQ(got.size(), members.size());
  for (size_t i = 0; i < members.size(); i++) {
    const member_case& m = members[i];
    const read_back_member& r = got[i];
    SCOPED_TRACE(m.name);
    // The reader strips the slash that marks a directory, so "dir/" is expected back as "dir".
    std::string name = m.name.back() == '/' ? m.name.substr(0, m.name.size() - 1) : m.name;
    EXPECT_EQ(r.name, name);
    // v7 marks a regular file with a NUL type byte, which reads back as AREGTYPE instead of
    // REGTYPE.
    EXPECT_EQ(r.typeflag, m.type == REGTYPE && v7 ? AREGTYPE : m.type);
    EXPECT_TRUE(r.format == c.detected || r.format == c.detected_plain) << r.format;
    // The mask compares the permission, set-id and sticky bits and leaves out the file type, which
    // is checked through the type flag.
    EXPECT_EQ(r.st.st_mode & 07777, m.mode & 07777);
    EXPECT_EQ(r.st.st_uid, getuid());
    EXPECT_EQ(r.st.st_gid, getgid());
    EXPECT_EQ(r.st.st_size, m.size);
    EXPECT_EQ(r.mtime, 1700000000);
    EXPECT_EQ(r.link, m.link);
    EXPECT_EQ(r.st.st_rdev, m.rdev);
    // v7 headers have no owner or group names, so empty strings are expected even when the ids
    // have names on this system.
    EXPECT_EQ(r.uname, v7 ? "" : uid_to_uname(getuid()));
    EXPECT_EQ(r.gname, v7 ? "" : gid_to_gname(getgid()));
    EXPECT_EQ(r.data, data_of(m.type == REGTYPE ? m.size : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, HeaderWriterRoundTrip,
                         ::testing::Values(format_case{V7_FORMAT, V7_FORMAT, V7_FORMAT},
                                           format_case{OLDKUV_FORMAT, OLDKUV_FORMAT, OLDKUV_FORMAT},
                                           format_case{USTAR_FORMAT, USTAR_FORMAT, USTAR_FORMAT},
                                           format_case{POSIX_FORMAT, POSIX_FORMAT, USTAR_FORMAT},
                                           format_case{KUV_FORMAT, KUV_FORMAT, KUV_FORMAT}),
                         [](const auto& info) { return std::string(archive_format_string(info.param.format)); });

// The fixed fields of a regular file's header, byte for byte.
TEST_F(HeaderWriter, FixedFieldsByFormat) {
  // The rows differ in a few places. Oldkuv keeps the file type bits in the mode (0100644) where
  // the others store permissions alone, v7 has no magic, and ustar and posix write octal zeros
  // into the device fields that the other formats leave as NULs. In "ustar\00000" the octal escape
  // ends after three digits, so the string is "ustar", a NUL and the version "00".
  struct row {
    pelk_format format;
    std::string mode, magic_version, typeflag, devmajor;
    bool names;
  } rows[] = {
      {V7_FORMAT, bytes("0000644", 8), bytes("\0\0\0\0\0\0\0\0", 8), bytes("\0", 1), bytes("\0\0\0\0\0\0\0\0", 8),
       false},
      {OLDKUV_FORMAT, bytes("0100644", 8), bytes("ustar  ", 8), "0", bytes("\0\0\0\0\0\0\0\0", 8), true},
      {USTAR_FORMAT, bytes("0000644", 8), bytes("ustar\00000", 8), "0", bytes("0000000", 8), true},
      {POSIX_FORMAT, bytes("0000644", 8), bytes("ustar\00000", 8), "0", bytes("0000000", 8), true},
      {KUV_FORMAT, bytes("0000644", 8), bytes("ustar  ", 8), "0", bytes("\0\0\0\0\0\0\0\0", 8), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(archive_format_string(r.format));
    begin(r.format);
    ASSERT_TRUE(put({"f", REGTYPE, S_IFREG | 0644, 0, "", 0}));
    end();
    union block b = member_header();
    EXPECT_EQ(bytes(b.header.mode, 8), r.mode);
    // Eight bytes starting at the magic field also cover the version field behind it, so both are
    // compared at once.
    EXPECT_EQ(bytes(b.header.magic, 8), r.magic_version);
    EXPECT_EQ(bytes(&b.header.typeflag, 1), r.typeflag);
    EXPECT_EQ(bytes(b.header.devmajor, 8), r.devmajor);
    EXPECT_EQ(bytes(b.header.size, 12), bytes("00000000000", 12));
    EXPECT_EQ(bytes(b.header.mtime, 12), bytes("14524770400", 12));
    // A name may fill its field with no terminating NUL, so the length is bounded by the 32 bytes
    // of the field.
    EXPECT_EQ(std::string(b.header.uname, strnlen(b.header.uname, 32)), r.names ? uid_to_uname(getuid()) : "");
    EXPECT_EQ(std::string(b.header.gname, strnlen(b.header.gname, 32)), r.names ? gid_to_gname(getgid()) : "");
  }
}

// ---------------------------------------------------------------------------
// Long names.

struct long_name_case {
  const char* label;
  pelk_format format;
  std::string name;
  const char* message;  // empty when the member is written
  // The slash at the split point is stored in neither field, so the name field starts at
  // prefix_len + 1 of the full name.
  size_t prefix_len;    // ustar: bytes in the prefix field
  bool long_record;     // an 'L' record precedes the header
};

// Builds a path with a single slash at offset head; its length is head + 1 + tail, so path_of(155,
// 100) has 256 bytes.
std::string path_of(size_t head, size_t tail) { return std::string(head, 'p') + "/" + std::string(tail, 'n'); }

// The ustar limit is 155 prefix bytes, the unstored slash and 100 name bytes, 256 together.
// Shorter names are still refused when no slash gives a usable split: path_of(10, 101) has 112
// bytes but leaves 101 for the name field. Oldkuv keeps one byte of the name field for a NUL, so
// it needs a long-name record from 100 bytes on, while kuv can fill all 100.
const long_name_case long_name_cases[] = {
    {"ustar 100 bytes fill the name field", USTAR_FORMAT, std::string(100, 'n'), "", 0, false},
    {"ustar 101 bytes split after one letter", USTAR_FORMAT, path_of(1, 99), "", 1, false},
    {"ustar 256 bytes split at 155", USTAR_FORMAT, path_of(155, 100), "", 155, false},
    {"ustar 257 bytes", USTAR_FORMAT, path_of(156, 100), "file name is too long (max 256); not dumped", 0, false},
    {"ustar only a leading slash", USTAR_FORMAT, "/" + std::string(120, 'n'),
     "file name is too long (cannot be split); not dumped", 0, false},
    {"ustar rest too long", USTAR_FORMAT, path_of(10, 101), "file name is too long (cannot be split); not dumped", 0,
     false},
    {"ustar split never at a trailing slash", USTAR_FORMAT, std::string(120, 'n') + "/",
     "file name is too long (cannot be split); not dumped", 0, false},
    {"v7 100 bytes", V7_FORMAT, std::string(100, 'n'), "", 0, false},
    {"v7 101 bytes", V7_FORMAT, std::string(101, 'n'), "file name is too long (max 99); not dumped", 0, false},
    {"oldkuv 99 bytes", OLDKUV_FORMAT, std::string(99, 'n'), "", 0, false},
    {"oldkuv 100 bytes", OLDKUV_FORMAT, std::string(100, 'n'), "", 0, true},
    {"kuv 100 bytes", KUV_FORMAT, std::string(100, 'n'), "", 0, false},
    {"kuv 1000 bytes", KUV_FORMAT, path_of(500, 499), "", 0, true},
};

class HeaderWriterLongName : public HeaderWriter, public ::testing::WithParamInterface<long_name_case> {};

// Checks the reader's view first and then the raw blocks, since a name may read back correctly and
// still be laid out wrongly in the header.
TEST_P(HeaderWriterLongName, StoresOrRefuses) {
  const long_name_case& c = GetParam();
  begin(c.format);
  testing::internal::CaptureStderr();
  bool written = put({c.name, REGTYPE, S_IFREG | 0644, 3, "", 0});
  std::string err = testing::internal::GetCapturedStderr();
  // A refused header is never committed: the next member takes its block.
  ASSERT_TRUE(put({"next", REGTYPE, S_IFREG | 0644, 0, "", 0}));
  end();

  std::vector<read_back_member> got = read_back();
  // An empty message in the table stands for a member that is written, so the test is on the first
  // character.
  if (*c.message) {
    EXPECT_FALSE(written);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(exit_status, 2);
    // Just the second member is in the archive: the refused one left neither a header nor data
    // behind.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "next");
    return;
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(err, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, c.name);
  EXPECT_EQ(got[0].data, "abc");

  size_t at = 0;
  if (c.long_record) {
    union block l;
    memcpy(l.buffer, block_at(0).data(), BLOCKSIZE);
    EXPECT_EQ(l.header.typeflag, KUVTYPE_LONGNAME);
    EXPECT_STREQ(l.header.name, "././@LongLink");
    // The record's size counts the NUL that ends the name, hence the one added to its length.
    EXPECT_EQ(off_from_header(l.header.size, sizeof l.header.size), static_cast<off_t>(c.name.size() + 1));
    // Skips the record's header and its data blocks. For 1000 bytes this is 1 + (1001 + 511) / 512
    // = 3, so the member's own header is block 3.
    at = 1 + (c.name.size() + 1 + BLOCKSIZE - 1) / BLOCKSIZE;
  }
  union block h;
  memcpy(h.buffer, block_at(at).data(), BLOCKSIZE);
  size_t field = c.format == OLDKUV_FORMAT ? 99 : 100;
  // With a prefix, the name field holds what follows the slash. Otherwise it holds the start of
  // the name, cut to the field when a long-name record carries the full text.
  std::string stored_name = c.prefix_len ? c.name.substr(c.prefix_len + 1) : c.name.substr(0, field);
  // A name shorter than the field is compared together with its NUL. One of exactly 100 bytes has
  // no NUL, and the comparison stops at the field's end. The prefix below follows the same rule
  // with 155 bytes.
  EXPECT_EQ(bytes(h.header.name, std::min<size_t>(stored_name.size() + 1, 100)),
            stored_name.size() < 100 ? stored_name + '\0' : stored_name);
  if (c.format == USTAR_FORMAT) {
    EXPECT_EQ(bytes(h.header.prefix, std::min<size_t>(c.prefix_len + 1, 155)),
              c.name.substr(0, c.prefix_len) + (c.prefix_len < 155 ? std::string(1, '\0') : ""));
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HeaderWriterLongName, ::testing::ValuesIn(long_name_cases), case_label_name());

TEST_F(HeaderWriter, SplitPositions) {
  // The result is the offset of the chosen slash, and 0 means that there is none. A leading slash
  // would leave an empty prefix, a trailing one an empty name, and one at offset 156 lies past the
  // prefix field. In the last row the slashes are at 1 and 157, so 1 is returned although 166
  // bytes follow it: the function does not promise that the rest fits the name field.
  struct row {
    std::string name;
    size_t split;
  } rows[] = {
      {"a/b", 1}, {"ab/", 0}, {"a/b/", 1}, {"/abc", 0}, {path_of(155, 10), 155}, {path_of(156, 10), 0},
      {"x/" + path_of(155, 10), 1},
  };
  for (const row& r : rows) EXPECT_EQ(split_long_name(r.name.c_str(), r.name.size()), r.split) << r.name;
}

// ---------------------------------------------------------------------------
// Long link targets.

TEST_F(HeaderWriter, LongLinkTargets) {
  // Link targets cannot be split over the prefix field, so ustar refuses 101 bytes just as v7
  // does. The kuv formats move a long target into a record of its own.
  struct row {
    pelk_format format;
    std::string target;
    bool written;
  } rows[] = {
      {KUV_FORMAT, std::string(300, 't'), true},
      {OLDKUV_FORMAT, std::string(100, 't'), true},
      {OLDKUV_FORMAT, std::string(99, 't'), true},
      {USTAR_FORMAT, std::string(100, 't'), true},
      {USTAR_FORMAT, std::string(101, 't'), false},
      {V7_FORMAT, std::string(101, 't'), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(archive_format_string(r.format)) + " " + std::to_string(r.target.size()));
    // A refused row leaves the status at 2, which would otherwise carry over into the rows after
    // it.
    exit_status = 0;
    begin(r.format);
    testing::internal::CaptureStderr();
    EXPECT_EQ(put({"sym", SYMTYPE, S_IFLNK | 0777, 0, r.target, 0}), r.written);
    std::string err = testing::internal::GetCapturedStderr();
    end();
    std::vector<read_back_member> got = read_back();
    if (r.written) {
      EXPECT_EQ(err, "");
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].link, r.target);
      // The limit is 99 bytes in oldkuv, which keeps room for a NUL, and 100 in the other formats.
      // A 100-byte target therefore needs a record in oldkuv but not in ustar.
      bool long_record = r.target.size() > (r.format == OLDKUV_FORMAT ? 99u : 100u);
      // Byte 156 of a header block is the type flag. It shows whether the archive starts with the
      // long-link record or with the symbolic link itself.
      EXPECT_EQ(block_at(0)[156], long_record ? KUVTYPE_LONGLINK : SYMTYPE);
    } else {
      EXPECT_NE(err.find(r.target + ": link name is too long; not dumped"), std::string::npos) << err;
      EXPECT_EQ(exit_status, 2);
      EXPECT_TRUE(got.empty());
    }
  }
}

// The long-name record's own header: zeroed numbers, the superuser's names,
// the old magic.
TEST_F(HeaderWriter, LongNameRecordHeader) {
  begin(KUV_FORMAT);
  ASSERT_TRUE(put({std::string(200, 'n'), REGTYPE, S_IFREG | 0644, 0, "", 0}));
  end();
  union block l;
  memcpy(l.buffer, block_at(0).data(), BLOCKSIZE);
  EXPECT_EQ(bytes(l.header.mode, 8), bytes("0000000", 8));
  EXPECT_EQ(bytes(l.header.uid, 8), bytes("0000000", 8));
  EXPECT_EQ(bytes(l.header.mtime, 12), bytes("00000000000", 12));
  // Octal 311 is 201: the 200 bytes of the name and its NUL.
  EXPECT_EQ(bytes(l.header.size, 12), bytes("00000000311", 12));
  // Sixteen bytes cover both device fields, major and minor, which stay NUL instead of holding
  // octal zeros.
  EXPECT_EQ(bytes(l.header.devmajor, 16), std::string(16, '\0'));
  EXPECT_EQ(bytes(l.header.magic, 8), bytes("ustar  ", 8));
  EXPECT_EQ(std::string(l.header.uname), uid_to_uname(0));
  EXPECT_EQ(pelk_checksum(&l, true), HEADER_SUCCESS);
  // The 312 zero bytes are the name's NUL and the padding up to 512.
  EXPECT_EQ(block_at(1), std::string(200, 'n') + std::string(312, '\0'));
}

// ---------------------------------------------------------------------------
// Numbers that do not fit their fields.

struct range_case {
  const char* label;
  pelk_format format;
  uid_t uid;
  off_t size;
  time_t mtime;
  const char* message;    // empty when the member is written
  // Selects the header field to look at and also the function that decodes it again. It is empty
  // in rows where the member is refused.
  const char* field;      // "uid", "size" or "mtime": the field checked
  std::string expected;   // its bytes
};

// Seven octal digits reach 2097151 and eleven reach 8589934591; the rows sit on or just past these
// limits. Beyond them the kuv formats switch to base 256, big-endian after a marker byte, 0x80 for
// positive and 0xff for negative numbers: 2097152 is 0x200000, so its uid field ends in 20 00 00.
// Posix puts zeros in the field itself.
const range_case range_cases[] = {
    {"ustar uid 2097152", USTAR_FORMAT, 2097152, 0, 0, "value 2097152 out of uid_t range 0..2097151", "", ""},
    {"kuv uid 2097152", KUV_FORMAT, 2097152, 0, 0, "", "uid", bytes("\x80\0\0\0\0\x20\0\0", 8)},
    {"posix uid 2097152", POSIX_FORMAT, 2097152, 0, 0, "", "uid", bytes("0000000", 8)},
    {"ustar uid 2097151", USTAR_FORMAT, 2097151, 0, 0, "", "uid", bytes("7777777", 8)},
    {"ustar size 8589934592", USTAR_FORMAT, 0, 8589934592, 0,
     "value 8589934592 out of off_t range 0..8589934591", "", ""},
    {"oldkuv size 8589934592", OLDKUV_FORMAT, 0, 8589934592, 0, "", "size",
     bytes("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
    {"posix size 8589934592", POSIX_FORMAT, 0, 8589934592, 0, "", "size", bytes("00000000000", 12)},
    {"kuv mtime -1", KUV_FORMAT, 0, 0, -1, "", "mtime", std::string(12, '\xff')},
    {"ustar mtime -1", USTAR_FORMAT, 0, 0, -1, "value -1 out of time_t range 0..8589934591", "", ""},
    {"v7 mtime -1", V7_FORMAT, 0, 0, -1, "value -1 out of time_t range 0..8589934591", "", ""},
    {"posix mtime -1", POSIX_FORMAT, 0, 0, -1, "", "mtime", bytes("00000000000", 12)},
};

class HeaderWriterRange : public HeaderWriter, public ::testing::WithParamInterface<range_case> {};

// Writes a header alone, with no data blocks even for the huge sizes, and looks at it in the
// record buffer. The archive is not ended here; TearDown closes it.
TEST_P(HeaderWriterRange, EncodesOrRefuses) {
  const range_case& c = GetParam();
  begin(c.format);
  pelk_stat_info st = make_info({"f", REGTYPE, S_IFREG | 0644, 0, "", 0});
  st.st.st_uid = c.uid;
  st.st.st_size = c.size;
  st.mtime = {c.mtime, 0};
  member m;
  m.info = st;
  testing::internal::CaptureStderr();
  header_write_status status = write_member_header(m, 0);
  std::string err = testing::internal::GetCapturedStderr();
  union block* h = m.header;
  if (*c.message) {
    EXPECT_EQ(status, header_write_status::refused);
    // A refusal must leave the pointer null, so that a caller cannot mistake a half-filled block
    // for a committed header.
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(exit_status, 2);
    return;
  }
  ASSERT_EQ(status, header_write_status::written);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(exit_status, 0);
  std::string f = c.field;
  const char* field = f == "uid" ? h->header.uid : f == "size" ? h->header.size : h->header.mtime;
  EXPECT_EQ(bytes(field, c.expected.size()), c.expected);
  // What the reader makes of it (posix stores the value elsewhere).
  if (c.format != POSIX_FORMAT) {
    // Going through uintmax_t lets one comparison serve the three field types. An mtime of -1
    // becomes the largest value on both sides and still compares equal.
    uintmax_t want = f == "uid" ? c.uid : f == "size" ? static_cast<uintmax_t>(c.size) : static_cast<uintmax_t>(c.mtime);
    uintmax_t read = f == "uid"    ? uid_from_header(field, 8)
                     : f == "size" ? static_cast<uintmax_t>(off_from_header(field, 12))
                                   : static_cast<uintmax_t>(time_from_header(field, 12));
    EXPECT_EQ(read, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, HeaderWriterRange, ::testing::ValuesIn(range_cases), case_label_name());

uintmax_t minus_two(bool* negative) {
  *negative = true;
  return 2;
}

// Substitution happens only for ids in the kuv formats, and only oldkuv
// drops the substitute's sign.
TEST_F(HeaderWriter, SubstitutesIdsBeyondBase256) {
  // In an 8-byte field base 256 has 56 bits beside the marker, so 1 << 60 is out of reach. The kuv
  // formats warn, store the substitute and still succeed with status 0. Ustar has no substitution:
  // the call fails and the status becomes 2.
  struct row {
    pelk_format format;
    std::string message;
    std::string field;  // empty: left untouched
    int status;
  } rows[] = {
      {KUV_FORMAT,
       "value 1152921504606846976 out of uid_t range -72057594037927936..72057594037927935; substituting -2",
       std::string(7, '\xff') + "\xfe", 0},
      {OLDKUV_FORMAT,
       "value 1152921504606846976 out of uid_t range -72057594037927936..72057594037927935; substituting 2",
       bytes("0000002", 8), 0},
      {USTAR_FORMAT, "value 1152921504606846976 out of uid_t range 0..2097151", "", 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(archive_format_string(r.format));
    set_writing_format(r.format);
    exit_status = 0;
    char field[8];
    // The filler shows whether a refused value left the field alone: any byte written would
    // replace a 'z'.
    memset(field, 'z', sizeof field);
    testing::internal::CaptureStderr();
    bool ok = to_chars(false, uintmax_t(1) << 60, minus_two, field, sizeof field, "uid_t");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    EXPECT_EQ(ok, !r.field.empty());
    EXPECT_EQ(bytes(field, 8), r.field.empty() ? std::string(8, 'z') : r.field);
    EXPECT_EQ(exit_status, r.status);
  }
}

TEST_F(HeaderWriter, UidSubstituteIsNobody) {
  // Starts as true so that the check below proves that the function clears it.
  bool negative = true;
  uid_t nobody;
  // The expected value follows the user database of the machine: the uid of "nobody" when that
  // user exists, otherwise -2 converted to uid_t.
  uintmax_t expected = uname_to_uid("nobody", &nobody) ? nobody : static_cast<uid_t>(-2);
  EXPECT_EQ(uid_substitute(&negative), expected);
  EXPECT_FALSE(negative);
}

// Covers the edges of both encodings. Negative values are passed in two's complement, so -5 ends
// in 0xfb after eleven 0xff bytes. The largest uintmax_t needs 8 of the 11 value bytes in a
// 12-byte field, and the bytes between it and the marker stay zero.
TEST_F(HeaderWriter, NumericEncodings) {
  struct row {
    pelk_format format;
    bool negative;
    uintmax_t value;
    size_t size;
    std::string expected;
  } rows[] = {
      {USTAR_FORMAT, false, 0, 8, bytes("0000000", 8)},
      {USTAR_FORMAT, false, 8589934591, 12, bytes("77777777777", 12)},
      {KUV_FORMAT, false, 8589934592, 12, bytes("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {KUV_FORMAT, false, (uintmax_t(1) << 56) - 1, 8, "\x80" + std::string(7, '\xff')},
      {KUV_FORMAT, true, -(uintmax_t(1) << 56), 8, "\xff" + std::string(7, '\0')},
      {KUV_FORMAT, false, UINTMAX_MAX, 12, bytes("\x80\0\0\0", 4) + std::string(8, '\xff')},
      {KUV_FORMAT, true, static_cast<uintmax_t>(-5), 12, std::string(11, '\xff') + "\xfb"},
  };
  for (const row& r : rows) {
    set_writing_format(r.format);
    char field[12];
    // No substitute function is given, so a value out of range would make the call fail instead of
    // storing something else.
    ASSERT_TRUE(to_chars(r.negative, r.value, nullptr, field, r.size, "x")) << r.value;
    EXPECT_EQ(bytes(field, r.size), r.expected) << r.value;
  }
  // Just out of base-256 reach in 8 bytes: the kuv range is shown.
  set_writing_format(KUV_FORMAT);
  char field[8];
  testing::internal::CaptureStderr();
  // One more than the largest value in the rows above, 2^56 - 1, needs a 57th bit and is refused.
  EXPECT_FALSE(to_chars(false, uintmax_t(1) << 56, nullptr, field, 8, "major_t"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "value 72057594037927936 out of major_t range -72057594037927936..72057594037927935"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Settings that change what is stored.

TEST_F(HeaderWriter, ForcedOwnerModeAndTime) {
  // The options are set after the archive is opened, which works because they are consulted as
  // each header is written. That also lets the second member be written under a different setting
  // from the first.
  begin(USTAR_FORMAT);
  owner_option = 42;
  group_option = 43;
  // The symbolic mode replaces all permission bits, so 0755 and 0644 both come out as 0700.
  mode_option = mode_compile("u=rwx,go=");
  set_mtime_option = true;
  mtime_option = {1234567890, 0};
  ASSERT_TRUE(put({"d/", DIRTYPE, S_IFDIR | 0755, 0, "", 0}));
  numeric_owner_option = true;
  ASSERT_TRUE(put({"f", REGTYPE, S_IFREG | 0644, 0, "", 0}));
  end();
  std::vector<read_back_member> got = read_back();
  ASSERT_EQ(got.size(), 2u);
  for (const read_back_member& r : got) {
    EXPECT_EQ(r.st.st_uid, 42u);
    EXPECT_EQ(r.st.st_gid, 43u);
    EXPECT_EQ(r.st.st_mode & 07777, 0700u);
    EXPECT_EQ(r.mtime, 1234567890);
  }
  // Compared with the same lookup the writer's host provides, because the name behind uid 42
  // differs between systems.
  EXPECT_EQ(got[0].uname, uid_to_uname(42));
  // --numeric-owner leaves the name fields empty.
  EXPECT_EQ(got[1].uname, "");
  EXPECT_EQ(got[1].gname, "");
}

TEST_F(HeaderWriter, IncrementalTimesInKuvFormats) {
  // Runs both settings, so the test also shows that the two time fields stay NUL without the
  // incremental option.
  for (bool incremental : {false, true}) {
    incremental_option = incremental;
    begin(KUV_FORMAT);
    ASSERT_TRUE(put({"f", REGTYPE, S_IFREG | 0644, 0, "", 0}));
    end();
    union block b;
    memcpy(b.buffer, block_at(0).data(), BLOCKSIZE);
    // 1700000100 and 1700000200 in octal, the access and change times set by make_info.
    EXPECT_EQ(bytes(b.oldkuv.atime, 12), incremental ? bytes("14524770544", 12) : std::string(12, '\0'));
    EXPECT_EQ(bytes(b.oldkuv.ctime, 12), incremental ? bytes("14524770710", 12) : std::string(12, '\0'));
  }
}

// A link target that cannot be stored is told apart from a member that
// cannot be (the create operation then archives a hard link's file as a
// plain file); a target is looked at before the name.
TEST_F(HeaderWriter, WriteStatusByFormat) {
  using hs = header_write_status;
  const std::string long_name(120, 'n'), long_target(150, 't');
  // The last case has both a name and a target that are too long. In v7 and ustar it reports
  // link_refused, which shows the order of the two checks.
  const member_case cases[] = {
      {"f", REGTYPE, S_IFREG | 0644, 0, "", 0},
      {"l", SYMTYPE, S_IFLNK | 0777, 0, long_target, 0},
      {long_name, SYMTYPE, S_IFLNK | 0777, 0, "short", 0},
      {long_name, LNKTYPE, S_IFREG | 0644, 0, long_target, 0},
  };
  const struct {
    pelk_format format;
    hs expected[4];
  } rows[] = {
      {V7_FORMAT, {hs::written, hs::link_refused, hs::refused, hs::link_refused}},
      {USTAR_FORMAT, {hs::written, hs::link_refused, hs::refused, hs::link_refused}},
      {OLDKUV_FORMAT, {hs::written, hs::written, hs::written, hs::written}},
      {POSIX_FORMAT, {hs::written, hs::written, hs::written, hs::written}},
      {KUV_FORMAT, {hs::written, hs::written, hs::written, hs::written}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(archive_format_string(r.format));
    std::vector<std::string> written;
    begin(r.format);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < std::size(cases); i++) {
      member m;
      m.info = make_info(cases[i]);
      m.typeflag = cases[i].type;
      // These members have no data, so headers can follow each other directly, and a refused one
      // leaves its block to the next.
      EXPECT_EQ(write_member_header(m, current_block_ordinal()), r.expected[i]) << i;
      EXPECT_EQ(m.header != nullptr, r.expected[i] == hs::written) << i;
      if (r.expected[i] == hs::written) written.push_back(cases[i].name);
    }
    testing::internal::GetCapturedStderr();
    end();
    std::vector<std::string> names;
    // Reading the archive back confirms that the refused members left no trace and that the
    // written ones kept their full names and order.
    for (const read_back_member& got : read_back()) names.push_back(got.name);
    EXPECT_EQ(names, written);
  }
}

TEST_F(HeaderWriter, VerboseListsMembersButNotLongNameRecords) {
  set_listing_stream(stdout);
  verbose_option = 1;
  // The driver's lister, as decode_options installs it.
  set_header_lister(list_written_header);
  std::string name(150, 'n');
  begin(KUV_FORMAT);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(put({name, REGTYPE, S_IFREG | 0644, 0, "", 0}));
  // The comparison is exact, so a second line for the long-name record, which a 150-byte name
  // needs in this format, would fail it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), name + "\n");
  end();
}

// ---------------------------------------------------------------------------
// Checksum, extended data, end of archive.

TEST_F(HeaderWriter, ChecksumFieldOfACommittedHeader) {
  begin(USTAR_FORMAT);
  // With empty contents the record is its header alone, which is why the position advances by one
  // block.
  write_private_header("", 0, 0, XGLTYPE);
  EXPECT_EQ(current_block_ordinal(), 1);
  end();
  union block b;
  memcpy(b.buffer, block_at(0).data(), BLOCKSIZE);
  // Six octal digits and a NUL; the eighth byte keeps its blank.
  EXPECT_EQ(bytes(b.header.chksum + 6, 2), bytes("\0 ", 2));
  EXPECT_EQ(pelk_checksum(&b, true), HEADER_SUCCESS);
}

// Pending extended records go in front of the member header, which moves to
// the block after them.
TEST_F(HeaderWriter, ExtendedDataPrecedesItsMember) {
  begin(POSIX_FORMAT);
  member m;
  m.info = make_info({"dir/f", REGTYPE, S_IFREG | 0644, 0, "", 0});
  // Records gathered before the write (the sparse writer's) come first.
  m.info.ext_header.buffer = "12 path=abc\n";
  ASSERT_EQ(write_member_header(m, 0), header_write_status::written);
  // The write consumes the pending records. If they stayed, they would go out again in front of a
  // later header.
  EXPECT_TRUE(m.info.ext_header.buffer.empty());
  // The header pointer refers to the archive's buffer, so its contents are copied before the
  // archive is closed.
  const std::string committed(m.header->buffer, BLOCKSIZE);
  end();
  union block x;
  memcpy(x.buffer, block_at(0).data(), BLOCKSIZE);
  EXPECT_EQ(x.header.typeflag, XHDTYPE);
  // The size is read from the archive and not assumed to be 12, since the writer may add records
  // of its own after the gathered one.
  const off_t size = off_from_header(x.header.size, 12);
  EXPECT_EQ(pelk_checksum(&x, true), HEADER_SUCCESS);
  EXPECT_EQ(block_at(1).substr(0, 12), "12 path=abc\n");
  EXPECT_EQ(block_at(1).substr(static_cast<size_t>(size), 1), bytes("\0", 1));
  // The member header follows the records, and it is the block returned.
  const std::string header = block_at(1 + static_cast<size_t>(size + BLOCKSIZE - 1) / BLOCKSIZE);
  // The header is looked up past the records' blocks, rounded up: for 12 bytes of records that is
  // 1 + (12 + 511) / 512 = 2.
  EXPECT_EQ(header, committed);
  union block h;
  memcpy(h.buffer, header.data(), BLOCKSIZE);
  EXPECT_STREQ(h.header.name, "dir/f");
  EXPECT_EQ(pelk_checksum(&h, true), HEADER_SUCCESS);
}

// Blocks already used in the first record, and the archive bytes expected.
TEST_F(HeaderWriter, EndOfArchiveFillsTheRecord) {
  const size_t record = static_cast<size_t>(blocking_factor) * BLOCKSIZE;
  // Two zero blocks end an archive and the record is then filled up. With a blocking factor of 20,
  // 18 used blocks fit exactly into one record, while 19 push the second zero block into another.
  for (int used : {0, 5, 18, 19}) {
    SCOPED_TRACE(used);
    begin(KUV_FORMAT);
    for (int i = 0; i < used; i++) {
      union block* b = find_next_block();
      memset(b->buffer, 'd', BLOCKSIZE);
      set_next_block_after(b);
    }
    end();
    std::string all = file_bytes();
    size_t records = (static_cast<size_t>(used) + 2 + blocking_factor - 1) / blocking_factor;
    ASSERT_EQ(all.size(), records * record);
    EXPECT_EQ(all.substr(0, used * BLOCKSIZE), std::string(used * BLOCKSIZE, 'd'));
    // The rest must be zeros to the last byte: leftover buffer contents there would end up in the
    // archive.
    EXPECT_EQ(all.substr(used * BLOCKSIZE), std::string(all.size() - used * BLOCKSIZE, '\0'));
  }
}

TEST_F(HeaderWriter, PadArchiveWritesWholeZeroBlocks) {
  begin(KUV_FORMAT);
  // 1025 bytes are two blocks and one byte, so three blocks are written; a request for 0 bytes
  // adds none.
  pad_archive(1025);
  EXPECT_EQ(current_block_ordinal(), 3);
  pad_archive(0);
  EXPECT_EQ(current_block_ordinal(), 3);
  end();
  EXPECT_EQ(file_bytes(), std::string(static_cast<size_t>(blocking_factor) * BLOCKSIZE, '\0'));
}

}  // namespace
