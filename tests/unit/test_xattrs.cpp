// The attribute, ACL and flag records: the text codecs and the decoding of
// both attribute forms through the extended-header table.
#include <gtest/gtest.h>

#include <linux/fs.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "header_block.h"
#include "kuv/progname.h"
#include "paxerror.h"
#include "xattrs.h"
#include "xheader.h"

namespace {

std::string prefix() { return std::string(program_name) + ": "; }

// Covers the zero byte, newline, "=" and bytes above 127, which text handling most easily spoils.
std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Base64, RoundTripsEveryLengthWithoutPadding) {
  const std::string data = all_bytes();
  // Lengths 0 to 7 leave each possible remainder of a three-byte group more than once. A remainder
  // is where padding would appear.
  for (size_t n = 0; n <= 7; n++) {
    std::string text = base64_encode(data.substr(0, n));
    EXPECT_EQ(text.find('='), std::string::npos) << n;
    EXPECT_EQ(base64_decode(text), data.substr(0, n)) << n;
  }
  EXPECT_EQ(base64_decode(base64_encode(data)), data);
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg");
}

TEST(Base64, TakesPaddingAndRefusesWhatIsNotBase64) {
  const struct {
    const char* text;
    std::optional<std::string> value;
  } cases[] = {
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYg", "foob"}, {"", ""},
      {"Zm9vY", std::nullopt},    // one digit over a quad
      {"Zm9vYg=", std::nullopt},  // padding short of a quad
      {"Zm9v Yg", std::nullopt}, {"Zm9v\nYg", std::nullopt}, {"Zm*v", std::nullopt},
      {"Zm9vYh", std::nullopt},   // bits left over that are not zero
      {"===", std::nullopt},
  };
  // In "Zm9vYg" the final digit g is 32, binary 100000, whose low four bits are spare and zero.
  // The h of "Zm9vYh" is 33, which sets a spare bit, so the text is refused.
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.value) << c.text;
}

TEST(UrlEncoding, EscapesWhatAKeywordCannotHoldAndDecodesBack) {
  EXPECT_EQ(url_encode("user.a=b%c d\n\xff"), "user.a%3Db%25c%20d%0A%FF");
  // The encoder writes hex digits in upper case, but the decoder must also take "%0a".
  EXPECT_EQ(url_decode("user.a%3Db%25c%20d%0a%FF"), std::string("user.a=b%c d\n\xff"));
  for (const char* bad : {"user.%", "user.%4", "user.%zz", "%g0"}) EXPECT_EQ(url_decode(bad), std::nullopt) << bad;
}

TEST(AclText, ReadsTheLongAndShortFormsWithIdsAndComments) {
  // Permissions are the usual octal bits, so "r-x" is 5 and "---" is 0. The numeric id is
  // optional, and only bob carries one.
  const std::vector<acl_text_entry> expected = {
      {'u', "", 6, std::nullopt}, {'u', "bob", 7, 1001u}, {'g', "", 4, std::nullopt},
      {'g', "staff", 5, std::nullopt}, {'m', "", 7, std::nullopt}, {'o', "", 0, std::nullopt}};
  const char* texts[] = {
      "user::rw-,user:bob:rwx:1001,group::r--,group:staff:r-x,mask::rwx,other::---",
      "user::rw-\nuser:bob:rwx:1001\t#effective:rwx\ngroup::r--\ngroup:staff:r-x\nmask::rwx\nother::---\n",
      "u::rw,u:bob:rwx:1001,g::r,g:staff:rx,m::rwx,o::-",
  };
  for (const char* t : texts) EXPECT_EQ(parse_acl_text(t), expected) << t;
  // Whatever form was read, the text written is the long one, separated by commas and with all
  // three permission places filled.
  EXPECT_EQ(acl_text(expected), texts[0]);
}

TEST(AclText, RefusesMalformedEntries) {
  // The refusals include a repeated permission letter, a name on the mask, an id on other, and
  // 99999999999, which exceeds 32 bits.
  for (const char* bad : {"", ",", "user:rw-", "user::rwz", "user::rwxr", "user::rrw", "owner::rw-",
                          "mask:x:rwx", "other::r--:5", "user:bob:r--:12x", "user:bob:r--:99999999999",
                          "user:bob:r--:1:2"})
    EXPECT_EQ(parse_acl_text(bad), std::nullopt) << bad;
}

