// Extended attributes, POSIX ACLs, SELinux contexts and file flags: reading
// them from the file system when creating, the codecs of their extended
// records, applying them to an extracted file, comparing them with a file,
// and what the listing shows of them.  They travel on the member record
// (pelk_stat_info::xattrs); the extended-header table, create, extract,
// compare and the listing call in here.
//
// Records: "SCHILY.xattr.NAME" holds an attribute's raw value bytes;
// "LIBARCHIVE.xattr.NAME" (read only) holds it in base64 with the name
// URL-encoded; "SCHILY.acl.access" and "SCHILY.acl.default" hold ACLs in
// their text form ("user::rw-,user:bob:r--:1001,group::r--,mask::r--,
// other::---", the numeric id after a named entry); "SCHILY.fflags" holds
// file flag names ("nodump,noatime").  The SELinux context is the
// "security.selinux" attribute.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

// ---------------------------------------------------------------------------
// Creating.

// True when --xattrs, --acls or --selinux asks for anything.
bool xattrs_wanted_p();
// True when the attribute name is one the options select: security.selinux
// with --selinux; any other name outside system.* (ACLs have their own
// option) with --xattrs, when it matches an --xattrs-include pattern (if
// any) and no --xattrs-exclude pattern.
bool xattr_name_selected_p(const char* name);
// Reads what the options ask for of the file into st->xattrs: from fd when
// it is open (>= 0), else from the file at name, reached through the held
// descriptor of its directory (see dirwalk.h) without following a link
// (unless -h, as it was examined) and only where /proc/self/fd leads to the
// file held; one that is no longer the file examined in st->st gives none.
// Flags are read of regular files and directories only.  A file system
// without support is silent; other failures warn ("xattr-read") and the
// member is archived without them.  In a format other than posix nothing is
// read, and the first call says so.
void xattrs_collect(pelk_stat_info* st, int fd, const char* name);

// ---------------------------------------------------------------------------
// Extracting.

// The two points of a file's final status where they are applied: before
// its times, owner and mode are set (attributes, then ACLs), and after
// them (security.capability, which a change of owner clears, then the file
// flags, since immutable and append-only flags would block the rest).
enum xattrs_phase {
  XATTRS_BEFORE_STAT,
  XATTRS_AFTER_STAT,
};
// Applies what the options select of x to the file extracted as name, on fd
// when it is open (>= 0), else on the file at name, reached as
// xattrs_collect reaches it, never through a link at any component; without
// /proc/self/fd nothing is applied then, and a warning says so (a symbolic
// link takes only attributes, and only where the file system allows; the
// file flags need an open fd).
// typeflag is the member's type.  A failure warns ("xattr-write") naming
// the file and the attribute; the exit status becomes 1 unless the failure
// is a lack of privilege (EPERM: an ordinary user setting trusted.*,
// security.* or the immutable flag), which is a documented skip.
void xattrs_apply(int fd, const char* name, const member_xattrs& x, char typeflag, xattrs_phase phase);

// ---------------------------------------------------------------------------
// Comparing.

// Compares what the options select of the member with the file, whole
// values included, and calls report with "Extended attributes differ",
// "ACLs differ" or "File flags differ" for each kind that differs.  The file
// is fd when the comparison holds it open (>= 0), else the one at the
// member's name, reached as xattrs_collect reaches it without following a
// link.  A file that cannot be examined is left to the caller's own checks.
void xattrs_diff(const pelk_stat_info* st, int fd, void (*report)(const pelk_stat_info* st, const char* what));

// ---------------------------------------------------------------------------
// Listing.

// The mark after the mode string of a long listing: '+' for a member with
// ACLs, '*' for one with attributes or flags only, 0 for neither.
char xattrs_mode_mark(const member_xattrs& x);
// One line per attribute name, ACL and flag set, for -tvv.
void xattrs_print_names(const member_xattrs& x, FILE* out);

// ---------------------------------------------------------------------------
// Records.

// The keyword prefixes of the attribute records.
inline constexpr std::string_view SCHILY_XATTR_PREFIX = "SCHILY.xattr.";
inline constexpr std::string_view BASE64_XATTR_PREFIX = "LIBARCHIVE.xattr.";

// Decoders of one record each: keyword is the whole keyword.  A value or a
// name that cannot be decoded warns ("xattr-record") and is dropped;
// nothing else of the member is affected.
void xattrs_decode_schily(member_xattrs* x, std::string_view keyword, std::string_view value);
void xattrs_decode_base64_form(member_xattrs* x, std::string_view keyword, std::string_view value);
void xattrs_decode_acl(member_xattrs* x, std::string_view keyword, std::string_view value);
void xattrs_decode_fflags(member_xattrs* x, std::string_view keyword, std::string_view value);
// Once every record of a member is decoded: the base64 forms join the raw
// ones; where both name an attribute and disagree, a warning says so and the
// raw value is kept.
void xattrs_decode_finish(member_xattrs* x);

// The records of x, in order: each call of out gets a keyword and a value.
// A name that the raw form cannot carry (it holds '=') goes in the base64
// form.
using xattrs_record_fn = void (*)(void* closure, const std::string& keyword, std::string_view value);
void xattrs_encode(const member_xattrs& x, xattrs_record_fn out, void* closure);

// Text codecs, exposed for the tests and the fuzz harness.
std::string base64_encode(std::string_view data);                 // no padding
std::optional<std::string> base64_decode(std::string_view text);  // padding optional
std::string url_encode(std::string_view name);  // %XX for '%', '=', controls, blanks and bytes >= 0x80
std::optional<std::string> url_decode(std::string_view text);

// One entry of an ACL's text form.
struct acl_text_entry {
  char tag = 0;           // 'u' user, 'g' group, 'm' mask, 'o' other
  std::string qualifier;  // empty for the owner, the owning group, mask and other
  unsigned perms = 0;     // 4 read, 2 write, 1 execute
  std::optional<uint32_t> id;  // the numeric id written after a named entry
  bool operator==(const acl_text_entry&) const = default;
};
// Reads an ACL's text form: entries separated by commas or newlines, long or
// one-letter tags, "#" comments, an optional trailing numeric id; empty
// optional when it is malformed.
std::optional<std::vector<acl_text_entry>> parse_acl_text(std::string_view text);
// The text form of entries, joined by commas.
std::string acl_text(const std::vector<acl_text_entry>& entries);

// File flags: the names of the inode flags pelk stores, and their bits.
// parse gives the bits of the names joined by commas (empty names ignored);
// names it does not know go to *unknown, comma-separated.
unsigned parse_fflags(std::string_view text, std::string* unknown);
std::string fflags_text(unsigned flags);
