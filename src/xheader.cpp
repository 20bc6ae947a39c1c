// Extended headers: records, the keyword table with its coders and
// decoders, naming the headers (the header writer writes them), reading and
// applying them, and the --pax-option settings.
#include "xheader.h"

#include <fnmatch.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <list>

#include "buffer.h"
#include "common.h"
#include "header_block.h"
#include "kuv/decimal.h"
#include "kuv/quotearg.h"
#include "member_data.h"
#include "paxerror.h"
#include "paxnames.h"
#include "misc.h"
#include "xattrs.h"

namespace {

// One --pax-option entry, or one record kept from a global header.
struct keyword_entry {
  // For a delete entry this holds the fnmatch pattern, not a keyword; keyword_deleted_p uses it as
  // the pattern and the real keyword as the text.
  std::string keyword;
  std::string value;
};

// New option entries go to the front, so each list runs from the most
// recent option back to the first.
std::list<keyword_entry> keyword_pattern_list;         // delete=PATTERN (value unused)
// These win over the archive: decx skips a record whose keyword is here, and xheader_decode
// applies the list after the member's own records. When writing, xheader_store leaves such
// keywords out and xheader_finish adds them.
std::list<keyword_entry> keyword_override_list;        // keyword:=value
// These act as defaults when reading: xheader_decode applies them first, so a record from a global
// header or from the member replaces them. When writing, they go into the global header.
std::list<keyword_entry> keyword_global_override_list; // keyword=value
// The records of the last global header read whose keywords are not
// global; they are kept in the order of the archive, so that, as within a
// member's own header, a later record for a keyword replaces an earlier one.
std::list<keyword_entry> global_header_override_list;

// Sparse map decoding state of the member being decoded: the entry count
// the records declared, an offset waiting for its size, and the real size,
// which must win over a "size" record whatever their order.
size_t sparse_map_limit = 0;
std::optional<off_t> sparse_pending_offset;
std::optional<off_t> sparse_real_size;
// The real name of a sparse member whose header carries a substituted
// one; it wins over a "path" record in either order.
std::optional<std::string> sparse_name;
// Whether the header being decoded says hdrcharset=BINARY: its names are
// bytes to take as they stand, not UTF-8 to convert.
bool binary_names = false;

// ---------------------------------------------------------------------------
// Record syntax.

size_t decimal_digits(uintmax_t n) {
  // Zero counts as one digit, so the result is at least 1.
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

// The length of a record whose keyword and value take b bytes besides the
// length field and its blank, or 0 when it does not fit a size.
size_t record_length(size_t b) {
  // The length field counts its own digits, so the digit count is raised until it agrees with the
  // total. With b = 98, d goes from 0 to 2; 98 + 2 = 100 has three digits, so d becomes 3, and 98
  // + 3 = 101 still has three: the result is 101. The count never shrinks from one round to the
  // next, so the loop ends.
  size_t d = 0;
  for (;;) {
    if (b > SIZE_MAX - d) return 0;
    size_t d2 = decimal_digits(b + d);
    if (d2 == d) return b + d;
    d = d2;
  }
}

}  // namespace

void xheader_print_n(std::string* out, std::string_view keyword, std::string_view value) {
  // The 3 stands for the blank, the equal sign and the newline. Keyword "uid" with value "7" gives
  // 3 + 1 + 3 = 7 bytes, plus one digit: the record is "8 uid=7" and a newline, 8 bytes in all.
  size_t len = record_length(keyword.size() + value.size() + 3);
  out->append(std::to_string(len));
  out->push_back(' ');
  out->append(keyword);
  out->push_back('=');
  out->append(value);
  out->push_back('\n');
}

// ---------------------------------------------------------------------------
// Text conversion.

namespace {
// Index 0 converts from UTF-8 to the local character set, index 1 to UTF-8. The value -1 is what
// iconv_open returns on failure, so an unopened and a failed descriptor look alike; conv_tried
// tells them apart.
iconv_t conv_desc[2] = {reinterpret_cast<iconv_t>(-1), reinterpret_cast<iconv_t>(-1)};
bool conv_tried[2] = {false, false};
}  // namespace

// Opens the descriptor for one direction at the first request and keeps it. A failed open is
// remembered too and is not tried again. The local character set is taken from the locale at that
// moment, so the locale has to be set before the first conversion; a later change has no effect on
// an open descriptor.
bool utf8_init(bool to_utf) {
  int i = to_utf ? 1 : 0;
  if (!conv_tried[i]) {
    conv_tried[i] = true;
    const char* local = nl_langinfo(CODESET);
    conv_desc[i] = to_utf ? iconv_open("UTF-8", local) : iconv_open(local, "UTF-8");
  }
  return conv_desc[i] != reinterpret_cast<iconv_t>(-1);
}

// Converts a NUL-terminated text in one iconv call. On failure the function returns false and
// leaves *out untouched, which lets text_to_utf8 and text_from_utf8 fall back to their input.
bool utf8_convert(bool to_utf, const char* input, std::string* out) {
  if (!utf8_init(to_utf)) return false;
  iconv_t cd = conv_desc[to_utf ? 1 : 0];
  // The terminating NUL is converted with the text, so that the end of the output can be found by
  // looking for it.
  size_t inlen = strlen(input) + 1;
  // No character set needs more than five bytes for one of the input.
  if (inlen > (SIZE_MAX - 1) / 5 - 1) return false;
  // For "abc", inlen is 4 and the buffer gets (4 + 1) * 5 + 1 = 26 bytes, of which iconv may fill
  // 25.
  std::string buf((inlen + 1) * 5 + 1, '\0');
  char* in = const_cast<char*>(input);
  char* outp = buf.data();
  size_t outleft = buf.size() - 1;
  // The descriptor is shared by successive calls, and a conversion that failed halfway may have
  // left it in a shift state. This call puts it back in its initial state.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  size_t r = iconv(cd, &in, &inlen, &outp, &outleft);
  // Input left over means that only part of the text was converted. A positive r only counts
  // characters converted in a non-reversible way, and such a result is accepted.
  if (r == static_cast<size_t>(-1) || inlen != 0) return false;
  // The converted NUL ends the text.
  out->assign(buf.data(), strnlen(buf.data(), buf.size()));
  return true;
}

// True for the empty string as well; bytes are compared as unsigned so that the test does not
// depend on the signedness of char.
bool string_ascii_p(const char* s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

namespace {

// The text as UTF-8 for a record, or unchanged when it cannot be converted.
std::string text_to_utf8(const std::string& text) {
  // The conversion sees the text only up to its first NUL, because it is passed as a C string; the
  // fallback returns the whole of it.
  std::string out;
  if (!utf8_convert(true, text.c_str(), &out)) return text;
  return out;
}

// A record value as local text, or unchanged when it cannot be converted.
// A text ends at its first NUL either way, so that a name means the same
// to the listing as to the file system.
std::string text_from_utf8(std::string_view value) {
  std::string in(value.substr(0, value.find('\0')));
  std::string out;
  if (binary_names || !utf8_convert(false, in.c_str(), &out)) return in;
  return out;
}

// ---------------------------------------------------------------------------
// Coders.

using coder_fn = void (*)(const pelk_stat_info* st, const char* keyword, xheader* xhdr, const void* data);
using decoder_fn = void (*)(pelk_stat_info* st, const char* keyword, std::string_view value);

inline constexpr int XHDR_PROTECTED = 1;
inline constexpr int XHDR_GLOBAL = 2;
// The keyword is a prefix: the rest of the keyword names an attribute.
inline constexpr int XHDR_PREFIX = 4;

// One row per known keyword. The coder may be null, in which case xheader_store writes nothing;
// the decoder is called without a test and must be present in every row.
struct xhdr_tab {
  const char* keyword;
  coder_fn coder;
  decoder_fn decoder;
  int flags;
};

// The conversion comes before the length is computed, so the record length counts the bytes of the
// converted text.
void code_string(xheader* xhdr, const char* keyword, const std::string& text) {
  xheader_print_n(&xhdr->buffer, keyword, text_to_utf8(text));
}

bool utf8_valid_p(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : c >= 0xc2 && c < 0xe0 ? 1 : c >= 0xe0 && c < 0xf0 ? 2 : c >= 0xf0 && c < 0xf5 ? 3 : 4;
    if (n == 4 || s.size() - i <= n) return n == 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // The second byte also rules out overlong forms, surrogates and code
    // points past U+10FFFF.
    if (n >= 2 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
                   (c == 0xf4 && c1 >= 0x90)))
      return false;
    for (size_t k = 1; k <= n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// A name record (path, link target, owner names).  A name that is not
// UTF-8 even after conversion goes as the bytes it is, and the header says
// so, once and before the name, so that other readers take it as bytes.
void code_name(xheader* xhdr, const char* keyword, const std::string& text) {
  std::string value = text_to_utf8(text);
  if (!xhdr->binary_names && !utf8_valid_p(value)) {
    xheader_print_n(&xhdr->buffer, "hdrcharset", "BINARY");
    xhdr->binary_names = true;
  }
  xheader_print_n(&xhdr->buffer, keyword, value);
}

void code_num(xheader* xhdr, const char* keyword, uintmax_t value) {
  xheader_print_n(&xhdr->buffer, keyword, std::to_string(value));
}

void code_time(xheader* xhdr, const char* keyword, struct timespec t) {
  char buf[TIMESPEC_STRSIZE_BOUND];
  xheader_print_n(&xhdr->buffer, keyword, code_timespec(t, buf));
}

void dummy_coder(const pelk_stat_info*, const char*, xheader*, const void*) {}
void dummy_decoder(pelk_stat_info*, const char*, std::string_view) {}
void hdrcharset_decoder(pelk_stat_info*, const char*, std::string_view value) { binary_names = value == "BINARY"; }

void atime_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_time(x, keyword, st->atime);
}
void ctime_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_time(x, keyword, st->ctime);
}
void mtime_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void* data) {
  code_time(x, keyword, data ? *static_cast<const struct timespec*>(data) : st->mtime);
}
void gid_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_num(x, keyword, static_cast<uintmax_t>(st->st.st_gid));
}
void uid_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_num(x, keyword, static_cast<uintmax_t>(st->st.st_uid));
}
void gname_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_name(x, keyword, st->gname);
}
void uname_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_name(x, keyword, st->uname);
}
void linkpath_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_name(x, keyword, st->link_target);
}
void path_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_name(x, keyword, st->name);
}
void size_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_num(x, keyword, static_cast<uintmax_t>(st->st.st_size));
}
void sparse_major_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_num(x, keyword, st->sparse_version_major);
}
void sparse_minor_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_num(x, keyword, st->sparse_version_minor);
}
void sparse_numblocks_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void*) {
  code_num(x, keyword, st->sparse_map.size());
}
void sparse_offset_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void* data) {
  if (!data) return;
  size_t i = *static_cast<const size_t*>(data);
  if (i < st->sparse_map.size()) code_num(x, keyword, static_cast<uintmax_t>(st->sparse_map[i].offset));
}
void sparse_numbytes_coder(const pelk_stat_info* st, const char* keyword, xheader* x, const void* data) {
  if (!data) return;
  size_t i = *static_cast<const size_t*>(data);
  if (i < st->sparse_map.size()) code_num(x, keyword, static_cast<uintmax_t>(st->sparse_map[i].numbytes));
}

