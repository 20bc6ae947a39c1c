// The header writer: numeric and text fields, names and link targets, the
// member headers with their long-name records and extended headers, and the
// end of the archive.
#include "header_writer.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "buffer.h"
#include "common.h"
#include "format.h"
#include "header_block.h"
#include "kuv/modechange.h"
#include "kuv/quotearg.h"
#include "member.h"
#include "member_data.h"
#include "owner.h"
#include "paxerror.h"
#include "xheader.h"

// Largest value that fits an octal field: 7777777 for 8 bytes,
// 77777777777 for 12.
constexpr uintmax_t MAX_OCTAL_VAL_8 = 07777777;
constexpr uintmax_t MAX_OCTAL_VAL_12 = 077777777777;

template <typename T> static bool negative_p(T v) {
  if constexpr (std::is_signed_v<T>)
    return v < 0;
  else
    return false;
}

// No byte of the text is 0x80 or above.
static bool ascii_text_p(const std::string& s) {
  // The cast matters where char is signed: byte 0xC3 would otherwise compare as a negative number
  // and pass for ASCII.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The next free block of the record buffer, zero-filled.
static union block* fresh_block() {
  // Taking a block does not commit it. Until set_next_block_after is called, another call returns
  // the same block and clears it again, and write_extended depends on that.
  union block* b = find_next_block();
  // Writing always has a record to hand out; only a reading buffer runs dry.
  if (!b) paxfatal(0, "Unexpected EOF in archive");
  // Fields that are never set and the tail of a partly filled data block must be NUL, and the
  // checksum counts every byte of a header.
  memset(b->buffer, 0, BLOCKSIZE);
  return b;
}

static void write_kuv_long_link(pelk_stat_info* st, const char* name, char type);
static union block* start_private_header(const char* name, size_t size, time_t t);
static union block* finish_header(pelk_stat_info* st, union block* header, off_t block_ordinal);
static union block* write_extended(pelk_stat_info* st, union block* old_header);
static void xheader_write(char type, const char* name, time_t t, xheader* xhdr);

// ---------------------------------------------------------------------------
// Numeric fields.

static uintmax_t max_octal(size_t digits) {
  // Each octal digit carries three bits, so 7 digits reach 2^21 - 1 = 2097151 and 11 digits reach
  // 2^33 - 1. From 22 digits on the shift count would be 64 or more, which is undefined, hence the
  // cap.
  return digits * 3 >= 64 ? UINTMAX_MAX : (uintmax_t(1) << (digits * 3)) - 1;
}

// 2^bits in decimal, less one when minus_one; bits may exceed 64.
static std::string pow2_text(size_t bits, bool minus_one) {
  // The number is doubled digit by digit, because a 12-byte field needs 2^88, which no built-in
  // integer here holds. For bits = 4 the digits run 1, 2, 4, 8, then "61", which is reversed to
  // "16" on return.
  std::string digits = "1";  // least significant digit first
  for (size_t i = 0; i < bits; i++) {
    int carry = 0;
    for (char& d : digits) {
      int v = (d - '0') * 2 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry) digits.push_back(static_cast<char>('0' + carry));
  }
  if (minus_one) {
    // A power of two never ends in 0, so no borrow.
    digits[0]--;
  }
  return std::string(digits.rbegin(), digits.rend());
}

// The magnitude is unsigned so that even the most negative 64-bit number can be shown without
// signed overflow.
static std::string signed_text(bool negative, uintmax_t magnitude) {
  return (negative ? "-" : "") + std::to_string(magnitude);
}

// Whether a value fits base-256 in size bytes (one for the sign marker).
static bool base256_fits(bool negative, uintmax_t value, size_t size) {
  // An 8-byte field leaves 56 bits after the marker byte. A 12-byte field leaves 88, more than
  // uintmax_t has, so every value fits and the shift below is avoided.
  size_t bits = 8 * (size - 1);
  if (bits >= 64) return true;
  uintmax_t limit = uintmax_t(1) << bits;
  // Two's complement reaches one further below zero: in 8 bytes -2^56 fits, but +2^56 does not.
  return negative ? -value <= limit : value < limit;
}

void to_octal(uintmax_t value, char* where, size_t digits) {
  // Digits are filled from the right, so 0644 in 7 digits becomes "0000644". High digits that find
  // no room are dropped silently, which is why to_chars checks the range first.
  for (size_t i = digits; i-- > 0;) {
    where[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

void to_base256(bool negative, uintmax_t value, char* where, size_t size) {
  // A right shift of an unsigned value brings in zeros. For a negative number these ones are put
  // back into the top byte at each step, so the bytes beyond the eighth in a 12-byte field come
  // out as 0xFF and keep the sign.
  const uintmax_t sign_bits = negative ? ~(UINTMAX_MAX >> 8) : 0;
  for (size_t i = size; i-- > 0;) {
    where[i] = static_cast<char>(value & 0xFF);
    value = sign_bits | (value >> 8);
  }
}

bool to_chars(bool negative, uintmax_t value, substitute_fn substitute, char* where, size_t size,
              const char* type) {
  if (!negative && value <= max_octal(size - 1)) {
    to_octal(value, where, size - 1);
    where[size - 1] = '\0';
    return true;
  }
  bool kuv = writing_format().base256;
  if (kuv && base256_fits(negative, value, size)) {
    where[0] = static_cast<char>(negative ? 0xFF : 0x80);
    to_base256(negative, value, where + 1, size - 1);
    return true;
  }
  return to_chars_subst(negative, kuv, value, kuv ? substitute : nullptr, where, size, type);
}

bool to_chars_subst(bool negative, bool kuv_format, uintmax_t value, substitute_fn substitute, char* where,
                    size_t size, const char* type) {
  size_t bits = 8 * (size - 1);
  std::string minval = kuv_format ? "-" + pow2_text(bits, false) : "0";
  std::string maxval = kuv_format ? pow2_text(bits, true) : std::to_string(max_octal(size - 1));
  std::string shown = signed_text(negative, negative ? -value : value);

  if (substitute) {
    bool negsub = false;
    uintmax_t sub = substitute(&negsub);
    if (bits < 64) sub &= (uintmax_t(1) << bits) - 1;
    // Old archives keep ids unsigned.
    if (!writing_format().signed_substitutes) negsub = false;
    paxwarn(0, "value %s out of %s range %s..%s; substituting %s", shown.c_str(), type, minval.c_str(),
            maxval.c_str(), signed_text(negsub, sub).c_str());
    return to_chars(negsub, negsub ? -sub : sub, nullptr, where, size, type);
  }
  paxerror(0, "value %s out of %s range %s..%s", shown.c_str(), type, minval.c_str(), maxval.c_str());
  return false;
}

template <typename T>
static bool typed_to_chars(T v, substitute_fn substitute, char* where, size_t size, const char* type) {
  // Converting a negative T to uintmax_t extends its sign, which yields the two's complement
  // to_chars wants. The sign has to be passed separately, since -1 and UINTMAX_MAX look the same
  // after the cast.
  return to_chars(negative_p(v), static_cast<uintmax_t>(v), substitute, where, size, type);
}

bool off_to_chars(off_t v, char* where, size_t size) { return typed_to_chars(v, nullptr, where, size, "off_t"); }
bool time_to_chars(time_t v, char* where, size_t size) {
  return typed_to_chars(v, nullptr, where, size, "time_t");
}
bool uid_to_chars(uid_t v, char* where, size_t size) {
  return typed_to_chars(v, uid_substitute, where, size, "uid_t");
}
bool gid_to_chars(gid_t v, char* where, size_t size) {
  return typed_to_chars(v, gid_substitute, where, size, "gid_t");
}
bool major_to_chars(unsigned v, char* where, size_t size) {
  return typed_to_chars(v, nullptr, where, size, "major_t");
}
bool minor_to_chars(unsigned v, char* where, size_t size) {
  return typed_to_chars(v, nullptr, where, size, "minor_t");
}
bool size_to_chars(size_t v, char* where, size_t size) {
  return typed_to_chars(v, nullptr, where, size, "size_t");
}
bool uintmax_to_chars(uintmax_t v, char* where, size_t size) {
  return typed_to_chars(v, nullptr, where, size, "uintmax_t");
}

bool mode_to_chars(mode_t v, char* where, size_t size) {
  // The header's bit values are fixed; the platform's need not be.
  uintmax_t u = ((v & S_ISUID) ? TSUID : 0) | ((v & S_ISGID) ? TSGID : 0) | ((v & S_ISVTX) ? TSVTX : 0) |
                ((v & S_IRUSR) ? TUREAD : 0) | ((v & S_IWUSR) ? TUWRITE : 0) | ((v & S_IXUSR) ? TUEXEC : 0) |
                ((v & S_IRGRP) ? TGREAD : 0) | ((v & S_IWGRP) ? TGWRITE : 0) | ((v & S_IXGRP) ? TGEXEC : 0) |
                ((v & S_IROTH) ? TOREAD : 0) | ((v & S_IWOTH) ? TOWRITE : 0) | ((v & S_IXOTH) ? TOEXEC : 0);
  if (writing_format().mode_file_type) u |= v & S_IFMT;
  return to_chars(false, u, nullptr, where, size, "mode_t");
}

// ---------------------------------------------------------------------------
// Text fields.

void pelk_copy_str(char* dst, const char* src, size_t size) {
  // At most size bytes of src are looked at, so it needs no NUL when it is at least that long. The
  // rest of the field is cleared, which also wipes a longer text written there earlier.
  size_t n = strnlen(src, size);
  memcpy(dst, src, n);
  if (n < size) memset(dst + n, 0, size - n);
}

void pelk_name_copy_str(char* dst, const char* src, size_t size) {
  pelk_copy_str(dst, src, size);
  if (writing_format().name_field_nul) dst[size - 1] = '\0';
}

void string_to_chars(const char* src, char* dst, size_t size) {
  pelk_copy_str(dst, src, size);
  // The last byte is overwritten even when the text fills the field, so a 32-byte field keeps at
  // most 31 bytes of text.
  dst[size - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Names and link targets.

// The longest name or link target the 100-byte fields hold as one text.
static size_t name_field_limit() { return writing_format().name_field_limit; }

// Each of the name writers returns the fresh header block holding st->name,
// or null after a refusal.
static union block* write_short_name(pelk_stat_info* st) {
  union block* header = fresh_block();
  pelk_name_copy_str(header->header.name, st->name.c_str(), sizeof header->header.name);
  return header;
}

size_t split_long_name(const char* name, size_t length) {
  // The prefix may take 155 bytes, so its slash can be at index 155 at the latest, and only the
  // first 156 bytes are searched.
  size_t limit = length > 156 ? 156 : length;
  // Splitting at a trailing slash would leave an empty name part. In a name longer than 156 bytes
  // that slash lies outside the searched range anyway.
  if (length <= 156 && length > 0 && name[length - 1] == '/') limit--;
  // The search stops before index 0, because a split there would give an empty prefix and 0
  // already means "no split". Taking the rightmost slash leaves the shortest name part, so if that
  // one is too long no other split would help.
  for (size_t i = limit; i-- > 1;)
    if (name[i] == '/') return i;
  return 0;
}

// The name split over prefix and name fields.
static union block* write_ustar_long_name(const char* name) {
  size_t length = strlen(name);
  if (length > 256) {
    paxerror(0, "%s: file name is too long (max %d); not dumped", quotearg_colon(name), 256);
    return nullptr;
  }
  size_t i = split_long_name(name, length);
  size_t rest = i == 0 ? 0 : length - i - 1;
  if (i == 0 || rest == 0 || rest > 100) {
    paxerror(0, "%s: file name is too long (cannot be split); not dumped", quotearg_colon(name));
    return nullptr;
  }
  union block* header = fresh_block();
  // Neither part is NUL-terminated when it fills its field.
  memcpy(header->header.prefix, name, i);
  memcpy(header->header.name, name + i + 1, rest);
  return header;
}

static union block* write_long_name(pelk_stat_info* st) {
  const format_row& format = writing_format();
  switch (format.long_name) {
    case long_name_store::refuse:
      paxerror(0, "%s: file name is too long (max %zu); not dumped", quotearg_colon(st->name.c_str()),
               format.long_name_max);
      return nullptr;
    case long_name_store::prefix_split: return write_ustar_long_name(st->name.c_str());
    case long_name_store::extended_record: xheader_store("path", st, nullptr); break;
    case long_name_store::long_name_record: write_kuv_long_link(st, st->name.c_str(), KUVTYPE_LONGNAME); break;
  }
  return write_short_name(st);
}

static union block* write_header_name(pelk_stat_info* st) {
  if (writing_format().extended_header && !ascii_text_p(st->name)) {
    xheader_store("path", st, nullptr);
    return write_short_name(st);
  }
  if (st->name.size() > name_field_limit()) return write_long_name(st);
  return write_short_name(st);
}

// Stores a link target longer than the linkname field ahead of the member;
// false when the format cannot hold it.
static bool write_long_link(pelk_stat_info* st) {
  switch (writing_format().long_link) {
    case long_link_store::extended_record: xheader_store("linkpath", st, nullptr); return true;
    case long_link_store::refuse:
      paxerror(0, "%s: link name is too long; not dumped", quotearg_colon(st->link_target.c_str()));
      return false;
    case long_link_store::long_name_record:
      write_kuv_long_link(st, st->link_target.c_str(), KUVTYPE_LONGLINK);
      return true;
  }
  return false;
}

// A long-name record of typeflag type ('L' for a name, 'K' for a link
// target) holding name and its NUL.
static void write_kuv_long_link(pelk_stat_info* st, const char* name, char type) {
  size_t size = strlen(name) + 1;
  union block* header = start_private_header("././@LongLink", size, time(nullptr));
  posix_header& h = header->header;
  pelk_copy_str(h.mtime, "00000000000", sizeof h.mtime);
  pelk_copy_str(h.mode, "0000000", sizeof h.mode);
  pelk_copy_str(h.uid, "0000000", sizeof h.uid);
  pelk_copy_str(h.gid, "0000000", sizeof h.gid);
  memset(h.devmajor, 0, sizeof h.devmajor);
  memset(h.devminor, 0, sizeof h.devminor);
  string_to_chars(uid_to_uname(0).c_str(), h.uname, sizeof h.uname);
  string_to_chars(gid_to_gname(0).c_str(), h.gname, sizeof h.gname);
  pelk_copy_str(h.magic, OLDKUV_MAGIC, sizeof h.magic);
  pelk_copy_str(h.version, OLDKUV_MAGIC + sizeof h.magic, sizeof h.version);
  h.typeflag = type;
  finish_header(st, header, -1);

  // The text and its NUL, block by block; fresh blocks are zero already.
  while (size > 0) {
    union block* b = fresh_block();
    size_t n = std::min<size_t>(size, BLOCKSIZE);
    memcpy(b->buffer, name, n);
    set_next_block_after(b);
    name += n;
    size -= n;
  }
}

// ---------------------------------------------------------------------------
// Headers.

// A fresh header block for a record the archiver makes itself (long names,
// extended headers); the caller sets the typeflag and finishes it.
static union block* start_private_header(const char* name, size_t size, time_t t) {
  union block* header = fresh_block();
  posix_header& h = header->header;
  pelk_name_copy_str(h.name, name, sizeof h.name);
  off_to_chars(static_cast<off_t>(size), h.size, sizeof h.size);
  time_to_chars(t, h.mtime, sizeof h.mtime);
  mode_to_chars(S_IFREG | 0644, h.mode, sizeof h.mode);
  // An id the field cannot hold has been reported; the header is written
  // all the same with the field left empty.
  uid_to_chars(getuid(), h.uid, sizeof h.uid);
  gid_to_chars(getgid(), h.gid, sizeof h.gid);
  major_to_chars(0, h.devmajor, sizeof h.devmajor);
  minor_to_chars(0, h.devminor, sizeof h.devminor);
  pelk_copy_str(h.magic, TMAGIC, sizeof h.magic);
  pelk_copy_str(h.version, TVERSION, sizeof h.version);
  return header;
}

// The time a member is stored with: its own, or the --mtime date (with
// --clamp-mtime only when the member is newer than that date).
static struct timespec member_mtime(const pelk_stat_info* st) {
  if (!set_mtime_option) return st->mtime;
  if (clamp_mtime_option && timespec_cmp(st->mtime, mtime_option) <= 0) return st->mtime;
  return mtime_option;
}

// Takes the next free block, zero-filled, and fills every field except the
// typeflag-specific ones (linkname, device numbers for other than devices)
// and the checksum; long-name records the format needs are written first.
static union block* start_header(pelk_stat_info* st) {
  union block* header = write_header_name(st);
  if (!header) return nullptr;
  posix_header& h = header->header;
  const format_row& format = writing_format();
  const bool posix = format.extended_header;

  if (owner_option != static_cast<uid_t>(-1)) st->st.st_uid = owner_option;
  if (group_option != static_cast<gid_t>(-1)) st->st.st_gid = group_option;
  if (mode_option) {
    mode_t mode = st->st.st_mode;
    st->st.st_mode = (mode & S_IFMT) | mode_adjust(mode, S_ISDIR(mode), initial_umask, *mode_option, nullptr);
  }

  mode_t mode = st->st.st_mode;
  if (format.member_mode_permissions_only) mode &= 07777;
  mode_to_chars(mode, h.mode, sizeof h.mode);

  uid_t uid = st->st.st_uid;
  if (posix && (negative_p(uid) || static_cast<uintmax_t>(uid) > MAX_OCTAL_VAL_8)) {
    xheader_store("uid", st, nullptr);
    uid = 0;
  }
  if (!uid_to_chars(uid, h.uid, sizeof h.uid)) return nullptr;

  gid_t gid = st->st.st_gid;
  if (posix && (negative_p(gid) || static_cast<uintmax_t>(gid) > MAX_OCTAL_VAL_8)) {
    xheader_store("gid", st, nullptr);
    gid = 0;
  }
  if (!gid_to_chars(gid, h.gid, sizeof h.gid)) return nullptr;

  off_t size = st->st.st_size;
  if (posix && size > static_cast<off_t>(MAX_OCTAL_VAL_12)) {
    xheader_store("size", st, nullptr);
    size = 0;
  }
  if (!off_to_chars(size, h.size, sizeof h.size)) return nullptr;

  struct timespec mtime = member_mtime(st);
  time_t seconds = mtime.tv_sec;
  if (posix) {
    bool out_of_field = seconds < 0 || static_cast<uintmax_t>(seconds) > MAX_OCTAL_VAL_12;
    if (out_of_field || mtime.tv_nsec != 0) xheader_store("mtime", st, &mtime);
    if (out_of_field) seconds = 0;
  }
  if (!time_to_chars(seconds, h.mtime, sizeof h.mtime)) return nullptr;

  if (S_ISCHR(st->st.st_mode) || S_ISBLK(st->st.st_mode)) {
    unsigned devmajor = major(st->st.st_rdev);
    unsigned devminor = minor(st->st.st_rdev);
    if (posix && devmajor > MAX_OCTAL_VAL_8) {
      xheader_store("devmajor", st, nullptr);
      devmajor = 0;
    }
    if (posix && devminor > MAX_OCTAL_VAL_8) {
      xheader_store("devminor", st, nullptr);
      devminor = 0;
    }
    if (!major_to_chars(devmajor, h.devmajor, sizeof h.devmajor) ||
        !minor_to_chars(devminor, h.devminor, sizeof h.devminor))
      return nullptr;
  } else if (format.zero_device_fields) {
    // The v7 layout ends at linkname; everything after it stays zero.
    major_to_chars(0, h.devmajor, sizeof h.devmajor);
    minor_to_chars(0, h.devminor, sizeof h.devminor);
  }

  if (posix) {
    xheader_store("atime", st, nullptr);
    xheader_store("ctime", st, nullptr);
    // Attributes, ACLs and flags, when they were collected.
    xheader_store("SCHILY.xattr.", st, nullptr);
  } else if (format.incremental_times && incremental_option) {
    time_to_chars(st->atime.tv_sec, header->oldkuv.atime, sizeof header->oldkuv.atime);
    time_to_chars(st->ctime.tv_sec, header->oldkuv.ctime, sizeof header->oldkuv.ctime);
  }

  h.typeflag = format.regular_typeflag;

  if (format.magic) {
    pelk_copy_str(h.magic, format.magic, sizeof h.magic);
    pelk_copy_str(h.version, format.version, sizeof h.version);
  }

  if (format.owner_names && !numeric_owner_option) {
    st->uname = uid_to_uname(st->st.st_uid);
    st->gname = gid_to_gname(st->st.st_gid);
    if (posix && (st->uname.size() > sizeof h.uname - 1 || !ascii_text_p(st->uname)))
      xheader_store("uname", st, nullptr);
    if (posix && (st->gname.size() > sizeof h.gname - 1 || !ascii_text_p(st->gname)))
      xheader_store("gname", st, nullptr);
    string_to_chars(st->uname.c_str(), h.uname, sizeof h.uname);
    string_to_chars(st->gname.c_str(), h.gname, sizeof h.gname);
  }
  return header;
}

// Checksum and commit only.
static void simple_finish_header(union block* header) {
  posix_header& h = header->header;
  memset(h.chksum, ' ', sizeof h.chksum);
  uintmax_t sum = 0;
  for (char c : header->buffer) sum += static_cast<unsigned char>(c);
  // Six digits and a NUL; the eighth byte keeps its blank.
  uintmax_to_chars(sum, h.chksum, sizeof h.chksum - 1);
  set_next_block_after(header);
}

static header_lister installed_lister = nullptr;

void set_header_lister(header_lister list) { installed_lister = list; }

// Lists the member (not a long-name record), writes its extended header in
// front of it, and commits the block with its checksum; returns the
// committed block.
static union block* finish_header(pelk_stat_info* st, union block* header, off_t block_ordinal) {
  char type = header->header.typeflag;
  if (installed_lister && type != KUVTYPE_LONGLINK && type != KUVTYPE_LONGNAME && type != XHDTYPE &&
      type != XGLTYPE)
    installed_lister(st, header, block_ordinal);
  header = write_extended(st, header);
  simple_finish_header(header);
  return header;
}

// ---------------------------------------------------------------------------
// Whole member headers.

static bool store_sparse_entry(const sparse_region& r, sparse_entry* e) {
  return off_to_chars(r.offset, e->offset, sizeof e->offset) &&
         size_to_chars(static_cast<size_t>(r.numbytes), e->numbytes, sizeof e->numbytes);
}

// Stores entries from index i into the count slots; returns the next index.
static size_t store_sparse_entries(const std::vector<sparse_region>& map, size_t i, sparse_entry* slots, int count) {
  for (int k = 0; k < count && i < map.size(); k++, i++) store_sparse_entry(map[i], &slots[k]);
  return i;
}

// The filled header block of m, not committed yet, or null after a refusal.
// A member stored under another name or size has them in the block and in
// its records, and gets its own back for the listing.
static union block* start_member_header(member& m) {
  pelk_stat_info* st = &m.info;
  const bool renamed = !m.header_name.empty();
  const off_t size = st->st.st_size;
  if (renamed) std::swap(st->name, m.header_name);
  if (m.header_size >= 0) st->st.st_size = m.header_size;
  union block* header = start_header(st);
  st->st.st_size = size;
  if (renamed) std::swap(st->name, m.header_name);
  return header;
}

static header_write_status write_header_of(member& m, off_t block_ordinal) {
  pelk_stat_info* st = &m.info;
  const char typeflag = m.typeflag;
  const bool link = typeflag == LNKTYPE || typeflag == SYMTYPE;
  if (link && st->link_target.size() > name_field_limit() && !write_long_link(st))
    return header_write_status::link_refused;
  union block* blk = start_member_header(m);
  if (!blk) return header_write_status::refused;
  if (typeflag) blk->header.typeflag = typeflag;
  if (link) pelk_copy_str(blk->header.linkname, st->link_target.c_str(), sizeof blk->header.linkname);
  // The dumpdir record comes after the member's own records.
  if (m.dumpdir && writing_format().dumpdir == dumpdir_store::extended_record)
    xheader_store("KUV.dumpdir", st, m.dumpdir);
  const std::vector<sparse_region>& map = st->sparse_map;
  size_t i = map.size();
  if (typeflag == KUVTYPE_SPARSE) {
    off_to_chars(st->st.st_size, blk->oldkuv.realsize, sizeof blk->oldkuv.realsize);
    off_to_chars(st->stored_size, blk->header.size, sizeof blk->header.size);
    i = store_sparse_entries(map, 0, blk->oldkuv.sp, SPARSES_IN_OLDKUV_HEADER);
    blk->oldkuv.isextended = i < map.size();
  }
  m.header = finish_header(st, blk, block_ordinal);
  while (i < map.size()) {
    union block* ext = fresh_block();
    i = store_sparse_entries(map, i, ext->sparse.sp, SPARSES_IN_SPARSE_HEADER);
    ext->sparse.isextended = i < map.size();
    set_next_block_after(ext);
  }
  return header_write_status::written;
}

header_write_status write_member_header(member& m, off_t block_ordinal) {
  m.format = writing_format().format;
  m.header = nullptr;
  header_write_status status = write_header_of(m, block_ordinal);
  // Records gathered for a member that is not written must not go out with
  // the next header written for it.
  if (status != header_write_status::written) xheader_destroy(&m.info.ext_header);
  return status;
}

void write_label_header(pelk_stat_info* st, bool list) {
  off_t ordinal = current_block_ordinal();
  union block* h = fresh_block();
  pelk_copy_str(h->header.name, st->name.c_str(), sizeof h->header.name);
  h->header.typeflag = KUVTYPE_VOLHDR;
  time_to_chars(st->mtime.tv_sec, h->header.mtime, sizeof h->header.mtime);
  pelk_copy_str(h->header.magic, OLDKUV_MAGIC, sizeof h->header.magic);
  pelk_copy_str(h->header.version, OLDKUV_MAGIC + sizeof h->header.magic, sizeof h->header.version);
  if (list && installed_lister) installed_lister(st, h, ordinal);
  simple_finish_header(h);
}

void write_continuation_header(const char* name, off_t size_left, off_t offset) {
  union block* h = fresh_block();
  pelk_copy_str(h->header.name, name, sizeof h->header.name);
  h->header.typeflag = KUVTYPE_MULTIVOL;
  off_to_chars(size_left, h->header.size, sizeof h->header.size);
  off_to_chars(offset, h->oldkuv.offset, sizeof h->oldkuv.offset);
  pelk_copy_str(h->header.magic, OLDKUV_MAGIC, sizeof h->header.magic);
  pelk_copy_str(h->header.version, OLDKUV_MAGIC + sizeof h->header.magic, sizeof h->header.version);
  simple_finish_header(h);
}

void write_private_header(const char* name, size_t size, time_t t, char type) {
  union block* h = start_private_header(name, size, t);
  h->header.typeflag = type;
  simple_finish_header(h);
}

void fill_label_block(union block* b, const union block* dated_by) {
  memset(b, 0, sizeof *b);
  b->header.typeflag = KUVTYPE_VOLHDR;
  if (dated_by) memcpy(b->header.mtime, dated_by->header.mtime, sizeof b->header.mtime);
}

// ---------------------------------------------------------------------------
// Extended headers.

// Writes the member's pending extended header over the block that holds its
// uncommitted header, and moves the header to the next free block, which is
// returned.  Without pending records the header is returned as it stands.
static union block* write_extended(pelk_stat_info* st, union block* old_header) {
  xheader& x = st->ext_header;
  if (x.buffer.empty()) return old_header;
  xheader_finish(&x);
  union block saved;
  memcpy(saved.buffer, old_header->buffer, BLOCKSIZE);

  // The extended header goes where the member header was taken.  The
  // member's time travels in the records; the extended header's date, that
  // time as --mtime leaves it, only has to fit its octal field.
  time_t date = std::clamp<time_t>(member_mtime(st).tv_sec, 0, static_cast<time_t>(MAX_OCTAL_VAL_12));
  std::string name = xheader_xhdr_name(st);
  xheader_write(XHDTYPE, name.c_str(), date, &x);

  union block* header = fresh_block();
  memcpy(header->buffer, saved.buffer, BLOCKSIZE);
  return header;
}

// An extended header of the given typeflag ('x' or 'g') and name, dated t
// unless --pax-option fixed the date of that kind, followed by its data
// blocks; the data is destroyed after.
static void xheader_write(char type, const char* name, time_t t, xheader* xhdr) {
  if (type == XGLTYPE && globexthdr_mtime_option) t = globexthdr_mtime;
  if (type == XHDTYPE && exthdr_mtime_option) t = exthdr_mtime;
  const std::string& data = xhdr->buffer;
  union block* header = start_private_header(name, data.size(), t);
  header->header.typeflag = type;
  simple_finish_header(header);
  size_t done = 0;
  write_member_data(static_cast<off_t>(data.size()), [&](char* b, size_t count) {
    memcpy(b, data.data() + done, count);
    done += count;
    return count;
  });
  xheader_destroy(xhdr);
  if (type == XGLTYPE) global_header_count++;
}

void xheader_write_global(xheader* xhdr) {
  // A false result means there are no records, and then not even an empty header is written.
  if (!xheader_finish_global(xhdr)) return;
  std::string name = xheader_ghdr_name();
  xheader_write(XGLTYPE, name.c_str(), time(nullptr), xhdr);
}

// ---------------------------------------------------------------------------
// End of archive.

void write_eot() {
  // The first zero block is committed on its own, so the second can be asked for separately even
  // if it falls in a new record.
  union block* b = fresh_block();
  set_next_block_after(b);
  b = find_next_block();
  if (!b) paxfatal(0, "Unexpected EOF in archive");
  // The rest of the record is cleared, not just one block as fresh_block would do, so nothing left
  // over in the buffer follows the end mark.
  memset(b->buffer, 0, available_space_after(b));
  set_next_block_after(b);
}

void pad_archive(off_t size_left) {
  // Zeros are supplied for as many bytes as are asked for, so the member still takes up the length
  // its header announced and the next header stays in place.
  write_member_data(size_left, [](char* data, size_t count) {
    memset(data, 0, count);
    return count;
  });
}