TEST(FileFlags, NamesAndBitsBothWays) {
  std::string unknown;
  EXPECT_EQ(parse_fflags("nodump,noatime", &unknown), unsigned(FS_NODUMP_FL | FS_NOATIME_FL));
  EXPECT_EQ(unknown, "");
  // Other systems' names for the same flags, blanks and empty names.
  EXPECT_EQ(parse_fflags(" schg,,uappnd ", &unknown), unsigned(FS_IMMUTABLE_FL | FS_APPEND_FL));
  // An unknown name does not spoil the rest: nodump still sets its bit, and the other two are
  // handed back joined by a comma.
  EXPECT_EQ(parse_fflags("nodump,hidden,opaque", &unknown), unsigned(FS_NODUMP_FL));
  EXPECT_EQ(unknown, "hidden,opaque");
  EXPECT_EQ(fflags_text(FS_APPEND_FL | FS_NODUMP_FL | FS_IMMUTABLE_FL), "immutable,append,nodump");
  // Bits the file system keeps for itself are not named.
  EXPECT_EQ(fflags_text(FS_EXTENT_FL), "");
}

// ---------------------------------------------------------------------------
// Decoding through the extended-header table.

std::string rec(std::string_view k, std::string_view v) {
  std::string out;
  xheader_print_n(&out, k, v);
  return out;
}