void dumpdir_coder(const pelk_stat_info*, const char* keyword, xheader* x, const void* data) {
  if (!data) return;
  // The value is stored byte for byte, without conversion to UTF-8, and its length comes from
  // dumpdir_size instead of the first NUL.
  const char* dir = static_cast<const char*>(data);
  xheader_print_n(&x->buffer, keyword, std::string_view(dir, dumpdir_size(dir)));
}
// The keywords that need the caller's data write nothing without it.
void volume_text_coder(const pelk_stat_info*, const char* keyword, xheader* x, const void* data) {
  if (!data) return;
  code_string(x, keyword, static_cast<const char*>(data));
}
void volume_num_coder(const pelk_stat_info*, const char* keyword, xheader* x, const void* data) {
  if (!data) return;
  code_num(x, keyword, *static_cast<const uintmax_t*>(data));
}

// ---------------------------------------------------------------------------
// Decoders.

// Text from an archive, quoted as member names are in listings, so that
// control characters in it never reach the terminal as they are.
const char* archive_text(int slot, std::string_view text) { return quotearg_n_mem(slot, text.data(), text.size()); }

// Only reports; the caller has to drop the value itself. The same holds for invalid_header and
// excess_header.
void out_of_range_header(const char* keyword, std::string_view value, intmax_t minval, uintmax_t maxval) {
  paxerror(0, "Extended header %s=%s is out of range %" PRIdMAX "..%" PRIuMAX, keyword, archive_text(0, value),
           minval, maxval);
}

