// Extended attributes, ACLs, SELinux contexts and file flags: collecting,
// the record codecs, applying, comparing and listing.
#include "xattrs.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unordered_map>

#ifdef PELK_HAVE_ACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include "common.h"
#include "dirwalk.h"
#include "format.h"
#include "header_block.h"
#include "kuv/quotearg.h"
#include "owner.h"
#include "paxerror.h"

namespace {

// ---------------------------------------------------------------------------
// Text codecs.

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 also covers '=', so base64_decode refuses padding anywhere but at the end of the text,
// where it has already cut it off.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Takes both cases, although url_encode writes upper-case digits only; -1 tells url_decode to
// refuse the whole text.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Writes no '=' padding. Three bytes make four digits; a rest of one byte makes two and a rest of
// two makes three. The single byte "M" (77) gives 77 >> 2 = 19, 'T', and (77 & 3) << 4 = 16, 'Q',
// so "TQ".
std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from being sign-extended, which would set the higher
    // bits of v and spoil the digits of its neighbours.
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(base64_digits[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(base64_digits[(v >> 18) & 63]);
    out.push_back(base64_digits[(v >> 12) & 63]);
    if (rest == 2) out.push_back(base64_digits[(v >> 6) & 63]);
  }
  return out;
}

// Takes text with or without padding and gives an empty optional for anything base64_encode could
// not have meant: a foreign character, a wrong length or stray low bits. Empty text is valid and
// decodes to an empty value.
std::optional<std::string> base64_decode(std::string_view text) {
  // Padding, when present, makes the text a whole number of quads.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  // "TQ==" passes and "TQ=" does not: with any padding the length must be a multiple of four. Text
  // without padding skips this test.
  if (pad && text.size() % 4 != 0) return std::nullopt;
  text.remove_suffix(pad);
  // One digit over a multiple of four carries 6 bits, too few for a byte, so no data can end that
  // way.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(static_cast<unsigned char>(c));
    if (v < 0) return std::nullopt;
    // No more than 12 bits are waiting at any time, so the mask loses nothing needed and keeps acc
    // from growing with the length of the text.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    // For "TQ" the accumulator reaches 19 << 6 | 16 = 1232 with 12 bits; 1232 >> 4 = 77 is the
    // byte 'M', and 4 zero bits are left. "TR" would leave a 1 there and fail the test after the
    // loop.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over must be zero, so each value has one text.
  if (bits && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Escapes '=' because a record's keyword ends at its first '=', and '%' so that decoding is
// unambiguous; blanks, control characters and bytes from 0x7f up go the same way. "user.a=b"
// becomes "user.a%3Db".
std::string url_encode(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '=' || c <= ' ' || c >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Undoes url_encode but is more lenient: characters that should have been escaped pass as they
// are. "%00" decodes to a NUL byte, so a caller that needs a C string must look for one, as
// xattrs_decode_base64_form does.
std::optional<std::string> url_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs the '%' and two digits after it; this keeps the two reads below inside the
    // text.
    if (text.size() - i < 3) return std::nullopt;
    int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Steps over the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return out;
}

namespace {

// The result is a view into the caller's text, not a copy, and lasts no longer than that text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<char> acl_tag_of(std::string_view word) {
  if (word == "user" || word == "u") return 'u';
  if (word == "group" || word == "g") return 'g';
  if (word == "mask" || word == "m") return 'm';
  if (word == "other" || word == "o") return 'o';
  return std::nullopt;
}

// Order is free and dashes are skipped: "rw-" and "wr" both give 6, "---" gives 0. A letter given
// twice, an empty field or more than three characters is refused.
std::optional<unsigned> acl_perms_of(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned perms = 0;
  for (char c : text) {
    unsigned bit = c == 'r' ? 4 : c == 'w' ? 2 : c == 'x' ? 1 : 0;
    if (c == '-') continue;
    if (!bit || (perms & bit)) return std::nullopt;
    perms |= bit;
  }
  return perms;
}

// Ten digits are enough for any 32-bit id and cannot overflow the 64-bit sum, so the range test
// after the loop is exact: 4294967295 passes, 4294967296 does not. Signs and blanks are refused.
std::optional<uint32_t> decimal_id(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace

// Splits the text at commas and newlines, then each piece at colons into tag, qualifier,
// permissions and an optional numeric id, as in "user:www:r--:33". One bad entry refuses the whole
// text, so callers never work with part of an ACL.
std::optional<std::vector<acl_text_entry>> parse_acl_text(std::string_view text) {
  std::vector<acl_text_entry> entries;
  size_t start = 0;
  // The test is <= because start moves to one past the separator; after the last piece it is size
  // + 1, which ends the loop. A trailing comma just gives an empty piece, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // Pieces are cut before comments are, so a comment runs to the next comma or newline,
    // whichever comes first.
    size_t hash = piece.find('#');
    if (hash != std::string_view::npos) piece = piece.substr(0, hash);
    piece = trim_blanks(piece);
    start = end + 1;
    if (piece.empty()) continue;
    std::vector<std::string_view> fields;
    size_t f = 0;
    // Empty fields are kept, since an empty qualifier has a meaning: "user::rwx" gives "user", ""
    // and "rwx", the entry of the file's owner.
    for (;;) {
      size_t colon = piece.find(':', f);
      fields.push_back(piece.substr(f, colon == std::string_view::npos ? std::string_view::npos : colon - f));
      if (colon == std::string_view::npos) break;
      f = colon + 1;
    }
    if (fields.size() < 3 || fields.size() > 4) return std::nullopt;
    acl_text_entry e;
    std::optional<char> tag = acl_tag_of(fields[0]);
    std::optional<unsigned> perms = acl_perms_of(fields[2]);
    if (!tag || !perms) return std::nullopt;
    e.tag = *tag;
    e.qualifier = std::string(fields[1]);
    e.perms = *perms;
    bool named = !e.qualifier.empty();
    // The mask and other entries stand for the whole file and take no name; for user and group an
    // empty name means the owner or the owning group.
    if ((e.tag == 'm' || e.tag == 'o') && named) return std::nullopt;
    if (fields.size() == 4) {
      // The fourth field is the id behind a name, so it makes no sense without one; make_acl falls
      // back on it where the name is unknown.
      e.id = decimal_id(fields[3]);
      if (!e.id || !named) return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  // Text of nothing but blanks and comments counts as malformed, so a successful parse has at
  // least one entry.
  if (entries.empty()) return std::nullopt;
  return entries;
}

// Writes the one form in which ACLs are kept: long tags, three permission characters and commas,
// so "u::x" comes out as "user::--x". parse_acl_text reads it back as long as no qualifier holds a
// separator, which acl_entry_list sees to for names from the system.
std::string acl_text(const std::vector<acl_text_entry>& entries) {
  static constexpr const char* tags[] = {"user", "group", "mask", "other"};
  std::string out;
  for (const acl_text_entry& e : entries) {
    if (!out.empty()) out.push_back(',');
    out += tags[e.tag == 'u' ? 0 : e.tag == 'g' ? 1 : e.tag == 'm' ? 2 : 3];
    out.push_back(':');
    out += e.qualifier;
    out.push_back(':');
    out.push_back(e.perms & 4 ? 'r' : '-');
    out.push_back(e.perms & 2 ? 'w' : '-');
    out.push_back(e.perms & 1 ? 'x' : '-');
    if (e.id) {
      out.push_back(':');
      out += std::to_string(*e.id);
    }
  }
  return out;
}

namespace {

// The inode flags stored, in the order of their text; others (the ones the
// file system keeps for itself, as the extent flag) are neither stored nor
// changed.
struct fflag_name {
  unsigned bit;
  const char* name;
};
constexpr fflag_name fflag_names[] = {
    {FS_SECRM_FL, "secrm"},         {FS_UNRM_FL, "undel"},       {FS_COMPR_FL, "compress"},
    {FS_SYNC_FL, "sync"},           {FS_IMMUTABLE_FL, "immutable"}, {FS_APPEND_FL, "append"},
    {FS_NODUMP_FL, "nodump"},       {FS_NOATIME_FL, "noatime"},  {FS_JOURNAL_DATA_FL, "journal-data"},
    {FS_NOTAIL_FL, "notail"},       {FS_DIRSYNC_FL, "dirsync"},  {FS_TOPDIR_FL, "topdir"},
    {FS_NOCOW_FL, "nocow"},         {FS_PROJINHERIT_FL, "projinherit"},
};
// Names other systems give the same flags.
constexpr fflag_name fflag_aliases[] = {
    {FS_IMMUTABLE_FL, "schg"}, {FS_IMMUTABLE_FL, "uchg"}, {FS_IMMUTABLE_FL, "simmutable"},
    {FS_IMMUTABLE_FL, "uimmutable"}, {FS_APPEND_FL, "sappnd"}, {FS_APPEND_FL, "uappnd"},
    {FS_APPEND_FL, "sappend"}, {FS_APPEND_FL, "uappend"}, {FS_UNRM_FL, "uunlnk"},
};
// Computed from the table, so a flag added there is at once stored, applied and compared. The
// aliases name bits of that table only, hence whatever parse_fflags returns lies within this mask.
constexpr unsigned fflags_mask = [] {
  unsigned m = 0;
  for (const fflag_name& f : fflag_names) m |= f.bit;
  return m;
}();

}  // namespace

// Words are separated by commas, with blanks around them and empty words ignored. Unknown words
// are gathered in *unknown, joined by commas, or dropped silently when it is null. "schg,nodump"
// gives the same bits as "immutable,nodump".
unsigned parse_fflags(std::string_view text, std::string* unknown) {
  unsigned bits = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = trim_blanks(text.substr(start, end - start));
    start = end + 1;
    if (word.empty()) continue;
    bool found = false;
    // The loop holds only the start of a table, so the matching end is picked by comparing that
    // pointer; a third table would need its own case there.
    for (const auto* table : {std::begin(fflag_names), std::begin(fflag_aliases)}) {
      const fflag_name* last = table == std::begin(fflag_names) ? std::end(fflag_names) : std::end(fflag_aliases);
      for (const fflag_name* f = table; f != last; f++)
        if (word == f->name) {
          bits |= f->bit;
          found = true;
        }
    }
    if (!found && unknown) {
      if (!unknown->empty()) unknown->push_back(',');
      unknown->append(word);
    }
  }
  return bits;
}

// Writes names in table order and leaves out bits the table lacks, so equal sets of stored flags
// have equal text; no flags give an empty string.
std::string fflags_text(unsigned flags) {
  std::string out;
  for (const fflag_name& f : fflag_names)
    if (flags & f.bit) {
      if (!out.empty()) out.push_back(',');
      out += f.name;
    }
  return out;
}

// ---------------------------------------------------------------------------
// Record decoders.

namespace {

// Uses quoting slot 0, so a message that quotes a second string must take another slot, as
// malformed_record does for the keyword.
const char* record_text(std::string_view text) { return quotearg_n_mem(0, text.data(), text.size()); }

void malformed_record(std::string_view keyword, std::string_view value, const char* why) {
  warnopt(WARN_XATTR_RECORD, 0, "Malformed extended header: invalid %s=%s (%s); ignored",
          quotearg_n_mem(1, keyword.data(), keyword.size()), record_text(value), why);
}

// Keeps names unique in the list: a repeated name replaces the value in place, so the last record
// for an attribute wins.
void put_xattr(std::vector<xattr_entry>* list, std::string name, std::string_view value) {
  for (xattr_entry& e : *list)
    if (e.name == name) {
      e.value.assign(value);
      return;
    }
  list->push_back({std::move(name), std::string(value)});
}

}  // namespace

// The keyword must begin with the prefix, which is cut off by length without a check. The value is
// taken as raw bytes, whereas a NUL in the name is refused because the name later goes to calls
// that take a C string.
void xattrs_decode_schily(member_xattrs* x, std::string_view keyword, std::string_view value) {
  std::string_view name = keyword.substr(SCHILY_XATTR_PREFIX.size());
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    malformed_record(keyword, value, "bad attribute name");
    return;
  }
  put_xattr(&x->xattrs, std::string(name), value);
}

// Fills a list of its own, not the main one, so that the two forms of an attribute may arrive in
// either order; xattrs_decode_finish then brings them together.
void xattrs_decode_base64_form(member_xattrs* x, std::string_view keyword, std::string_view value) {
  std::optional<std::string> name = url_decode(keyword.substr(BASE64_XATTR_PREFIX.size()));
  if (!name || name->empty() || name->find('\0') != std::string::npos) {
    malformed_record(keyword, value, "bad attribute name");
    return;
  }
  std::optional<std::string> data = base64_decode(value);
  if (!data) {
    malformed_record(keyword, value, "bad base64 value");
    return;
  }
  put_xattr(&x->base64_xattrs, std::move(*name), *data);
}

// Stores the text rewritten by acl_text, not as it came, so later code meets one form. The end of
// the keyword chooses between default and access ACL; a malformed record leaves whatever was
// stored before.
void xattrs_decode_acl(member_xattrs* x, std::string_view keyword, std::string_view value) {
  std::optional<std::vector<acl_text_entry>> entries = parse_acl_text(value);
  if (!entries) {
    malformed_record(keyword, value, "bad ACL text");
    return;
  }
  (keyword.ends_with("default") ? x->acl_default : x->acl_access) = acl_text(*entries);
}

void xattrs_decode_fflags(member_xattrs* x, std::string_view keyword, std::string_view value) {
  std::string unknown;
  unsigned bits = parse_fflags(value, &unknown);
  if (!unknown.empty())
    warnopt(WARN_XATTR_RECORD, 0, "%s: unknown file flags %s ignored", record_text(keyword),
            quotearg_n_mem(1, unknown.data(), unknown.size()));
  // Stored even when no known word was found. An empty text differs from no text: apply_fflags
  // takes it as a request for none of the listed flags.
  x->fflags = fflags_text(bits);
}

// To be called once all records of a member are decoded. An attribute that came only in base64
// form joins the main list; where both forms came, the raw one stays, with a warning if the values
// differ.
void xattrs_decode_finish(member_xattrs* x) {
  for (xattr_entry& e : x->base64_xattrs) {
    auto it = std::find_if(x->xattrs.begin(), x->xattrs.end(), [&](const xattr_entry& r) { return r.name == e.name; });
    if (it == x->xattrs.end()) {
      x->xattrs.push_back(std::move(e));
    } else if (it->value != e.value) {
      warnopt(WARN_XATTR_RECORD, 0, "The two records of extended attribute %s disagree; using %s%s",
              quote_n(0, e.name.c_str()), SCHILY_XATTR_PREFIX.data(), quotearg_n(1, e.name.c_str()));
    }
  }
  // The other functions here read only the main list, so the second one is of no more use, and a
  // repeated call finds nothing to do.
  x->base64_xattrs.clear();
}

// Hands each record to out in a fixed order: attributes, access ACL, default ACL, flags. The
// closure is passed on untouched.
void xattrs_encode(const member_xattrs& x, xattrs_record_fn out, void* closure) {
  for (const xattr_entry& e : x.xattrs) {
    // A raw record would be split at the '=' inside the name when read back, so such a name is
    // escaped and its value goes in base64.
    if (e.name.find('=') == std::string::npos)
      out(closure, std::string(SCHILY_XATTR_PREFIX) + e.name, e.value);
    else
      out(closure, std::string(BASE64_XATTR_PREFIX) + url_encode(e.name), base64_encode(e.value));
  }
  if (x.acl_access) out(closure, "SCHILY.acl.access", *x.acl_access);
  if (x.acl_default) out(closure, "SCHILY.acl.default", *x.acl_default);
  if (x.fflags) out(closure, "SCHILY.fflags", *x.fflags);
}

// ---------------------------------------------------------------------------
// Selection.

bool xattrs_wanted_p() { return xattrs_option || acls_option || selinux_option; }

// The SELinux context follows its own option alone, past the include and exclude patterns. Names
// under "system." are refused because ACLs live there and are handled as ACLs. For the rest, a
// name must match an include pattern, if there are any, and an exclude pattern overrides that.
bool xattr_name_selected_p(const char* name) {
  if (strcmp(name, "security.selinux") == 0) return selinux_option;
  if (strncmp(name, "system.", 7) == 0 || !xattrs_option) return false;
  // With no flags given to fnmatch, '*' also matches dots and slashes, so "user.*" covers every
  // name in that namespace.
  auto matches = [name](const std::string& pattern) { return fnmatch(pattern.c_str(), name, 0) == 0; };
  if (!xattrs_include_option.empty() &&
      std::none_of(xattrs_include_option.begin(), xattrs_include_option.end(), matches))
    return false;
  return std::none_of(xattrs_exclude_option.begin(), xattrs_exclude_option.end(), matches);
}

// ---------------------------------------------------------------------------
// Reading from the file system.

namespace {

// These say that the file system or the kind of file lacks the feature, ENOTTY being the usual
// answer to an unknown ioctl. Readers then take it that there is nothing to store and stay quiet.
bool unsupported_errno_p(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOTTY || e == ENOSYS || e == EINVAL; }

// "FILE: Cannot VERB WHAT[ ATTR]: system error" in the warning class.
void xattr_warning(int warning_class, const char* verb, const char* file, const char* what, const char* attr) {
  // Printing the warning may change errno, and apply_warning looks at it afterwards, so it is put
  // back at the end.
  int e = errno;
  warnopt(warning_class, e, "%s: Cannot %s %s%s%s", quotearg_colon(file), verb, what, attr ? " " : "",
          attr ? quote_n(1, attr) : "");
  errno = e;
}

void read_warning(const char* file, const char* what, const char* attr) {
  xattr_warning(WARN_XATTR_READ, "read", file, what, attr);
}

// Reads a list or a value with one call where it fits a first guess (most
// do), else asks for its size and tries again; empty optional after errno
// is set.
template <typename Get> std::optional<std::string> read_sized(Get&& get) {
  std::string buf(1024, '\0');
  // The data can grow between asking for its size and reading it, so the read is repeated, but a
  // bounded number of times.
  for (int tries = 0; tries < 8; tries++) {
    ssize_t n = get(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // ERANGE means the buffer was too small; any other error would not go away with a larger one.
    if (errno != ERANGE) return std::nullopt;
    n = get(nullptr, 0);
    if (n < 0) return std::nullopt;
    // A value of 3000 bytes fails at 1024, is sized, and is read into 3001. The extra byte also
    // keeps the buffer from being empty: a call with size 0 returns the length without reading
    // anything, which would pass for a successful read.
    buf.resize(static_cast<size_t>(n) + 1);
  }
  return std::nullopt;
}

// Where the attribute calls reach a file: the descriptor of the open file,
// or, where none is open, an O_PATH descriptor of the file itself, opened
// from the held descriptor of its directory without following a link.  The
// f* calls refuse an O_PATH descriptor; its /proc/self/fd path stands in
// for it in the calls that take a path, which lead through it to the very
// file held (a symbolic link itself, not what it points to), whatever has
// taken the file's name or its directories' names since.
class attr_file {
 public:
  // Borrows both arguments: the name must outlive the object, and fd is not closed by it. With fd
  // below 0, hold must return HELD before any call that reaches the file.
  attr_file(const char* name, int fd) : name_(name), fd_(fd) {}
  // A copy would close the same descriptors a second time.
  attr_file(const attr_file&) = delete;
  attr_file& operator=(const attr_file&) = delete;
  ~attr_file() {
    if (opened_ >= 0) close(opened_);
    if (held_ >= 0) close(held_);
  }

  enum hold_status { HELD, NOT_REACHED, NO_PROC };
  // Holds the file at the name given, the last component followed only
  // when follow_last, and fills *st.  NOT_REACHED has errno set.  NO_PROC:
  // /proc/self/fd does not lead to the file held, and nothing may be done
  // with it by a path.
  hold_status hold(bool follow_last, struct stat* st) {
    const char* base;
    // Compared with -1 and not just tested for a negative number, because AT_FDCWD is negative too
    // and openat accepts it.
    int dir = walk_parent(name_, &base);
    if (dir == -1) return NOT_REACHED;
    // O_PATH needs no read permission on the file and does not set off what opening a device or a
    // FIFO would. Together with O_NOFOLLOW it yields the link itself.
    held_ = openat(dir, base, O_PATH | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW));
    if (held_ < 0 || fstat(held_, st) != 0) return NOT_REACHED;
    held_mode_ = st->st_mode;
    path_ = proc_path(held_);
    // Device and inode seen through the /proc path must be those of the descriptor. This catches a
    // missing /proc as well as something else lying at that path.
    struct stat through;
    if (stat(path_.c_str(), &through) != 0 || through.st_dev != st->st_dev || through.st_ino != st->st_ino)
      return NO_PROC;
    return HELD;
  }

  const char* name() const { return name_; }
  // The open file's descriptor, or -1 for a file held by path.
  int fd() const { return fd_; }
  // A path that leads to the file for the calls that take no descriptor.
  std::string path() const { return fd_ >= 0 ? proc_path(fd_) : path_; }
  // A descriptor of the open file for the flag ioctls, which an O_PATH one
  // does not take: a held regular file or directory is opened through its
  // /proc path, which is the file held; -1 for the other kinds, or when it
  // cannot be opened.
  int open_fd() {
    if (fd_ >= 0) return fd_;
    // The descriptor is kept for later calls and closed by the destructor. Other kinds are left
    // alone, since opening a device or FIFO can act on it.
    if (opened_ < 0 && (S_ISREG(held_mode_) || S_ISDIR(held_mode_)))
      opened_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return opened_;
  }

  // The path form is the one that follows links: its l... counterpart would look at the link in
  // /proc and not at the file behind it. The same holds for get and set.
  ssize_t list(char* buf, size_t size) const {
    return fd_ >= 0 ? flistxattr(fd_, buf, size) : listxattr(path_.c_str(), buf, size);
  }
  ssize_t get(const char* attr, char* buf, size_t size) const {
    return fd_ >= 0 ? fgetxattr(fd_, attr, buf, size) : getxattr(path_.c_str(), attr, buf, size);
  }
  // Flags of 0 create the attribute or replace it. The length goes along, so a value with NUL
  // bytes is written whole.
  int set(const char* attr, const std::string& value) const {
    return fd_ >= 0 ? fsetxattr(fd_, attr, value.data(), value.size(), 0)
                    : setxattr(path_.c_str(), attr, value.data(), value.size(), 0);
  }

 private:
  static std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

  const char* name_;
  int fd_;
  int held_ = -1;
  mode_t held_mode_ = 0;
  int opened_ = -1;
  std::string path_;
};

// Said of a file that only a path could reach once /proc/self/fd is gone:
// a path from here could be led elsewhere by a swapped directory or link.
void no_proc_warning(int warning_class, const char* verb, const char* file) {
  warnopt(warning_class, 0, "%s: Cannot %s extended attributes or ACLs safely: /proc/self/fd is not available",
          quotearg_colon(file), verb);
}

std::optional<std::string> list_names(const attr_file& f) {
  return read_sized([&](char* b, size_t n) { return f.list(b, n); });
}

std::optional<std::string> get_value(const attr_file& f, const char* attr) {
  return read_sized([&](char* b, size_t n) { return f.get(attr, b, n); });
}

// Adds the selected attributes to x. A failure on one of them is reported and the others are still
// read.
void collect_xattrs(member_xattrs* x, const attr_file& f) {
  std::optional<std::string> names = list_names(f);
  if (!names) {
    if (!unsupported_errno_p(errno)) read_warning(f.name(), "extended attributes", nullptr);
    return;
  }
  // The list is a run of names, each ended by a NUL, such as "user.a", NUL, "user.b", NUL; the
  // step is therefore the length plus one.
  for (const char* attr = names->c_str(); attr < names->c_str() + names->size(); attr += strlen(attr) + 1) {
    if (!*attr || !xattr_name_selected_p(attr)) continue;
    std::optional<std::string> value = get_value(f, attr);
    if (!value) {
      // Removed since it was listed: nothing to store.
      if (errno != ENODATA) read_warning(f.name(), "extended attribute", attr);
      continue;
    }
    put_xattr(&x->xattrs, attr, *value);
  }
}

// The ids of the names in ACL entries, cached as acl_qualifier_name does.
std::optional<uint32_t> acl_qualifier_id(bool user, const std::string& name) {
  // Names that were not found are cached too, so each is looked up once per run. Users and groups
  // have separate maps because one name can be both.
  static std::unordered_map<std::string, std::optional<uint32_t>> users, groups;
  auto& cache = user ? users : groups;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::optional<uint32_t> id;
  if (user) {
    uid_t uid;
    if (uname_to_uid(name.c_str(), &uid)) id = uid;
  } else {
    gid_t gid;
    if (gname_to_gid(name.c_str(), &gid)) id = gid;
  }
  cache.emplace(name, id);
  return id;
}

#ifdef PELK_HAVE_ACL

// Takes over the ACL and frees it on every way out of the scope.
struct acl_holder {
  acl_t acl = nullptr;
  explicit acl_holder(acl_t a) : acl(a) {}
  acl_holder(const acl_holder&) = delete;
  acl_holder& operator=(const acl_holder&) = delete;
  ~acl_holder() {
    if (acl) acl_free(acl);
  }
};

// Names of the ids in ACL entries.  The owner caches keep one entry, which
// the member's own owner takes each time, so these have their own.
std::string acl_qualifier_name(bool user, uint32_t id) {
  static std::unordered_map<uint32_t, std::string> users, groups;
  auto& cache = user ? users : groups;
  auto it = cache.find(id);
  if (it == cache.end()) it = cache.emplace(id, user ? uid_to_uname(id) : gid_to_gname(id)).first;
  return it->second;
}

// The entries of an ACL, with names and ids for the named ones.
std::vector<acl_text_entry> acl_entry_list(acl_t acl) {
  std::vector<acl_text_entry> out;
  acl_entry_t entry;
  // acl_get_entry returns 1 for an entry, 0 at the end and -1 on error; the last two both end the
  // loop.
  for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0) continue;
    acl_text_entry e;
    e.perms = (acl_get_perm(permset, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(permset, ACL_WRITE) == 1 ? 2 : 0) |
              (acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1 : 0);
    switch (tag) {
      case ACL_USER_OBJ: e.tag = 'u'; break;
      case ACL_GROUP_OBJ: e.tag = 'g'; break;
      case ACL_MASK: e.tag = 'm'; break;
      case ACL_OTHER: e.tag = 'o'; break;
      case ACL_USER:
      case ACL_GROUP: {
        void* q = acl_get_qualifier(entry);
        if (!q) continue;
        uint32_t id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
        // acl_get_qualifier hands out allocated memory, so it is freed as soon as the id has been
        // copied.
        acl_free(q);
        e.tag = tag == ACL_USER ? 'u' : 'g';
        e.qualifier = numeric_owner_option ? std::string() : acl_qualifier_name(tag == ACL_USER, id);
        // A name that holds a separator could not be parsed back, so its digits stand in for it,
        // as for an id without a name: a group "a:b" with id 1005 is written
        // "group:1005:r-x:1005".
        if (e.qualifier.empty() || e.qualifier.find_first_of(":,#\n") != std::string::npos)
          e.qualifier = std::to_string(id);
        e.id = id;
        break;
      }
      default: continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The ACL of one type as text; empty optional when there is none beyond
// the mode (or after a warning).
std::optional<std::string> read_acl(const attr_file& f, acl_type_t type) {
  // acl_get_fd knows only the access ACL, so the default one is read by path even when the file is
  // open.
  acl_t acl = type == ACL_TYPE_ACCESS && f.fd() >= 0 ? acl_get_fd(f.fd()) : acl_get_file(f.path().c_str(), type);
  if (!acl) {
    if (!unsupported_errno_p(errno) && errno != ENODATA)
      read_warning(f.name(), type == ACL_TYPE_ACCESS ? "access ACL" : "default ACL", nullptr);
    return std::nullopt;
  }
  acl_holder held(acl);
  // acl_equiv_mode gives 0 when the mode bits say all that the ACL does, and then there is nothing
  // to add to the archive. A default ACL counts as absent when it has no entries.
  if (type == ACL_TYPE_ACCESS ? acl_equiv_mode(acl, nullptr) == 0 : acl_entries(acl) <= 0) return std::nullopt;
  return acl_text(acl_entry_list(acl));
}

#endif

#ifndef PELK_HAVE_ACL
// Said once: without the library nothing of --acls can be done.
void acls_unsupported(const char* name) {
  static bool warned = false;
  if (!warned) paxwarn(0, "%s: ACLs ignored: this build has no ACL support", quotearg_colon(name));
  warned = true;
}
#endif

// Default ACLs exist on directories only, so other files are not asked for one.
void collect_acls(member_xattrs* x, const attr_file& f, mode_t mode) {
#ifdef PELK_HAVE_ACL
  x->acl_access = read_acl(f, ACL_TYPE_ACCESS);
  if (S_ISDIR(mode)) x->acl_default = read_acl(f, ACL_TYPE_DEFAULT);
#else
  (void)x, (void)mode;
  acls_unsupported(f.name());
#endif
}

// Needs an ordinary descriptor, such as attr_file::open_fd gives. With none of the listed flags
// set, x->fflags stays without a value and xattrs_encode writes no record.
void collect_fflags(member_xattrs* x, int fd, const char* name) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    if (!unsupported_errno_p(errno)) read_warning(name, "file flags", nullptr);
    return;
  }
  unsigned stored = static_cast<unsigned>(flags) & fflags_mask;
  if (stored) x->fflags = fflags_text(stored);
}

}  // namespace

// Fills st->xattrs, to be called after st->st has been filled, since the mode and identity there
// steer it. With no descriptor the file is reached by name and must prove to be the one examined;
// an open descriptor is used as it is.
void xattrs_collect(pelk_stat_info* st, int fd, const char* name) {
  if (!xattrs_wanted_p()) return;
  if (!writing_format().extended_header) {
    static bool warned = false;
    if (!warned)
      paxwarn(0, "The %s format cannot store extended attributes, ACLs or SELinux contexts; they are not archived",
              archive_format_string(writing_format().format));
    warned = true;
    return;
  }
  const mode_t mode = st->st.st_mode;
  attr_file f(name, fd);
  if (fd < 0) {
    // Followed as the file was examined: -h examined what a link leads to.
    struct stat held;
    switch (f.hold(dereference_option && !S_ISLNK(mode), &held)) {
      case attr_file::HELD: break;
      case attr_file::NOT_REACHED: read_warning(name, "extended attributes", nullptr); return;
      case attr_file::NO_PROC: no_proc_warning(WARN_XATTR_READ, "read", name); return;
    }
    if (held.st_dev != st->st.st_dev || held.st_ino != st->st.st_ino) {
      // Another file has taken the name since it was examined: none of
      // its attributes belong to the member.
      warnopt(WARN_FILE_CHANGED, 0, "%s: file changed as we read it", quotearg_colon(name));
      set_exit_status(1);
      return;
    }
  }
  if (xattrs_option || selinux_option) collect_xattrs(&st->xattrs, f);
  // Symbolic links have no ACLs and no flags, devices and FIFOs no flags.
  if (S_ISLNK(mode)) return;
  // By now links are gone. open_fd gives -1 for devices and FIFOs, which is what keeps them out of
  // the flag step below.
  if (acls_option) collect_acls(&st->xattrs, f, mode);
  if (xattrs_option && f.open_fd() >= 0) collect_fflags(&st->xattrs, f.open_fd(), name);
}

// ---------------------------------------------------------------------------
// Applying.

namespace {

// A failure to apply: a lack of privilege is a skip, anything else a
// failure of what the options asked for.
void apply_warning(const char* file, const char* what, const char* attr) {
  // Relies on xattr_warning putting errno back, as it is tested right after. Only EPERM counts as
  // missing privilege; EACCES, for one, sets the exit status.
  xattr_warning(WARN_XATTR_WRITE, "set", file, what, attr);
  if (errno != EPERM) set_exit_status(1);
}

// Linux drops a file's capabilities when its owner changes, so this attribute waits for the phase
// after the one that handles all the others.
constexpr const char* capability_name = "security.capability";

// Splits the attributes so that each belongs to just one phase, and repeats the name selection,
// since the archive may hold more than the options now ask for.
bool applied_xattr_p(const xattr_entry& e, bool capability) {
  return (e.name == capability_name) == capability && xattr_name_selected_p(e.name.c_str());
}

void apply_xattrs(const attr_file& f, const member_xattrs& x, bool capability) {
  for (const xattr_entry& e : x.xattrs) {
    if (!applied_xattr_p(e, capability)) continue;
    if (f.set(e.name.c_str(), e.value) != 0) apply_warning(f.name(), "extended attribute", e.name.c_str());
  }
}

#ifdef PELK_HAVE_ACL

// Builds an ACL from its text, resolving named entries by name unless
// --numeric-owner, or where the name is unknown here, by the stored id.
std::optional<acl_t> make_acl(const std::string& text, const char* file) {
  std::optional<std::vector<acl_text_entry>> entries = parse_acl_text(text);
  if (!entries) return std::nullopt;
  acl_t acl = acl_init(static_cast<int>(entries->size()));
  if (!acl) xalloc_die();
  for (const acl_text_entry& e : *entries) {
    acl_entry_t entry;
    // Creating an entry may move the ACL in memory, which is why the call takes the address of acl
    // and may change it.
    if (acl_create_entry(&acl, &entry) != 0) xalloc_die();
    bool named = !e.qualifier.empty();
    acl_tag_t tag = e.tag == 'u' ? (named ? ACL_USER : ACL_USER_OBJ)
                  : e.tag == 'g' ? (named ? ACL_GROUP : ACL_GROUP_OBJ)
                  : e.tag == 'm' ? ACL_MASK : ACL_OTHER;
    acl_set_tag_type(entry, tag);
    if (named) {
      // Three sources are tried in turn: the name on this system, the stored id, and the qualifier
      // read as a number. For "user:www:r--:33" that gives 80 if www is 80 here, and 33 if www is
      // unknown or --numeric-owner is given.
      uint32_t id = 0;
      bool found = false;
      if (!numeric_owner_option) {
        std::optional<uint32_t> known = acl_qualifier_id(e.tag == 'u', e.qualifier);
        if ((found = known.has_value())) id = *known;
      }
      if (!found && e.id) {
        id = *e.id;
        found = true;
      }
      if (!found) {
        if (std::optional<uint32_t> n = decimal_id(e.qualifier)) {
          id = *n;
          found = true;
        }
      }
      // The whole ACL is given up, not just this entry: without it the others would grant
      // something different from what was archived.
      if (!found) {
        warnopt(WARN_XATTR_WRITE, 0, "%s: Cannot set ACL: unknown %s %s", quotearg_colon(file),
                e.tag == 'u' ? "user" : "group", quote_n(1, e.qualifier.c_str()));
        set_exit_status(1);
        acl_free(acl);
        return std::nullopt;
      }
      // The library copies the id, so a local variable will do. User and group ids are both 32
      // bits wide here.
      acl_set_qualifier(entry, &id);
    }
    acl_permset_t permset;
    acl_get_permset(entry, &permset);
    acl_clear_perms(permset);
    if (e.perms & 4) acl_add_perm(permset, ACL_READ);
    if (e.perms & 2) acl_add_perm(permset, ACL_WRITE);
    if (e.perms & 1) acl_add_perm(permset, ACL_EXECUTE);
    acl_set_permset(entry, permset);
  }
  // Catches what the parser lets through, such as a named entry without a mask, or two entries for
  // one user.
  if (acl_valid(acl) != 0) {
    warnopt(WARN_XATTR_WRITE, 0, "%s: Cannot set ACL %s: it is not a valid ACL", quotearg_colon(file),
            quote_n(1, text.c_str()));
    set_exit_status(1);
    acl_free(acl);
    return std::nullopt;
  }
  return acl;
}

// make_acl has already warned when it returns nothing. The default ACL is set by path even for an
// open file, because acl_set_fd handles the access ACL only.
void apply_acl(const attr_file& f, const std::string& text, acl_type_t type) {
  std::optional<acl_t> acl = make_acl(text, f.name());
  if (!acl) return;
  acl_holder held(*acl);
  int r = type == ACL_TYPE_ACCESS && f.fd() >= 0 ? acl_set_fd(f.fd(), *acl)
                                                 : acl_set_file(f.path().c_str(), type, *acl);
  if (r != 0) apply_warning(f.name(), type == ACL_TYPE_ACCESS ? "access ACL" : "default ACL", nullptr);
}

#endif

void apply_acls(const attr_file& f, const member_xattrs& x, char typeflag) {
#ifdef PELK_HAVE_ACL
  if (x.acl_access) apply_acl(f, *x.acl_access, ACL_TYPE_ACCESS);
  if (x.acl_default && (typeflag == DIRTYPE || typeflag == KUVTYPE_DUMPDIR))
    apply_acl(f, *x.acl_default, ACL_TYPE_DEFAULT);
#else
  (void)typeflag;
  // The warning comes once per run, but the exit status is set for each member whose ACLs are
  // dropped.
  if (x.acl_access || x.acl_default) {
    acls_unsupported(f.name());
    set_exit_status(1);
  }
#endif
}

// x.fflags must have a value, which xattrs_apply checks. Null is passed for the unknown words
// because xattrs_decode_fflags has already warned of them.
void apply_fflags(int fd, const char* name, const member_xattrs& x) {
  unsigned wanted = parse_fflags(*x.fflags, nullptr);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    // A file system without flags is no failure when none were asked for.
    if (wanted) apply_warning(name, "file flags", x.fflags->c_str());
    return;
  }
  // Replaces the listed flags and keeps the rest: a file with the extent and nodump flags that
  // should have noatime ends up with extent and noatime.
  int want = static_cast<int>((static_cast<unsigned>(flags) & ~fflags_mask) | wanted);
  if (want != flags && ioctl(fd, FS_IOC_SETFLAGS, &want) != 0) apply_warning(name, "file flags", x.fflags->c_str());
}

}  // namespace

// Called once per phase. The first sets the ACLs and all selected attributes but the capability;
// the second sets the capability and then the flags. SELinux contexts belong to the first, so the
// second looks at xattrs_option alone.
void xattrs_apply(int fd, const char* name, const member_xattrs& x, char typeflag, xattrs_phase phase) {
  if (x.empty()) return;
  const bool before = phase == XATTRS_BEFORE_STAT;
  const bool xattrs = before ? xattrs_option || selinux_option : xattrs_option;
  const bool acls = before && acls_option && typeflag != SYMTYPE && (x.acl_access || x.acl_default);
  // Flags need an open descriptor, so a member applied by name alone gets none.
  const bool flags = !before && xattrs_option && x.fflags && fd >= 0;
  const bool some_xattr = xattrs && std::any_of(x.xattrs.begin(), x.xattrs.end(),
                                                [&](const xattr_entry& e) { return applied_xattr_p(e, !before); });
  // Nothing to do is no reason to reach the file.
  if (!some_xattr && !acls && !flags) return;
  attr_file f(name, fd);
  if (fd < 0) {
    struct stat held;
    // Links are not followed here, so what is changed is the object at the name itself, even if
    // that is a link.
    switch (f.hold(false, &held)) {
      case attr_file::HELD: break;
      case attr_file::NOT_REACHED: apply_warning(name, "extended attributes", nullptr); return;
      case attr_file::NO_PROC:
        no_proc_warning(WARN_XATTR_WRITE, "set", name);
        set_exit_status(1);
        return;
    }
  }
  if (some_xattr) apply_xattrs(f, x, !before);
  if (acls) apply_acls(f, x, typeflag);
  // Flags come last, because a file made immutable or append-only refuses changes to its
  // attributes.
  if (flags) apply_fflags(fd, name, x);
}

// ---------------------------------------------------------------------------
// Comparing.

namespace {

// The entries with their ids resolved, sorted, for comparison.
std::optional<std::vector<acl_text_entry>> comparable_acl(const std::optional<std::string>& text) {
  // No ACL becomes an empty list, so two files without one compare equal; an empty optional is
  // left for text that does not parse.
  if (!text) return std::vector<acl_text_entry>{};
  std::optional<std::vector<acl_text_entry>> entries = parse_acl_text(*text);
  if (!entries) return std::nullopt;
  for (acl_text_entry& e : *entries) {
    if (e.qualifier.empty()) continue;
    // Prefers the stored id, then the name, then digits, and drops the name, so "user:www:r--:33"
    // and "user:33:r--:33" compare equal.
    if (!e.id) e.id = acl_qualifier_id(e.tag == 'u', e.qualifier);
    if (!e.id) e.id = decimal_id(e.qualifier);
    e.qualifier.clear();
  }
  std::sort(entries->begin(), entries->end(), [](const acl_text_entry& a, const acl_text_entry& b) {
    // An entry without an id sorts before those with one, so the owner's entry leads its tag
    // whatever the order in the text.
    return std::tie(a.tag, a.id) < std::tie(b.tag, b.id);
  });
  return entries;
}

// The parameter is a copy on purpose: the caller's list keeps its order, in which it may be stored
// or printed.
std::vector<xattr_entry> sorted(std::vector<xattr_entry> v) {
  std::sort(v.begin(), v.end(), [](const xattr_entry& a, const xattr_entry& b) { return a.name < b.name; });
  return v;
}

bool same_xattrs(const std::vector<xattr_entry>& a, const std::vector<xattr_entry>& b) {
  std::vector<xattr_entry> sa = sorted(a), sb = sorted(b);
  if (sa.size() != sb.size()) return false;
  for (size_t i = 0; i < sa.size(); i++)
    if (sa[i].name != sb[i].name || sa[i].value != sb[i].value) return false;
  return true;
}

}  // namespace

// Reads the file as xattrs_collect does and calls report up to three times, once each for
// attributes, ACLs and flags. A file that cannot be reached is passed over without a word here.
void xattrs_diff(const pelk_stat_info* st, int fd, void (*report)(const pelk_stat_info* st, const char* what)) {
  if (!xattrs_wanted_p()) return;
  const char* name = st->name.c_str();
  attr_file f(name, fd);
  struct stat disk_st;
  if (fd >= 0) {
    if (fstat(fd, &disk_st) != 0) return;
  } else {
    switch (f.hold(false, &disk_st)) {
      case attr_file::HELD: break;
      case attr_file::NOT_REACHED: return;
      case attr_file::NO_PROC: no_proc_warning(WARN_XATTR_READ, "compare", name); return;
    }
  }
  member_xattrs disk;
  if (xattrs_option || selinux_option) collect_xattrs(&disk, f);
  // Remembers whether the flags could be looked at; if not, they are left out of the comparison
  // instead of counting as unset.
  const bool had_flags = xattrs_option && !S_ISLNK(disk_st.st_mode) && f.open_fd() >= 0;
  if (!S_ISLNK(disk_st.st_mode) && acls_option) collect_acls(&disk, f, disk_st.st_mode);
  if (had_flags) collect_fflags(&disk, f.open_fd(), name);

  // collect_xattrs leaves out names that are not selected, so the archived side is filtered the
  // same way; otherwise an excluded attribute would show as a difference.
  std::vector<xattr_entry> archived;
  for (const xattr_entry& e : st->xattrs.xattrs)
    if (xattr_name_selected_p(e.name.c_str())) archived.push_back(e);
  if ((xattrs_option || selinux_option) && !same_xattrs(archived, disk.xattrs))
    report(st, "Extended attributes differ");
  if (acls_option && !S_ISLNK(disk_st.st_mode) &&
      (comparable_acl(st->xattrs.acl_access) != comparable_acl(disk.acl_access) ||
       (S_ISDIR(disk_st.st_mode) && comparable_acl(st->xattrs.acl_default) != comparable_acl(disk.acl_default))))
    report(st, "ACLs differ");
  // Compares bits and not text, so word order and aliases do not matter, and a member without a
  // flags record equals a file with none of the listed flags set.
  if (xattrs_option && had_flags &&
      parse_fflags(st->xattrs.fflags.value_or(""), nullptr) != parse_fflags(disk.fflags.value_or(""), nullptr))
    report(st, "File flags differ");
}

// ---------------------------------------------------------------------------
// Listing.

char xattrs_mode_mark(const member_xattrs& x) {
  // An ACL takes precedence: a member with both an ACL and attributes is marked '+'. The 0 means
  // there is no mark to show.
  if (x.acl_access || x.acl_default) return '+';
  if (!x.xattrs.empty() || (x.fflags && !x.fflags->empty())) return '*';
  return 0;
}

// Shows the size of each attribute's value in bytes and not the value, which may be binary.
void xattrs_print_names(const member_xattrs& x, FILE* out) {
  for (const xattr_entry& e : x.xattrs)
    fprintf(out, "  x: %zu %s\n", e.value.size(), quotearg_n_mem(0, e.name.data(), e.name.size()));
  if (x.acl_access) fprintf(out, "  a: access %s\n", quotearg(x.acl_access->c_str()));
  if (x.acl_default) fprintf(out, "  a: default %s\n", quotearg(x.acl_default->c_str()));
  // Printed without quoting, unlike the lines above: the decoder and the collector both build this
  // text with fflags_text, from names in the table.
  if (x.fflags && !x.fflags->empty()) fprintf(out, "  f: %s\n", x.fflags->c_str());
}