// Warnings and exit status are globals, so each test starts with every warning on and a zero
// status, and the teardown clears what decoding left in the header options.
class XattrRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    exit_status = 0;
    warning_option = WARN_ALL;
  }
  void TearDown() override {
    xheader_reset_options();
    exit_status = 0;
  }
  // Puts the records where xheader_decode reads them, after one block of filler and with a closing
  // zero byte that the size leaves out. Returns what was printed on standard error, so an empty
  // result means no warning.
  std::string decode(const std::string& data, pelk_stat_info* st) {
    st->ext_header.buffer = std::string(BLOCKSIZE, '\0') + data + '\0';
    st->ext_header.size = data.size();
    testing::internal::CaptureStderr();
    xheader_decode(st);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(XattrRecords, BothFormsGiveTheSameAttributesWithoutWarnings) {
  // The length is given because of the inner zero byte. The newline and "=" show that a value's
  // end comes from the record's length, not from a delimiter.
  const std::string value("a\0b\n=c", 6);
  pelk_stat_info st;
  std::string err = decode(rec("path", "f") + rec("SCHILY.xattr.user.a", value) +
                               rec("LIBARCHIVE.xattr.user.a", base64_encode(value)) +
                               rec("LIBARCHIVE.xattr.user.x%3Dy", base64_encode(all_bytes())) +
                               rec("SCHILY.acl.access", "user::rw-,user:bob:r--:1001,group::r--,mask::r--,other::---") +
                               rec("SCHILY.fflags", "nodump"),
                           &st);
  EXPECT_EQ(err, "");
  EXPECT_EQ(st.name, "f");
  // Three attribute records give two attributes, as the two forms of user.a agree and merge into
  // one.
  ASSERT_EQ(st.xattrs.xattrs.size(), 2u);
  EXPECT_EQ(st.xattrs.xattrs[0].name, "user.a");
  EXPECT_EQ(st.xattrs.xattrs[0].value, value);
  EXPECT_EQ(st.xattrs.xattrs[1].name, "user.x=y");
  EXPECT_EQ(st.xattrs.xattrs[1].value, all_bytes());
  EXPECT_EQ(st.xattrs.acl_access, "user::rw-,user:bob:r--:1001,group::r--,mask::r--,other::---");
  EXPECT_EQ(st.xattrs.fflags, "nodump");
  EXPECT_EQ(exit_status, 0);
}

TEST_F(XattrRecords, AMalformedRecordIsDroppedAloneWithAWarning) {
  const struct {
    std::string record;
    const char* message;
  } cases[] = {
      {rec("LIBARCHIVE.xattr.user.b", "no*base64"),
       "Malformed extended header: invalid LIBARCHIVE.xattr.user.b=no*base64 (bad base64 value); ignored"},
      {rec("LIBARCHIVE.xattr.user.%zz", "YQ"),
       "Malformed extended header: invalid LIBARCHIVE.xattr.user.%zz=YQ (bad attribute name); ignored"},
      {rec("SCHILY.xattr.", "v"), "Malformed extended header: invalid SCHILY.xattr.=v (bad attribute name); ignored"},
      {rec("SCHILY.acl.default", "user::rw-,bogus"),
       "Malformed extended header: invalid SCHILY.acl.default=user::rw-,bogus (bad ACL text); ignored"},
      {rec("SCHILY.fflags", "nodump,sparkly"), "SCHILY.fflags: unknown file flags sparkly ignored"},
  };
  for (const auto& c : cases) {
    pelk_stat_info st;
    // The bad record sits between two good ones, so both checks below must hold: the attribute
    // before it is kept and the mtime after it is still read.
    std::string err = decode(rec("SCHILY.xattr.user.a", "kept") + c.record + rec("mtime", "7"), &st);
    EXPECT_EQ(err, prefix() + c.message + "\n") << c.record;
    ASSERT_EQ(st.xattrs.xattrs.size(), 1u) << c.record;
    EXPECT_EQ(st.xattrs.xattrs[0].value, "kept");
    EXPECT_EQ(st.mtime.tv_sec, 7) << c.record;
    EXPECT_FALSE(st.xattrs.acl_default);
  }
  // The class silences them.
  warning_option = WARN_ALL & ~WARN_XATTR_RECORD;
  pelk_stat_info st;
  EXPECT_EQ(decode(rec("LIBARCHIVE.xattr.user.b", "!"), &st), "");
}

TEST_F(XattrRecords, FormsThatDisagreeWarnAndTheRawOneHolds) {
  pelk_stat_info st;
  // The encoded form comes first here, so it has already been seen when the raw record contradicts
  // it.
  std::string err =
      decode(rec("LIBARCHIVE.xattr.user.a", base64_encode("other")) + rec("SCHILY.xattr.user.a", "raw"), &st);
  EXPECT_EQ(err, prefix() + "The two records of extended attribute `user.a' disagree; using SCHILY.xattr.user.a\n");
  ASSERT_EQ(st.xattrs.xattrs.size(), 1u);
  EXPECT_EQ(st.xattrs.xattrs[0].value, "raw");
}

TEST_F(XattrRecords, RecordsWrittenAreReadBack) {
  pelk_stat_info st;
  st.xattrs.xattrs = {{"user.a", std::string("\0\xff", 2)}, {"trusted.k=v", "x"}};
  st.xattrs.acl_default = "user::rwx,group::r-x,other::---";
  st.xattrs.fflags = "nodump";
  std::string data;
  // The callback receives the target string as an untyped pointer and appends one record per call,
  // building the same kind of data that decode takes.
  xattrs_encode(
      st.xattrs,
      [](void* c, const std::string& k, std::string_view v) { xheader_print_n(static_cast<std::string*>(c), k, v); },
      &data);
  // The "=" in the name must be escaped, as a record's keyword ends at its first "=". The value
  // "x" is the byte 0x78, which encodes to "eA" without padding.
  EXPECT_NE(data.find("LIBARCHIVE.xattr.trusted.k%3Dv=eA\n"), std::string::npos);
  pelk_stat_info back;
  EXPECT_EQ(decode(data, &back), "");
  EXPECT_EQ(back.xattrs.xattrs.size(), 2u);
  EXPECT_EQ(back.xattrs.xattrs[0].value, st.xattrs.xattrs[0].value);
  EXPECT_EQ(back.xattrs.xattrs[1].name, "trusted.k=v");
  EXPECT_EQ(back.xattrs.acl_default, st.xattrs.acl_default);
  EXPECT_EQ(back.xattrs.fflags, st.xattrs.fflags);
}

TEST(XattrSelection, OptionsAndPatternsChooseNames) {
  // The destructor clears the selection globals on every way out of the test, so later tests do
  // not inherit them.
  struct saved {
    ~saved() {
      xattrs_option = selinux_option = false;
      xattrs_include_option.clear();
      xattrs_exclude_option.clear();
    }
  } restore;
  EXPECT_FALSE(xattr_name_selected_p("user.a"));
  xattrs_option = true;
  EXPECT_TRUE(xattr_name_selected_p("user.a"));
  EXPECT_TRUE(xattr_name_selected_p("security.capability"));
  // Turning attributes on does not select everything: this ACL name stays out, and
  // security.selinux waits for its own option.
  EXPECT_FALSE(xattr_name_selected_p("system.posix_acl_access"));
  EXPECT_FALSE(xattr_name_selected_p("security.selinux"));
  selinux_option = true;
  EXPECT_TRUE(xattr_name_selected_p("security.selinux"));
  xattrs_include_option = {"user.*", "trusted.k"};
  xattrs_exclude_option = {"user.secret*"};
  EXPECT_TRUE(xattr_name_selected_p("user.a"));
  EXPECT_TRUE(xattr_name_selected_p("trusted.k"));
  // Once an include list is set, a name has to match it. The next check shows that exclusion wins,
  // since "user.secret.key" also matches the included "user.*".
  EXPECT_FALSE(xattr_name_selected_p("trusted.other"));
  EXPECT_FALSE(xattr_name_selected_p("user.secret.key"));
}

}  // namespace