void invalid_header(const char* keyword, std::string_view value) {
  paxerror(0, "Malformed extended header: invalid %s=%s", keyword, archive_text(0, value));
}

void excess_header(const char* keyword, std::string_view value) {
  paxerror(0, "Malformed extended header: excess %s=%s", keyword, archive_text(0, value));
}

// Reads the value as a decimal number up to maxval.
std::optional<uintmax_t> decode_num(std::string_view value, uintmax_t maxval, const char* keyword) {
  // The digits must fill the whole value, so an empty value, a sign or "12a" (2 digits in 3 bytes)
  // is invalid. The syntax is tested before the range, and maxval itself is still accepted.
  decimal_scan scan = scan_decimal(value);
  if (!scan.digits || scan.digits != value.size()) {
    invalid_header(keyword, value);
    return std::nullopt;
  }
  uintmax_t n = scan.value;
  if (scan.overflow || n > maxval) {
    out_of_range_header(keyword, value, 0, maxval);
    return std::nullopt;
  }
  return n;
}

// Reads "[-]DIGITS[.DIGITS]" as a time, rounded down to nanoseconds.
std::optional<struct timespec> decode_time(std::string_view value, const char* keyword) {
  // The text is parsed as sign, seconds and fraction, and a negative time is turned at the end
  // into the timespec form, whose nanoseconds count upwards. "-1.5" is first s = -1 and ns =
  // 500000000, then s = -2 and ns = 500000000.
  size_t i = 0;
  bool negative = i < value.size() && value[i] == '-';
  if (negative) i++;
  if (i >= value.size() || !isdigit(static_cast<unsigned char>(value[i]))) {
    invalid_header(keyword, value);
    return std::nullopt;
  }
  const intmax_t tmin = type_minimum<time_t>();
  const intmax_t tmax = type_maximum<time_t>();
  // The seconds gather on the side of their sign, so the least time fits.
  intmax_t s = 0;
  // An overflow is only noted here and the digits are still consumed, so a value that is both too
  // large and malformed is reported as malformed.
  bool overflow = false;
  for (; i < value.size() && isdigit(static_cast<unsigned char>(value[i])); i++) {
    int d = value[i] - '0';
    if (negative) {
      // The limit is tested before multiplying, as signed overflow is undefined. With a least
      // value of -128 and s = -12, the digit 8 passes, since (-128 + 8) / 10 = -12, and gives
      // -128; the digit 9 gives -119 / 10 = -11, and -12 is below that, so it overflows.
      if (s < (tmin + d) / 10)
        overflow = true;
      else
        s = s * 10 - d;
    } else {
      if (s > (tmax - d) / 10)
        overflow = true;
      else
        s = s * 10 + d;
    }
  }
  long ns = 0;
  // Set when a digit beyond the ninth is not zero. A positive time can just drop it, but a
  // negative one has to move one nanosecond further down.
  bool more_digits = false;
  if (i < value.size() && value[i] == '.') {
    i++;
    int digits = 0;
    for (; i < value.size() && isdigit(static_cast<unsigned char>(value[i])); i++) {
      if (digits < 9) {
        ns = ns * 10 + (value[i] - '0');
        digits++;
      } else if (value[i] != '0') {
        more_digits = true;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5, which eight more rounds turn into
    // 500000000. A point with no digits after it is accepted and means zero.
    for (; digits < 9; digits++) ns *= 10;
  }
  if (i != value.size()) {
    invalid_header(keyword, value);
    return std::nullopt;
  }
  if (overflow) {
    out_of_range_header(keyword, value, tmin, static_cast<uintmax_t>(tmax));
    return std::nullopt;
  }
  if (negative) {
    // For "-0.9999999999", ns becomes 1000000000 here; below, s drops to -1 and ns becomes 0,
    // which is the time rounded down. For "-1.0000000001", ns is 1 and the result is s = -2 and ns
    // = 999999999.
    if (more_digits) ns++;
    if (ns != 0) {
      // The seconds are about to go down by one, which the least time has no room for.
      if (s == tmin) {
        out_of_range_header(keyword, value, tmin, static_cast<uintmax_t>(tmax));
        return std::nullopt;
      }
      s--;
      ns = 1000000000 - ns;
    }
  }
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(s);
  t.tv_nsec = ns;
  return t;
}

// A value that cannot be decoded leaves the field as it was, so the time from an earlier source
// stays in force. The other decoders built on decode_time and decode_num keep to the same rule.
void atime_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto t = decode_time(value, keyword)) st->atime = *t;
}
void ctime_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto t = decode_time(value, keyword)) st->ctime = *t;
}
void mtime_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto t = decode_time(value, keyword)) st->mtime = *t;
}
void gid_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, type_maximum<gid_t>(), keyword)) st->st.st_gid = static_cast<gid_t>(*n);
}
void uid_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, type_maximum<uid_t>(), keyword)) st->st.st_uid = static_cast<uid_t>(*n);
}
void gname_decoder(pelk_stat_info* st, const char*, std::string_view value) { st->gname = text_from_utf8(value); }
void uname_decoder(pelk_stat_info* st, const char*, std::string_view value) { st->uname = text_from_utf8(value); }
void linkpath_decoder(pelk_stat_info* st, const char*, std::string_view value) {
  st->link_target = text_from_utf8(value);
}
void path_decoder(pelk_stat_info* st, const char*, std::string_view value) {
  set_member_name(st, text_from_utf8(value));
}
// The name is set at once and also remembered, because a "path" record that comes later in the
// header would replace it; xheader_decode sets it again when all records are done.
void sparse_name_decoder(pelk_stat_info* st, const char*, std::string_view value) {
  sparse_name = text_from_utf8(value);
  set_member_name(st, *sparse_name);
}

