// Member listing: the -t and -tv lines, the directory-creation line, the
// volume label line and the --test-label subcommand.
#include "listing.h"
#include "misc.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "buffer.h"
#include "common.h"
#include "dumpdir.h"
#include "format.h"
#include "header_block.h"
#include "header_fields.h"
#include "header_writer.h"
#include "kuv/json.h"
#include "kuv/quotearg.h"
#include "list.h"
#include "member.h"
#include "names.h"
#include "paxerror.h"
#include "progress.h"
#include "xattrs.h"
#include "xheader.h"

// "." and the nanoseconds without trailing zeros; nothing for a whole second.
static std::string ns_fraction(long ns) {
  char buf[TIMESPEC_STRSIZE_BOUND];
  return ns > 0 ? code_ns_fraction(ns, buf) : "";
}

// Writes tm as "YYYY-MM-DD HH:MM", with ":SS" when full, and a NUL into
// buf, for a year of four digits and fields of at most two; returns false,
// writing nothing, for any other time, which the caller formats in full.
static bool fill_calendar_time(char* buf, const struct tm& tm, bool full) {
  long year = tm.tm_year + 1900L;
  int fields[] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  if (year < 0 || year > 9999) return false;
  for (int f : fields)
    if (f < 0 || f > 99) return false;
  char* p = buf;
  for (long div = 1000; div; div /= 10) *p++ = static_cast<char>('0' + year / div % 10);
  const char seps[] = "-- ::";
  for (int i = 0; i < (full ? 5 : 4); i++) {
    *p++ = seps[i];
    *p++ = static_cast<char>('0' + fields[i] / 10);
    *p++ = static_cast<char>('0' + fields[i] % 10);
  }
  *p = '\0';
  return true;
}

static struct tm* broken_down(time_t s, struct tm* tm) {
  return utc_option ? gmtime_r(&s, tm) : localtime_r(&s, tm);
}

// The short form of pelktime into buf, without making a string, for the
// times the calendar writes in four-digit years; false for the others.
static bool short_calendar_time(char* buf, struct timespec t) {
  struct tm tm {};
  return broken_down(t.tv_sec, &tm) && fill_calendar_time(buf, tm, false);
}

