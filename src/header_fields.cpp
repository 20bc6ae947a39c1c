// Numeric fields of a header block and the header checksum: the readers
// of the octal, base-256 and base-64 numbers the fields hold, and the check
// of a block's stored checksum.  They know the block layouts and nothing of
// where the blocks come from, so that opening an archive can tell a header
// from compressed data before any reader runs.
#include "header_fields.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common.h"
#include "header_block.h"
#include "kuv/quotearg.h"
#include "paxerror.h"

static constexpr bool isodigit(char c) { return '0' <= c && c <= '7'; }

// Whitespace as the C locale has it, whatever locale the user runs: a byte
// such as 0xA0 is a blank in some single-byte locales, never in a header.
static constexpr bool c_isspace(char c) { return c == ' ' || ('\t' <= c && c <= '\r'); }

std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string_view field_view(const char* field, size_t size) { return std::string_view(field, strnlen(field, size)); }

// ---------------------------------------------------------------------------
// Numeric fields.

static unsigned char base64_map[256];
static bool base64_ready;
static const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void base64_init() {
  memset(base64_map, 64, sizeof base64_map);
  for (int i = 0; i < 64; i++) base64_map[static_cast<unsigned char>(base64_digits[i])] = static_cast<unsigned char>(i);
  base64_ready = true;
}

// The field without its trailing NULs, quoted for the message about stray
// characters.
static std::string quoted_field(const char* where0, size_t digs) {
  size_t len = digs;
  while (len > 0 && where0[len - 1] == '\0') len--;
  // The plain "locale" style: the user's extra quoted characters do not apply.
  quoting_options* o = new_quoting_options(locale_quoting_style);
  char buf[1000];
  size_t n = quotearg_buffer(buf, sizeof buf, where0, len, o);
  free_quoting_options(o);
  if (n >= sizeof buf) n = sizeof buf - 1;
  return std::string(buf, n);
}

// A byte's digit value, or what it is when it is not an octal digit: the
// NUL or C-locale blank that may end a number, or a stray byte.
constexpr unsigned char number_end = 8, stray_byte = 9;
static constexpr std::array<unsigned char, 256> octal_digit = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; c++)
    t[c] = isodigit(static_cast<char>(c)) ? static_cast<unsigned char>(c - '0')
           : c == 0 || c_isspace(static_cast<char>(c)) ? number_end
                                                       : stray_byte;
  return t;
}();

// The field as nearly every writer leaves it: octal digits from its first
// byte, then a NUL, a blank or the field's end, and a value within range.
// Sets *value and returns true for such a field; anything else (leading
// blanks, other encodings, stray bytes, values out of range) is left to
// the full reader, which judges it and says what is wrong.
static bool plain_octal_field(const char* where, size_t digs, uintmax_t maxval, uintmax_t* value) {
  // Twenty-one digits hold at most 63 bits: no overflow to watch for.
  if (digs == 0 || digs > 21 || !isodigit(*where)) return false;
  const char* lim = where + digs;
  uintmax_t v = 0;
  unsigned d = 0;
  while (where != lim && (d = octal_digit[static_cast<unsigned char>(*where)]) < 8) {
    v = v << 3 | d;
    where++;
  }
  if (where != lim && d == stray_byte) return false;
  if (v > maxval) return false;
  *value = v;
  return true;
}