// The extended size is the size of the data as stored; a sparse member's
// real size comes from its own records.
void size_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, static_cast<uintmax_t>(type_maximum<off_t>()), keyword)) {
    st->st.st_size = static_cast<off_t>(*n);
    st->stored_size = static_cast<off_t>(*n);
  }
}
// Unlike size_decoder, this leaves stored_size alone: the real size says nothing about how many
// bytes follow in the archive.
void sparse_size_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, static_cast<uintmax_t>(type_maximum<off_t>()), keyword)) {
    st->st.st_size = static_cast<off_t>(*n);
    sparse_real_size = static_cast<off_t>(*n);
  }
}
void sparse_major_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, UINT_MAX, keyword)) st->sparse_version_major = static_cast<unsigned>(*n);
}
void sparse_minor_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, UINT_MAX, keyword)) st->sparse_version_minor = static_cast<unsigned>(*n);
}

// Room for the declared entries is made as they arrive, so a count that
// the archive does not back with entries costs nothing.
void sparse_numblocks_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  // A count starts the map over: entries already collected and a waiting offset are dropped. At
  // most 1024 entries are reserved in advance, whatever the count says.
  if (auto n = decode_num(value, SIZE_MAX, keyword)) {
    st->sparse_map.clear();
    st->sparse_map.reserve(static_cast<size_t>(std::min<uintmax_t>(*n, 1024)));
    sparse_map_limit = static_cast<size_t>(*n);
    sparse_pending_offset.reset();
  }
}

// The limit is 0 until a numblocks record arrives, so entries that come before the count are
// refused as excess.
bool sparse_map_full(const pelk_stat_info* st) { return st->sparse_map.size() >= sparse_map_limit; }

// The largest size of a map entry: a memory size that the map's offset
// type can hold too, so no size turns negative there.
constexpr uintmax_t sparse_numbytes_max =
    std::min<uintmax_t>(SIZE_MAX, static_cast<uintmax_t>(type_maximum<off_t>()));

// The offset only waits here; the entry is added when its size arrives in sparse_numbytes_decoder.
void sparse_offset_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, static_cast<uintmax_t>(type_maximum<off_t>()), keyword)) {
    if (sparse_map_full(st))
      excess_header("KUV.sparse.offset", value);
    else
      sparse_pending_offset = static_cast<off_t>(*n);
  }
}
void sparse_numbytes_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, sparse_numbytes_max, keyword)) {
    if (sparse_map_full(st)) {
      excess_header(keyword, value);
    } else {
      // A size without a waiting offset gets offset 0. The offset is then cleared, so that it
      // cannot serve a second entry.
      st->sparse_map.push_back({sparse_pending_offset.value_or(0), static_cast<off_t>(*n)});
      sparse_pending_offset.reset();
    }
  }
}

// Reads offsets and sizes in turn, separated by commas: "0,512,4096,100" gives the entries {0,
// 512} and {4096, 100}. The number of entries is bounded by the count from a numblocks record,
// which must therefore come first. On failure, entries read so far are still in the map and the
// caller clears them.
bool decode_sparse_map(pelk_stat_info* st, const char* keyword, std::string_view value) {
  st->sparse_map.clear();
  sparse_pending_offset.reset();
  bool offset_next = true;
  off_t offset = 0;
  size_t i = 0;
  for (;;) {
    // Each round must start at a digit, which rejects an empty value, a doubled comma and a comma
    // at the end.
    if (i >= value.size() || !isdigit(static_cast<unsigned char>(value[i]))) {
      invalid_header(keyword, value);
      return false;
    }
    size_t start = i;
    decimal_scan scan = scan_decimal(value.substr(i));
    i += scan.digits;
    uintmax_t n = scan.value;
    bool overflow = scan.overflow;
    // Kept for the range messages, so that they show the one number at fault instead of the whole
    // map.
    std::string_view element = value.substr(start, i - start);
    if (offset_next) {
      if (overflow || n > static_cast<uintmax_t>(type_maximum<off_t>())) {
        out_of_range_header(keyword, element, 0, static_cast<uintmax_t>(type_maximum<off_t>()));
        return false;
      }
      offset = static_cast<off_t>(n);
    } else {
      if (overflow || n > sparse_numbytes_max) {
        out_of_range_header(keyword, element, 0, sparse_numbytes_max);
        return false;
      }
      if (sparse_map_full(st)) {
        excess_header(keyword, value);
        return false;
      }
      st->sparse_map.push_back({offset, static_cast<off_t>(n)});
    }
    offset_next = !offset_next;
    // The flag has just been flipped, so at the end of the value it is true only when the last
    // number was a size and completed a pair.
    if (i == value.size()) {
      if (offset_next) return true;
      paxerror(0, "Malformed extended header: invalid %s: odd number of values", keyword);
      return false;
    }
    if (value[i] != ',') {
      paxerror(0, "Malformed extended header: invalid %s: unexpected delimiter %s", keyword,
               archive_text(0, value.substr(i, 1)));
      return false;
    }
    i++;
  }
}

// A map that cannot be read whole is not used at all.
void sparse_map_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  if (!decode_sparse_map(st, keyword, value)) st->sparse_map.clear();
}

// Copied as raw bytes, NULs included, to match dumpdir_coder.
void dumpdir_decoder(pelk_stat_info* st, const char*, std::string_view value) { st->dumpdir = std::string(value); }

// The volume decoders set process-wide variables and ignore the member, which is why decg can call
// them with a scratch one.
void volume_label_decoder(pelk_stat_info*, const char*, std::string_view value) {
  volume_label = text_from_utf8(value);
}
void volume_filename_decoder(pelk_stat_info*, const char*, std::string_view value) {
  continued_file_name = text_from_utf8(value);
}
void volume_size_decoder(pelk_stat_info*, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, UINT64_MAX, keyword)) continued_file_size = *n;
}
void volume_offset_decoder(pelk_stat_info*, const char* keyword, std::string_view value) {
  if (auto n = decode_num(value, UINT64_MAX, keyword)) continued_file_offset = *n;
}