std::string pelktime(struct timespec t, bool full) {
  time_t s = t.tv_sec;
  long ns = t.tv_nsec;
  struct tm tm {};
  struct tm* p = broken_down(s, &tm);
  std::string fraction = full ? ns_fraction(ns) : "";
  char buf[64];
  if (p && fill_calendar_time(buf, tm, full)) return buf + fraction;
  if (p) {
    if (full)
      snprintf(buf, sizeof buf, "%04ld-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900L, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
      snprintf(buf, sizeof buf, "%04ld-%02d-%02d %02d:%02d", tm.tm_year + 1900L, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf + fraction;
  }
  // Out of the calendar's reach: the plain count of seconds.  A negative
  // time with a fraction is shown as its truncated seconds and the fraction
  // towards zero, so -1.5 s reads "-1.5".
  if (s < 0 && ns) {
    s++;
    ns = 1000000000 - ns;
    fraction = full ? ns_fraction(ns) : "";
  }
  std::string digits = std::to_string(static_cast<intmax_t>(s));
  if (s == 0 && t.tv_sec < 0) digits = "-0";
  if (full) return digits + fraction;
  snprintf(buf, sizeof buf, "%6s", digits.c_str());
  return buf;
}

// The owner (or group) column: the name from the header unless the format
// has no names or numbers were asked for; else the number.
static std::string owner_text(const format_row& row, const std::string& name, const char* field, size_t size,
                              uintmax_t decoded, bool decoded_ok) {
  if (!name.empty() && row.owner_names && !numeric_owner_option) return name;
  // The id extraction applies: an extended header (the member's own or a
  // global one, in any format that follows it) or a --pax-option record
  // may give it where the field holds a stand-in.  An id that could not be
  // read at all is shown from the field below.
  if (decoded_ok) return std::to_string(decoded);
  // The field was read (and any trouble reported) when the header was
  // decoded; the listing reads it again silently.
  uintmax_t u = from_header(field, size, nullptr, 0, UINTMAX_MAX, false, true);
  if (u != UINTMAX_MAX) return std::to_string(u);
  // Not a plain unsigned number (say a negative base-256 one): show it signed.
  uintmax_t v = from_header(field, size, nullptr, static_cast<uintmax_t>(LONG_MAX) + 1,
                            LONG_MAX, false, true);
  char buf[32];
  snprintf(buf, sizeof buf, "%ld", static_cast<long>(static_cast<intmax_t>(v)));
  return buf;
}

static char type_character(char typeflag, const std::string& shown) {
  switch (typeflag) {
    case AREGTYPE:
    case REGTYPE:
    case KUVTYPE_SPARSE:
      return !shown.empty() && shown.back() == '/' ? 'd' : '-';
    case DIRTYPE:
    case KUVTYPE_DUMPDIR:
      return 'd';
    case LNKTYPE: return 'h';
    case SYMTYPE: return 'l';
    case CHRTYPE: return 'c';
    case BLKTYPE: return 'b';
    case FIFOTYPE: return 'p';
    case CONTTYPE: return 'C';
    case KUVTYPE_MULTIVOL: return 'M';
    case KUVTYPE_VOLHDR:
      volume_label_printed = true;
      return 'V';
    case KUVTYPE_LONGLINK:
    case KUVTYPE_LONGNAME:
      // The header reader normally consumes these; one that gets here is
      // still listed so the archive's contents stay visible.
      paxerror(0, "Unexpected long name header");
      return 'L';
    default:
      return '?';
  }
}

static int (*volume_number_hook)() = nullptr;

void set_listing_volume_hook(int (*hook)()) { volume_number_hook = hook; }

// The name of each member type in the JSON listing.
static const char* json_type_name(char typeflag, const std::string& shown) {
  switch (type_character(typeflag, shown)) {
    case '-': return "file";
    case 'd': return "directory";
    case 'h': return "hardlink";
    case 'l': return "symlink";
    case 'c': return "character-device";
    case 'b': return "block-device";
    case 'p': return "fifo";
    case 'C': return "contiguous";
    case 'M': return "continuation";
    case 'V': return "volume-label";
    case 'L': return typeflag == KUVTYPE_LONGLINK ? "long-link" : "long-name";
    default: return "unknown";
  }
}

static void json_field(std::string& out, const char* key) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
}

static void json_number(std::string& out, const char* key, intmax_t value) {
  json_field(out, key);
  out += std::to_string(value);
}

static void json_text(std::string& out, const char* key, const std::string& value) {
  json_field(out, key);
  json_append_string(out, value);
}

// One member as a JSON object on one line; the field names are documented
// in the manual and stay as they are.
static void print_json_header(const pelk_stat_info* st, const union block* blk, const std::string& shown, off_t block) {
  char typeflag = blk->header.typeflag;
  std::string out = "{";
  json_text(out, "name", shown);
  const char* type = json_type_name(typeflag, shown);
  json_text(out, "type", type);
  json_number(out, "mode", st->st.st_mode & 07777);
  json_number(out, "uid", static_cast<intmax_t>(st->st.st_uid));
  json_number(out, "gid", static_cast<intmax_t>(st->st.st_gid));
  json_text(out, "uname", st->uname);
  json_text(out, "gname", st->gname);
  json_number(out, "size", st->sparse ? st->stored_size : st->st.st_size);
  // The seconds and nanoseconds exactly; "mtime" as one number for readers
  // that take a fraction of a second as it comes.
  json_field(out, "mtime");
  intmax_t sec = st->mtime.tv_sec;
  long ns = st->mtime.tv_nsec;
  if (sec < 0 && ns)  // -1.5 s is kept as -2 and 0.5
    out += "-" + std::to_string(-(sec + 1)) + ns_fraction(1000000000 - ns);
  else
    out += std::to_string(sec) + ns_fraction(ns);
  json_number(out, "mtime_sec", static_cast<intmax_t>(st->mtime.tv_sec));
  json_number(out, "mtime_nsec", st->mtime.tv_nsec);
  if (typeflag == SYMTYPE || typeflag == LNKTYPE) json_text(out, "link_target", st->link_target);
  if (typeflag == CHRTYPE || typeflag == BLKTYPE) {
    json_number(out, "devmajor", static_cast<intmax_t>(major(st->st.st_rdev)));
    json_number(out, "devminor", static_cast<intmax_t>(minor(st->st.st_rdev)));
  }
  if (st->sparse) json_number(out, "real_size", st->st.st_size);
  if (typeflag == KUVTYPE_MULTIVOL)
    json_number(out, "offset", static_cast<intmax_t>(from_header(blk->oldkuv.offset, sizeof blk->oldkuv.offset,
                                                                 nullptr, 0, UINTMAX_MAX, false, false)));
  if (multi_volume_option && volume_number_hook) json_number(out, "volume", volume_number_hook());
  if (block >= 0) json_number(out, "block", block);
  if (strcmp(type, "unknown") == 0) json_text(out, "typeflag", std::string(1, typeflag));
  out += "}\n";
  fputs(out.c_str(), stdlis);
}

// The line of the header blk of a member whose status is st, read in (or
// written in) format; records_before is the number of blocks of long-name
// records in front of the header.
static void print_line(const pelk_stat_info* st, const union block* blk, pelk_format format,
                       size_t records_before, off_t block_ordinal) {
  progress_erase();  // the listing may share the terminal with the progress line
  const std::string& shown = show_transformed_names_option
                                 ? (st->name.empty() ? st->stored_name : st->name)
                                 : (st->stored_name.empty() ? st->name : st->stored_name);

  off_t block = -1;
  if (block_number_option) {
    block = block_ordinal < 0 ? current_block_ordinal() : block_ordinal;
    // The member starts at its long-name records, not at its own header.
    block -= static_cast<off_t>(records_before);
  }
  if (list_format_option == LIST_FORMAT_JSON) {
    print_json_header(st, blk, shown, block);
    return;
  }
  if (block_number_option) fprintf(stdlis, "block %jd: ", static_cast<intmax_t>(block));

  if (verbose_option <= 1) {
    fputs(quotearg(shown.c_str()), stdlis);
    putc('\n', stdlis);
    return;
  }

  char typeflag = blk->header.typeflag;
  char modes[12];
  modes[0] = type_character(typeflag, shown);
  pax_decode_mode(st->st.st_mode, modes + 1);
  modes[10] = xattrs_mode_mark(st->xattrs);
  modes[11] = '\0';

  char timebuf[64];
  std::string other_time;
  const char* timetext = timebuf;
  if (!short_calendar_time(timebuf, st->mtime)) {
    other_time = pelktime(st->mtime, false);
    timetext = other_time.c_str();
  }
  size_t timelen = strlen(timetext);
  if (static_cast<int>(timelen) > datewidth) datewidth = static_cast<int>(timelen);

  const format_row& row = format_row_of(format);
  std::string user = owner_text(row, st->uname, blk->header.uid, sizeof blk->header.uid, st->st.st_uid,
                                st->st.st_uid != static_cast<uid_t>(-1));
  std::string group = owner_text(row, st->gname, blk->header.gid, sizeof blk->header.gid, st->st.st_gid,
                                 st->st.st_gid != static_cast<gid_t>(-1));

  char sizebuf[64];
  char* sizeend;
  if (typeflag == CHRTYPE || typeflag == BLKTYPE) {
    sizeend = std::to_chars(sizebuf, sizebuf + 30, static_cast<unsigned long>(major(st->st.st_rdev))).ptr;
    *sizeend++ = ',';
    sizeend = std::to_chars(sizeend, sizeend + 30, static_cast<unsigned long>(minor(st->st.st_rdev))).ptr;
  } else {
    sizeend = std::to_chars(sizebuf, sizebuf + sizeof sizebuf, static_cast<intmax_t>(st->st.st_size)).ptr;
  }
  int sizelen = static_cast<int>(sizeend - sizebuf);

  int pad = static_cast<int>(user.size() + 1 + group.size() + 1) + sizelen;
  if (pad > ugswidth) ugswidth = pad;

  // The line is put together here and written at once.  The texts are
  // taken up to a NUL, as a C string would be; the columns stay aligned
  // by the widths that only grow.
  static std::string line;  // keeps its room from line to line
  line.clear();
  line += modes;
  line += ' ';
  line += user.c_str();
  line += '/';
  line += group.c_str();
  line += ' ';
  line.append(static_cast<size_t>(ugswidth - pad), ' ');
  line.append(sizebuf, static_cast<size_t>(sizelen));
  line += ' ';
  line += timetext;
  if (static_cast<size_t>(datewidth) > timelen) line.append(static_cast<size_t>(datewidth) - timelen, ' ');
  line += ' ';
  line += quotearg(shown.c_str());
  fwrite(line.data(), 1, line.size(), stdlis);

  switch (typeflag) {
    case SYMTYPE:
      fputs(" -> ", stdlis);
      fputs(quotearg(st->link_target.c_str()), stdlis);
      putc('\n', stdlis);
      break;
    case LNKTYPE:
      fputs(" link to ", stdlis);
      fputs(quotearg(st->link_target.c_str()), stdlis);
      putc('\n', stdlis);
      break;
    case AREGTYPE:
    case REGTYPE:
    case CHRTYPE:
    case BLKTYPE:
    case DIRTYPE:
    case FIFOTYPE:
    case CONTTYPE:
    case KUVTYPE_DUMPDIR:
    case KUVTYPE_SPARSE:
      putc('\n', stdlis);
      break;
    case KUVTYPE_LONGLINK:
      fputs("--Long Link--\n", stdlis);
      break;
    case KUVTYPE_LONGNAME:
      fputs("--Long Name--\n", stdlis);
      break;
    case KUVTYPE_VOLHDR:
      fputs("--Volume Header--\n", stdlis);
      break;
    case KUVTYPE_MULTIVOL:
      fprintf(stdlis, "--Continued at byte %ju--\n",
              from_header(blk->oldkuv.offset, sizeof blk->oldkuv.offset, nullptr, 0, UINTMAX_MAX,
                          false, false));
      break;
    default: {
      char type[2] = {typeflag, '\0'};
      fprintf(stdlis, " unknown file type %s\n", quote(type));
      break;
    }
  }
}

static void print_label_line(pelk_format format, size_t records_before);

// print_line, after the volume label's line where the format keeps the
// label in a global header and it was not listed yet.
static void print_line_after_label(const pelk_stat_info* st, const union block* blk, pelk_format format,
                                   size_t records_before, off_t block_ordinal) {
  progress_erase();
  if (format_row_of(format).volume_label == volume_label_store::global_record && !volume_label_printed &&
      volume_label) {
    print_label_line(format, records_before);
    volume_label_printed = true;
  }
  print_line(st, blk, format, records_before, block_ordinal);
}

void simple_print_header(const member& m, off_t block_ordinal) {
  print_line(&m.info, m.header, m.format, m.long_name_blocks + m.long_link_blocks, block_ordinal);
}

void print_header(const member& m, off_t block_ordinal) {
  print_line_after_label(&m.info, m.header, m.format, m.long_name_blocks + m.long_link_blocks, block_ordinal);
}

void list_written_header(pelk_stat_info* st, union block* header, off_t block_ordinal) {
  if (!verbose_option) return;
  // The writer gives the member's first block, before its long-name
  // records: nothing to count back over.
  print_line_after_label(st, header, writing_format().format, 0, block_ordinal);
}

std::optional<std::string> drop_volume_label_suffix(const std::string& label) {
  static const char suffix[] = " Volume ";
  const size_t suffix_len = sizeof suffix - 1;
  size_t end = label.size();
  while (end > 0 && label[end - 1] >= '0' && label[end - 1] <= '9') end--;
  if (end <= suffix_len || label.compare(end - suffix_len, suffix_len, suffix) != 0) return {};
  return label.substr(0, end - suffix_len);
}

static void print_label_line(pelk_format format, size_t records_before) {
  union block vblk;
  // The label's time is that of the global header that carried it.
  fill_label_block(&vblk, last_global_header());

  pelk_stat_info vstat;
  pelk_stat_init(&vstat);
  vstat.name = ".";
  vstat.stored_name = ".";
  pelk_format fmt = DEFAULT_FORMAT;
  decode_header(&vblk, &vstat, &fmt, false);
  vstat.name = volume_label ? *volume_label : std::string();
  vstat.stored_name = vstat.name;
  print_line(&vstat, &vblk, format, records_before, 0);
  pelk_stat_destroy(&vstat);
}

void print_volume_label(const member& m) { print_label_line(m.format, m.long_name_blocks + m.long_link_blocks); }

void test_archive_label() {
  base64_init();
  name_gather();
  open_archive(ACCESS_READ);
  member m;
  if (read_member(m, read_header_auto, member_decoding::fields) == HEADER_SUCCESS) {
    if (m.header->header.typeflag == KUVTYPE_VOLHDR)
      volume_label = field_text(m.header->header.name, sizeof m.header->header.name);
  }
  // A global header read on the way may have named the archive even when
  // no member follows it.
  if (volume_label) {
    bool matched = name_match(volume_label->c_str());
    if (!matched && multi_volume_option) {
      std::optional<std::string> base = drop_volume_label_suffix(*volume_label);
      matched = base && name_match(base->c_str());
    }
    if (matched && verbose_option) print_volume_label(m);
  }
  close_archive();
  names_notfound();
}

void list_archive(member& m) {
  if (verbose_option) print_header(m, m.header_ordinal);
  if (verbose_option > 2 && list_format_option == LIST_FORMAT_TEXT) xattrs_print_names(m.info.xattrs, stdlis);
  if (incremental_option && verbose_option > 2 && list_format_option == LIST_FORMAT_TEXT && is_dumpdir(m))
    list_dumpdir(m.info.dumpdir->data(), m.info.dumpdir->size());
  skip_member(m);
}

void print_for_mkdir(const char* dirname, size_t length, mode_t mode, off_t block_ordinal) {
  // A made directory is no member: it has no place among the JSON objects.
  if (verbose_option <= 1 || list_format_option == LIST_FORMAT_JSON) return;
  char modes[11];
  modes[0] = 'd';
  pax_decode_mode(mode, modes + 1);
  if (block_number_option)
    fprintf(stdlis, "block %jd: ",
            static_cast<intmax_t>(block_ordinal < 0 ? current_block_ordinal() : block_ordinal));
  int shown = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  fprintf(stdlis, "%s %*s %.*s\n", modes, ugswidth + 1 + datewidth, "Creating directory:", shown,
          quotearg(dirname));
}