// Reads any field and reports what is wrong with one it cannot read.  Kept
// out of line, so that the plain fields do not pay for its frame.
__attribute__((noinline)) static uintmax_t any_field(const char* where0, size_t digs, const char* type,
                                                     uintmax_t minval, uintmax_t maxval, bool octal_only,
                                                     bool silent) {
  const uintmax_t failure = UINTMAX_MAX;
  const char* where = where0;
  const char* lim = where0 + digs;
  uintmax_t value = 0;
  bool negative = false;

  // Some old writers put a NUL first when the previous field overflowed.
  if (where < lim && *where == '\0') where++;
  while (where < lim && c_isspace(*where)) where++;
  if (where == lim) {
    if (type && !silent) paxerror(0, "Blanks in header where numeric %s value expected", type);
    return failure;
  }

  if (isodigit(*where)) {
    const char* digits = where;
    bool overflow = false;
    for (;;) {
      value += static_cast<uintmax_t>(*where++ - '0');
      if (where == lim || !isodigit(*where)) break;
      overflow |= value >> 61 != 0;
      value <<= 3;
    }

    // A writer that stored a negative number in octal left its two's
    // complement over the digits present.
    if ((overflow || maxval < value) && '2' <= *digits && type) {
      int digit = (*digits - '0') | 4;
      bool coverflow = false;
      uintmax_t cvalue = 0;
      for (const char* p = digits;;) {
        cvalue += static_cast<uintmax_t>(7 - digit);
        p++;
        if (p == where) break;
        digit = *p - '0';
        coverflow |= cvalue >> 61 != 0;
        cvalue <<= 3;
      }
      cvalue++;
      coverflow |= cvalue == 0;
      if (!coverflow && cvalue <= minval) {
        if (!silent)
          paxwarn(0, "Archive octal value %.*s is out of %s range; assuming two's complement",
                  static_cast<int>(where - digits), digits, type);
        value = cvalue;
        negative = true;
        overflow = false;
      }
    }

    if (overflow) {
      if (type && !silent)
        paxerror(0, "Archive octal value %.*s is out of %s range", static_cast<int>(where - digits), digits, type);
      return failure;
    }
  } else if (octal_only) {
    // Checksums are octal and nothing else.
  } else if (*where == '-' || *where == '+') {
    static bool warned_once;
    if (!warned_once && !silent) {
      warned_once = true;
      paxwarn(0, "Archive contains obsolescent base-64 headers");
    }
    if (!base64_ready) base64_init();
    negative = *where++ == '-';
    while (where != lim) {
      unsigned dig = base64_map[static_cast<unsigned char>(*where)];
      if (dig >= 64) break;
      if (value >> 58 != 0) {
        if (type && !silent)
          paxerror(0, "Archive signed base-64 string %s is out of %s range",
                   quote(field_text(where0, digs).c_str()), type);
        return failure;
      }
      value = value << 6 | dig;
      where++;
    }
  } else if (*where == '\x80' || *where == '\xff') {
    // Bit 6 of the first byte is the sign; the rest is a two's complement
    // number, most significant byte first.
    unsigned char first = static_cast<unsigned char>(*where++);
    bool sign = first & 0x40;
    // Work on the bits as they stand: a negative number is all ones above
    // its significant bits.
    uintmax_t bits = sign ? ~static_cast<uintmax_t>(0x3f) | (first & 0x3f) : (first & 0x3f);
    for (; where < lim; where++) {
      // The top byte must be pure sign extension before it shifts out.
      uintmax_t top = bits >> 55;
      if (top != (sign ? 0x1ff : 0)) {
        if (type && !silent) paxerror(0, "Archive base-256 value is out of %s range", type);
        return failure;
      }
      bits = bits << 8 | static_cast<unsigned char>(*where);
    }
    negative = sign;
    value = sign ? -bits : bits;
  }

  if (where != lim && *where && !c_isspace(*where)) {
    if (type) {
      std::string q = quoted_field(where0, digs);
      if (!silent)
        paxerror(0, "Archive contains %.*s where numeric %s value expected", static_cast<int>(q.size()), q.c_str(),
                 type);
    }
    return failure;
  }

  if (negative ? value <= minval : value <= maxval) return negative ? -value : value;

  if (type && !silent) {
    char vbuf[32], minbuf[32], maxbuf[32];
    snprintf(vbuf, sizeof vbuf, "%s%ju", negative ? "-" : "", value);
    snprintf(minbuf, sizeof minbuf, "%s%ju", minval ? "-" : "", minval);
    snprintf(maxbuf, sizeof maxbuf, "%ju", maxval);
    paxerror(0, "Archive value %s is out of %s range %s..%s", vbuf, type, minbuf, maxbuf);
  }
  return failure;
}

uintmax_t from_header(const char* where0, size_t digs, const char* type, uintmax_t minval, uintmax_t maxval,
                      bool octal_only, bool silent) {
  if (uintmax_t plain; plain_octal_field(where0, digs, maxval, &plain)) return plain;
  return any_field(where0, digs, type, minval, maxval, octal_only, silent);
}

// The largest mode an octal mode field can hold (eight digits, no NUL).
// Base-256 and base-64 modes are held to the same range: an encoding must
// not let an archive say more than the field can.
constexpr uintmax_t mode_field_max = 077777777;

mode_t mode_from_header(const char* field, size_t size, unsigned* high_bits) {
  uintmax_t u = from_header(field, size, "mode_t", 0, mode_field_max, false, false);
  if (u == UINTMAX_MAX) {
    // The failure was reported; a mode the archive did not validly give
    // grants nothing (the all-ones value would mean set-id and writable by all).
    if (high_bits) *high_bits = 0;
    return 0;
  }
  // The stored bits are this system's bits on every host we know of, but
  // map them one by one so that nothing depends on that.
  mode_t mode = ((u & TSUID ? S_ISUID : 0) | (u & TSGID ? S_ISGID : 0) | (u & TSVTX ? S_ISVTX : 0) |
                 (u & TUREAD ? S_IRUSR : 0) | (u & TUWRITE ? S_IWUSR : 0) | (u & TUEXEC ? S_IXUSR : 0) |
                 (u & TGREAD ? S_IRGRP : 0) | (u & TGWRITE ? S_IWGRP : 0) | (u & TGEXEC ? S_IXGRP : 0) |
                 (u & TOREAD ? S_IROTH : 0) | (u & TOWRITE ? S_IWOTH : 0) | (u & TOEXEC ? S_IXOTH : 0));
  if (high_bits) *high_bits = (u & ~static_cast<uintmax_t>(07777)) != 0;
  return mode;
}