bool keyword_deleted_p(const std::string& keyword);

// Attributes, ACLs and flags: one coder writes all of their records.
void xattrs_record(void* closure, const std::string& keyword, std::string_view value) {
  if (!keyword_deleted_p(keyword)) xheader_print_n(&static_cast<xheader*>(closure)->buffer, keyword, value);
}
void xattrs_coder(const pelk_stat_info* st, const char*, xheader* x, const void*) {
  xattrs_encode(st->xattrs, xattrs_record, x);
}
void schily_xattr_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  xattrs_decode_schily(&st->xattrs, keyword, value);
}
void base64_xattr_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  xattrs_decode_base64_form(&st->xattrs, keyword, value);
}
void acl_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  xattrs_decode_acl(&st->xattrs, keyword, value);
}
void fflags_decoder(pelk_stat_info* st, const char* keyword, std::string_view value) {
  xattrs_decode_fflags(&st->xattrs, keyword, value);
}

const xhdr_tab xhdr_table[] = {
    {"atime", atime_coder, atime_decoder, 0},
    {"comment", dummy_coder, dummy_decoder, 0},
    {"charset", dummy_coder, dummy_decoder, 0},
    {"ctime", ctime_coder, ctime_decoder, 0},
    {"gid", gid_coder, gid_decoder, 0},
    {"hdrcharset", dummy_coder, hdrcharset_decoder, 0},
    {"gname", gname_coder, gname_decoder, 0},
    {"linkpath", linkpath_coder, linkpath_decoder, 0},
    {"mtime", mtime_coder, mtime_decoder, 0},
    {"path", path_coder, path_decoder, 0},
    {"size", size_coder, size_decoder, 0},
    {"uid", uid_coder, uid_decoder, 0},
    {"uname", uname_coder, uname_decoder, 0},
    {"KUV.sparse.name", path_coder, sparse_name_decoder, XHDR_PROTECTED},
    {"KUV.sparse.major", sparse_major_coder, sparse_major_decoder, XHDR_PROTECTED},
    {"KUV.sparse.minor", sparse_minor_coder, sparse_minor_decoder, XHDR_PROTECTED},
    {"KUV.sparse.realsize", size_coder, sparse_size_decoder, XHDR_PROTECTED},
    {"KUV.sparse.numblocks", sparse_numblocks_coder, sparse_numblocks_decoder, XHDR_PROTECTED},
    {"KUV.sparse.size", size_coder, sparse_size_decoder, XHDR_PROTECTED},
    {"KUV.sparse.offset", sparse_offset_coder, sparse_offset_decoder, XHDR_PROTECTED},
    {"KUV.sparse.numbytes", sparse_numbytes_coder, sparse_numbytes_decoder, XHDR_PROTECTED},
    {"KUV.sparse.map", nullptr, sparse_map_decoder, 0},
    {"KUV.dumpdir", dumpdir_coder, dumpdir_decoder, XHDR_PROTECTED},
    {"KUV.volume.label", volume_text_coder, volume_label_decoder, XHDR_PROTECTED | XHDR_GLOBAL},
    {"KUV.volume.filename", volume_text_coder, volume_filename_decoder, XHDR_PROTECTED | XHDR_GLOBAL},
    {"KUV.volume.size", volume_num_coder, volume_size_decoder, XHDR_PROTECTED | XHDR_GLOBAL},
    {"KUV.volume.offset", volume_num_coder, volume_offset_decoder, XHDR_PROTECTED | XHDR_GLOBAL},
    {"SCHILY.xattr.", xattrs_coder, schily_xattr_decoder, XHDR_PREFIX},
    {"LIBARCHIVE.xattr.", nullptr, base64_xattr_decoder, XHDR_PREFIX},
    {"SCHILY.acl.access", nullptr, acl_decoder, 0},
    {"SCHILY.acl.default", nullptr, acl_decoder, 0},
    {"SCHILY.fflags", nullptr, fflags_decoder, 0},
};

const xhdr_tab* locate_handler(std::string_view keyword) {
  for (const xhdr_tab& t : xhdr_table)
    if (t.flags & XHDR_PREFIX ? keyword.starts_with(t.keyword) : keyword == t.keyword) return &t;
  return nullptr;
}

// The keyword a decoder is given: the table's, or the whole one for a prefix.
const char* decoded_keyword(const xhdr_tab* t, const std::string& keyword) {
  return t->flags & XHDR_PREFIX ? keyword.c_str() : t->keyword;
}

// Looks only at the keyword:=value list and compares exactly; keyword=value entries do not
// suppress anything.
bool keyword_overridden_p(std::string_view keyword) {
  for (const keyword_entry& e : keyword_override_list)
    if (e.keyword == keyword) return true;
  return false;
}

// Entries are shell patterns. The flags are 0, so a star matches dots and slashes too: "*time"
// covers atime, ctime and mtime.
bool keyword_deleted_p(const std::string& keyword) {
  for (const keyword_entry& e : keyword_pattern_list)
    if (fnmatch(e.keyword.c_str(), keyword.c_str(), 0) == 0) return true;
  return false;
}

void run_override_list(const std::list<keyword_entry>& list, pelk_stat_info* st) {
  for (const keyword_entry& e : list)
    if (const xhdr_tab* t = locate_handler(e.keyword)) t->decoder(st, decoded_keyword(t, e.keyword), e.value);
}

}  // namespace

bool xheader_keyword_deleted_p(const char* keyword) { return keyword_deleted_p(keyword); }

// ---------------------------------------------------------------------------
// Writing.

void xheader_store(const char* keyword, pelk_stat_info* st, const void* data) {
  // A finished header has its size fixed, so late records are ignored.
  if (st->ext_header.finished) return;
  const xhdr_tab* t = locate_handler(keyword);
  if (!t || !t->coder) return;
  // An overridden keyword is left out because xheader_finish appends its record from the option;
  // writing it here as well would give the header two.
  if (keyword_deleted_p(keyword) || keyword_overridden_p(keyword)) return;
  t->coder(st, t->keyword, &st->ext_header, data);
}

// The three string functions build one long value piece by piece: begin empties the pending text,
// add extends it, and end turns it into a single record. The pieces must be gathered first because
// the record starts with its total length.
void xheader_string_begin(xheader* xhdr) { xhdr->pending.clear(); }

void xheader_string_add(xheader* xhdr, const char* s) {
  if (xhdr->finished) return;
  xhdr->pending.append(s);
}

// Writes the pending text as it stands, with no conversion and no look at the keyword table,
// delete patterns or overrides. The pending text is dropped whether the record was written or
// found too long, and the buffer is changed only on success. On a finished header it returns false
// without a message.
bool xheader_string_end(xheader* xhdr, const char* keyword) {
  if (xhdr->finished) return false;
  size_t klen = strlen(keyword);
  size_t n = xhdr->pending.size();
  // The first test keeps the sum klen + n + 3 from wrapping around; 0 then marks a length that
  // does not fit, as it does in record_length.
  size_t len = n <= SIZE_MAX - klen - 3 ? record_length(klen + n + 3) : 0;
  if (len == 0 || len > xhdr->buffer.max_size() - xhdr->buffer.size()) {
    char buf[32];
    snprintf(buf, sizeof buf, "%zu", n);
    paxerror(0, "Generated keyword/value pair is too long (keyword=%s, length=%s)", keyword, buf);
    xhdr->pending.clear();
    return false;
  }
  xheader_print_n(&xhdr->buffer, keyword, xhdr->pending);
  xhdr->pending.clear();
  return true;
}

// Adds the keyword:=value records, then closes the header to further records and fixes its size.
// Call it once per header: it does not look at the finished flag, so a second call would append
// the records again.
void xheader_finish(xheader* xhdr) {
  for (const keyword_entry& e : keyword_override_list) code_string(xhdr, e.keyword.c_str(), e.value);
  xhdr->finished = true;
  xhdr->size = xhdr->buffer.size();
}

// Returns false and leaves the header open when there is nothing to write. The test comes before
// xheader_finish adds the keyword:=value records, so those alone do not produce a global header.
bool xheader_finish_global(xheader* xhdr) {
  for (const keyword_entry& e : keyword_global_override_list) code_string(xhdr, e.keyword.c_str(), e.value);
  if (xhdr->buffer.empty()) return false;
  xheader_finish(xhdr);
  return true;
}

bool xheader_global_records_p() { return !keyword_global_override_list.empty(); }

// Assigning a fresh object also clears the finished flag, so the header can be filled again.
void xheader_destroy(xheader* xhdr) { *xhdr = xheader{}; }

// ---------------------------------------------------------------------------
// Names.