uid_t uid_from_header(const char* field, size_t size) {
  return static_cast<uid_t>(from_header(field, size, "uid_t", minimum_magnitude<uid_t>(), type_maximum<uid_t>(),
                                        false, false));
}

gid_t gid_from_header(const char* field, size_t size) {
  return static_cast<gid_t>(from_header(field, size, "gid_t", minimum_magnitude<gid_t>(), type_maximum<gid_t>(),
                                        false, false));
}

time_t time_from_header(const char* field, size_t size) {
  return static_cast<time_t>(from_header(field, size, "time_t", minimum_magnitude<time_t>(),
                                         static_cast<uintmax_t>(type_maximum<time_t>()), false, false));
}

off_t off_from_header(const char* field, size_t size) {
  // Negative sizes are refused.
  return static_cast<off_t>(
      from_header(field, size, "off_t", 0, static_cast<uintmax_t>(type_maximum<off_t>()), false, false));
}

size_t size_from_header(const char* field, size_t size) {
  return static_cast<size_t>(from_header(field, size, "size_t", 0, type_maximum<size_t>(), false, false));
}

unsigned major_from_header(const char* field, size_t size) {
  return static_cast<unsigned>(from_header(field, size, "major_t", 0, type_maximum<unsigned>(), false, false));
}

unsigned minor_from_header(const char* field, size_t size) {
  return static_cast<unsigned>(from_header(field, size, "minor_t", 0, type_maximum<unsigned>(), false, false));
}

uintmax_t uintmax_from_header(const char* field, size_t size) {
  return from_header(field, size, "uintmax_t", 0, UINTMAX_MAX, false, false);
}

// ---------------------------------------------------------------------------
// Checksum.

header_status pelk_checksum(union block* header, bool silent) {
  // One pass over the block for the usual sum of unsigned bytes; the sum
  // of signed bytes that some old writers stored is taken only when that
  // one does not match.
#if defined(__SSE2__) && defined(__x86_64__)
  // Sixteen bytes at a time, summed in two 64-bit lanes.
  __m128i lanes = _mm_setzero_si128();
  for (int i = 0; i < BLOCKSIZE; i += 16)
    lanes = _mm_add_epi64(lanes, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(header->buffer + i)),
                                              _mm_setzero_si128()));
  unsigned long unsigned_sum = static_cast<unsigned long>(_mm_cvtsi128_si64(lanes)) +
                               static_cast<unsigned long>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#else
  // Eight bytes at a time, in four 16-bit lanes (64 words of at most 510
  // a lane cannot carry over).
  uint64_t lanes = 0;
  for (int i = 0; i < BLOCKSIZE; i += 8) {
    uint64_t w;
    memcpy(&w, header->buffer + i, sizeof w);
    lanes += (w & 0x00ff00ff00ff00ffULL) + ((w >> 8) & 0x00ff00ff00ff00ffULL);
  }
  unsigned long unsigned_sum = (lanes & 0xffff) + ((lanes >> 16) & 0xffff) + ((lanes >> 32) & 0xffff) + (lanes >> 48);
#endif
  if (unsigned_sum == 0) return HEADER_ZERO_BLOCK;

  // The checksum field itself counts as blanks.
  const char* chk = header->header.chksum;
  for (size_t i = 0; i < sizeof header->header.chksum; i++) unsigned_sum -= static_cast<unsigned char>(chk[i]);
  unsigned_sum += ' ' * sizeof header->header.chksum;

  uintmax_t recorded = from_header(chk, sizeof header->header.chksum, nullptr, 0, INT_MAX, true, silent);
  if (recorded == UINTMAX_MAX) return HEADER_FAILURE;
  if (recorded == unsigned_sum) return HEADER_SUCCESS;

  long signed_sum = 0;
  for (int i = 0; i < BLOCKSIZE; i++) signed_sum += static_cast<signed char>(header->buffer[i]);
  for (size_t i = 0; i < sizeof header->header.chksum; i++) signed_sum -= static_cast<signed char>(chk[i]);
  signed_sum += ' ' * static_cast<long>(sizeof header->header.chksum);
  return static_cast<intmax_t>(recorded) == signed_sum ? HEADER_SUCCESS : HEADER_FAILURE;
}