std::string xheader_format_name(const pelk_stat_info* st, const char* fmt, uintmax_t n) {
  // Splits the member's name into directory and last component, then expands the format. "a/b/c/"
  // gives "a/b" and "c", a plain "c" gives "." and "c", and "/" gives "/" for both. Without a
  // member, %d and %f expand to nothing.
  std::string dir, base;
  if (st) {
    std::string name = st->stored_name.empty() ? st->name : st->stored_name;
    size_t len = name.size();
    while (len > 1 && name[len - 1] == '/') len--;
    name.resize(len);
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
      dir = ".";
      base = name;
    } else if (name.size() == 1) {
      dir = "/";
      base = "/";
    } else {
      base = name.substr(slash + 1);
      // Runs of slashes before the last component are dropped, so "a//b" gives "a". When nothing
      // remains, as for "/x", the directory is the root.
      size_t dlen = slash;
      while (dlen > 0 && name[dlen - 1] == '/') dlen--;
      dir = dlen == 0 ? "/" : name.substr(0, dlen);
    }
    dir = safer_name_suffix(dir.c_str(), false, absolute_names_option);
  }

  std::string out;
  for (const char* p = fmt; *p; p++) {
    // A percent sign at the very end has no letter after it and is copied as it is.
    if (*p != '%' || !p[1]) {
      out.push_back(*p);
      continue;
    }
    switch (p[1]) {
      case '%': out.push_back('%'); break;
      case 'd': out += dir; break;
      case 'f': out += base; break;
      case 'p': out += std::to_string(getpid()); break;
      case 'n': out += std::to_string(n); break;
      default:
        // An unknown letter is kept together with its percent sign.
        out.push_back('%');
        out.push_back(p[1]);
        break;
    }
    p++;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string xheader_xhdr_name(const pelk_stat_info* st) {
  // The default is stored in the setting itself, so it is built once and stays until
  // xheader_reset_options clears it.
  if (exthdr_name.empty()) exthdr_name = "%d/PaxHeaders.%p/%f";
  return xheader_format_name(st, exthdr_name.c_str(), 0);
}

std::string xheader_ghdr_name() {
  // TMPDIR is looked at only when no name was set by an option, and only once, since the result is
  // kept.
  if (globexthdr_name.empty()) {
    const char* tmp = getenv("TMPDIR");
    globexthdr_name = std::string(tmp ? tmp : "/tmp") + "/GlobalHead.%p.%n";
  }
  // The count starts at 0, so adding one makes %n begin at 1.
  return xheader_format_name(nullptr, globexthdr_name.c_str(), global_header_count + 1);
}

// ---------------------------------------------------------------------------
// Reading.

void xheader_read(xheader* xhdr, union block* header, off_t size) {
  // A size field that could not be read leaves no data to collect.
  uintmax_t n = size < 0 ? 0 : static_cast<uintmax_t>(size);
  xhdr->buffer.clear();
  // Grow as the blocks arrive, so a header that claims more than the
  // archive holds costs no more than what is there.
  xhdr->buffer.reserve(static_cast<size_t>(std::min<uintmax_t>(n, 1 << 16)) + BLOCKSIZE + 1);
  // The header block goes in front of the data, so the records begin at offset BLOCKSIZE, where
  // decode_xheader looks for them.
  xhdr->buffer.append(header->buffer, BLOCKSIZE);
  set_next_block_after(header);
  data_walk w = read_member_data(static_cast<off_t>(n), [xhdr](char* data, size_t count) {
    xhdr->buffer.append(data, count);
    return true;
  });
  if (w.eof) paxfatal(0, "Unexpected EOF in archive");
  // This byte is the + 1 in the size test of decode_xheader. It is not counted in the header's
  // size.
  xhdr->buffer.push_back('\0');
  xhdr->size = static_cast<size_t>(size < 0 ? 0 : size);
  xhdr->finished = false;
}

namespace {

bool blank_p(char c) { return c == ' ' || c == '\t'; }

// Set while the member's name is taken from its records ahead of the rest:
// malformed records are reported once, when the whole header is decoded.
bool quiet_records = false;

// Decodes the record at *p (inside data .. end, where *end is a NUL).
// Returns false at the end of the data, silently, or after reporting a
// malformed record.
bool decode_record(const char** p, const char* end, bool* ok, xheader_record_handler handler, void* closure) {
  // A record is "LENGTH KEYWORD=VALUE" and a newline, with the length counted from start, blanks
  // before it included. For "8 uid=7" and its newline, rec_end lies 8 bytes on, and the handler
  // gets "uid" and "7". *p moves only after success, so the caller continues at the next record.
  const char* start = *p;
  size_t len_max = static_cast<size_t>(end - start);
  const char* q = start;
  while (q < end && blank_p(*q)) q++;
  if (q == end) return false;
  if (!isdigit(static_cast<unsigned char>(*q))) {
    if (!quiet_records) paxerror(0, "Malformed extended header: missing length");
    *ok = false;
    return false;
  }
  const char* digits = q;
  decimal_scan scan = scan_decimal(std::string_view(q, static_cast<size_t>(end - q)), SIZE_MAX);
  q += scan.digits;
  size_t len = static_cast<size_t>(scan.value);
  if (scan.overflow) {
    if (!quiet_records) paxerror(0, "Extended header length is out of allowed range");
    *ok = false;
    return false;
  }
  // This must come before rec_end is formed, which would otherwise point beyond the data.
  if (len > len_max) {
    if (!quiet_records)
      paxerror(0, "Extended header length %.*s is out of range", static_cast<int>(q - digits), digits);
    *ok = false;
    return false;
  }
  const char* rec_end = start + len;
  if (q >= end || !blank_p(*q)) {
    if (!quiet_records) paxerror(0, "Malformed extended header: missing blank after length");
    *ok = false;
    return false;
  }
  while (q < end && blank_p(*q)) q++;
  const char* keyword = q;
  // The search stays inside the record. A length too small to reach past its own digits and blank,
  // 0 included, finds no equal sign and is rejected here, so decoding cannot stay on the same
  // spot.
  const char* eq = keyword < rec_end ? static_cast<const char*>(memchr(keyword, '=', rec_end - keyword)) : nullptr;
  if (!eq) {
    if (!quiet_records) paxerror(0, "Malformed extended header: missing equal sign");
    *ok = false;
    return false;
  }
  if (rec_end[-1] != '\n' || eq + 1 > rec_end - 1) {
    if (!quiet_records) paxerror(0, "Malformed extended header: missing newline");
    *ok = false;
    return false;
  }
  std::string kw(keyword, eq - keyword);
  // The first equal sign divides the record, so the value may hold more of them, and newlines too;
  // it may also be empty. The view points into the header's buffer, so a handler that keeps the
  // value has to copy it.
  handler(closure, kw, std::string_view(eq + 1, rec_end - 1 - (eq + 1)));
  *p = rec_end;
  return true;
}

void decx(void* closure, const std::string& keyword, std::string_view value) {
  pelk_stat_info* st = static_cast<pelk_stat_info*>(closure);
  if (keyword_deleted_p(keyword) || keyword_overridden_p(keyword)) return;
  if (const xhdr_tab* t = locate_handler(keyword))
    t->decoder(st, decoded_keyword(t, keyword), value);
  else
    warnopt(WARN_UNKNOWN_KEYWORD, 0, "Ignoring unknown extended header keyword `%s'", archive_text(0, keyword));
}

// Only the records that name the member.
void decn(void* closure, const std::string& keyword, std::string_view value) {
  if (keyword == "path" || keyword == "KUV.sparse.name") decx(closure, keyword, value);
}

// Handler for a global header. Other keywords are appended in archive order with a copy of their
// value, and xheader_decode applies them to each member later; unknown ones are reported by
// neither step.
void decg(void*, const std::string& keyword, std::string_view value) {
  const xhdr_tab* t = locate_handler(keyword);
  if (t && (t->flags & XHDR_GLOBAL)) {
    // Global keywords set process-wide state; no member is involved.
    pelk_stat_info scratch;
    t->decoder(&scratch, t->keyword, value);
  } else {
    global_header_override_list.push_back({keyword, std::string(value)});
  }
}

// The records of a header read by xheader_read.
void decode_xheader(const xheader* xhdr, xheader_record_handler handler, void* closure) {
  // Skips a header without data, and one whose buffer does not hold the header block, the data and
  // the final NUL that xheader_read puts there.
  if (xhdr->size == 0 || xhdr->buffer.size() < BLOCKSIZE + xhdr->size + 1) return;
  xheader_decode_records(xhdr->buffer.data() + BLOCKSIZE, xhdr->size, handler, closure);
}

void decode_charset(void*, const std::string& keyword, std::string_view value) {
  if (keyword == "hdrcharset") hdrcharset_decoder(nullptr, nullptr, value);
}

// The character set of the member's names holds for all of its header,
// whatever the order of the records: it is known before any name is
// decoded.  A global header's holds until the member's own says otherwise.
void find_names_charset(const pelk_stat_info* st) {
  binary_names = false;
  for (const keyword_entry& e : global_header_override_list)
    if (e.keyword == "hdrcharset") hdrcharset_decoder(nullptr, nullptr, e.value);
  bool quiet = quiet_records;
  quiet_records = true;
  decode_xheader(&st->ext_header, decode_charset, nullptr);
  quiet_records = quiet;
}

}  // namespace

// Stops at the first malformed record and returns false; the records before it have already
// reached the handler. Empty data counts as success.
bool xheader_decode_records(const char* data, size_t size, xheader_record_handler handler, void* closure) {
  const char* p = data;
  const char* end = data + size;
  bool ok = true;
  while (decode_record(&p, end, &ok, handler, closure)) continue;
  return ok;
}

void xheader_decode(pelk_stat_info* st) {
  sparse_map_limit = 0;
  sparse_pending_offset.reset();
  sparse_real_size.reset();
  sparse_name.reset();
  find_names_charset(st);
  run_override_list(keyword_global_override_list, st);
  run_override_list(global_header_override_list, st);
  decode_xheader(&st->ext_header, decx, st);
  run_override_list(keyword_override_list, st);
  xattrs_decode_finish(&st->xattrs);
  binary_names = false;
  if (sparse_real_size) st->st.st_size = *sparse_real_size;
  if (sparse_name) set_member_name(st, std::move(*sparse_name));
}

void xheader_decode_name(pelk_stat_info* st) {
  if (st->ext_header.size == 0) return;
  sparse_name.reset();
  find_names_charset(st);
  quiet_records = true;
  decode_xheader(&st->ext_header, decn, st);
  quiet_records = false;
  binary_names = false;
  if (sparse_name) set_member_name(st, std::move(*sparse_name));
  sparse_name.reset();
}

void xheader_decode_global(xheader* xhdr) {
  if (xhdr->size == 0) return;
  // A new global header replaces the kept records of the last one instead of adding to them. One
  // with no data returns above and leaves them in force.
  global_header_override_list.clear();
  decode_xheader(xhdr, decg, nullptr);
}

// ---------------------------------------------------------------------------
// Options.

namespace {

// An unknown keyword is not protected, so an option may set it.
bool protected_keyword_p(std::string_view keyword) {
  const xhdr_tab* t = locate_handler(keyword);
  return t && (t->flags & XHDR_PROTECTED);
}

// Accepts whole seconds with an optional minus sign, without a fraction. The digits gather on the
// side of the sign, with the same limit test as in decode_time. On an error the setting and its
// flag keep their earlier values.
void set_mtime_setting(const std::string& value, time_t* slot, bool* given) {
  intmax_t s = 0;
  size_t i = 0;
  bool negative = !value.empty() && value[0] == '-';
  if (negative) i++;
  bool ok = i < value.size();
  for (; ok && i < value.size(); i++) {
    if (!isdigit(static_cast<unsigned char>(value[i]))) {
      ok = false;
      break;
    }
    int d = value[i] - '0';
    if (negative ? s < (intmax_t(type_minimum<time_t>()) + d) / 10
                 : s > (intmax_t(type_maximum<time_t>()) - d) / 10) {
      ok = false;
      break;
    }
    s = negative ? s * 10 - d : s * 10 + d;
  }
  if (!ok) {
    paxerror(0, "Time stamp is out of allowed range");
    return;
  }
  *slot = static_cast<time_t>(s);
  *given = true;
}

void decode_option_piece(const std::string& piece) {
  size_t eq = piece.find('=');
  // The code below relies on paxusage not returning, since eq would be npos there.
  if (eq == std::string::npos) paxusage("Keyword %s is unknown or not yet implemented", piece.c_str());
  // For "uid := 5" the equal sign is at 5 and the colon at 4, so the keyword ends before the
  // colon; trimming leaves "uid" and "5", to be applied to each member.
  bool per_member = eq > 0 && piece[eq - 1] == ':';
  size_t kend = per_member ? eq - 1 : eq;
  while (kend > 0 && blank_p(piece[kend - 1])) kend--;
  // Blanks after a comma are not part of the next keyword either.
  size_t kstart = 0;
  while (kstart < kend && blank_p(piece[kstart])) kstart++;
  std::string keyword = piece.substr(kstart, kend - kstart);
  size_t vstart = eq + 1;
  while (vstart < piece.size() && blank_p(piece[vstart])) vstart++;
  // Blanks at the end of the value are kept.
  std::string value = piece.substr(vstart);

  if (keyword == "delete") {
    // A pattern is refused if it matches even one protected keyword, so "*" is not allowed, while
    // "a*" matches only atime and is.
    for (const xhdr_tab& t : xhdr_table)
      if ((t.flags & XHDR_PROTECTED) && fnmatch(value.c_str(), t.keyword, 0) == 0)
        paxusage("Pattern %s cannot be used", quote(value.c_str()));
    keyword_pattern_list.push_front({value, ""});
  } else if (keyword == "exthdr.name") {
    exthdr_name = value;
  } else if (keyword == "globexthdr.name") {
    globexthdr_name = value;
  } else if (keyword == "exthdr.mtime") {
    set_mtime_setting(value, &exthdr_mtime, &exthdr_mtime_option);
  } else if (keyword == "globexthdr.mtime") {
    set_mtime_setting(value, &globexthdr_mtime, &globexthdr_mtime_option);
  } else {
    // Checked when the option is read, so the override lists never hold a protected keyword.
    if (protected_keyword_p(keyword)) paxusage("Keyword %s cannot be overridden", keyword.c_str());
    (per_member ? keyword_override_list : keyword_global_override_list).push_front({keyword, value});
  }
}

}  // namespace

// Cuts the text at commas and handles the pieces from left to right; empty pieces, as in
// "a=1,,b=2", are skipped. There is no way to quote a comma, so a value cannot contain one. After
// the last piece, start passes the end of the text and the loop stops.
void xheader_set_option(const char* text) {
  std::string s(text);
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) decode_option_piece(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// Puts the settings back to their starting values. The two names become empty, which makes
// xheader_xhdr_name and xheader_ghdr_name build their defaults again. The conversion descriptors
// stay open.
void xheader_reset_options() {
  keyword_pattern_list.clear();
  keyword_override_list.clear();
  keyword_global_override_list.clear();
  global_header_override_list.clear();
  exthdr_name.clear();
  globexthdr_name.clear();
  exthdr_mtime_option = false;
  exthdr_mtime = 0;
  globexthdr_mtime_option = false;
  globexthdr_mtime = 0;
  global_header_count = 0;
}
