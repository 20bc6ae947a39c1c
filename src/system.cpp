// System helpers around the archive descriptor.
#include "system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "buffer.h"
#include "common.h"
#include "list.h"
#include "paxerror.h"

struct magic_entry {
  compress_type type;
  size_t length;
  const char* bytes;
  const char* program;
  const char* option;
};

static const magic_entry magic_table[] = {
    {ct_plain, 0, nullptr, nullptr, nullptr},
    {ct_unknown, 0, nullptr, nullptr, nullptr},
    {ct_compress, 2, "\037\235", "compress", "-Z"},
    {ct_gzip, 2, "\037\213", "gzip", "-z"},
    {ct_bzip2, 3, "BZh", "bzip2", "-j"},
    {ct_lzip, 4, "LZIP", "lzip", "--lzip"},
    {ct_lzma, 6, "\xFFLZMA", "lzma", "--lzma"},  // the sixth byte is the NUL
    {ct_lzop, 4, "\211LZO", "lzop", "--lzop"},
    {ct_xz, 6, "\xFD" "7zXZ", "xz", "-J"},       // likewise
};

const char* compress_program_name(compress_type type) { return magic_table[type].program; }
const char* compress_option_name(compress_type type) { return magic_table[type].option; }

compress_type check_compressed_archive(bool* is_short) {
  // A first read shorter than a block leaves zeros behind it, which no magic
  // starts with and which no header checksum accepts.
  memset(record_start->buffer, 0, BLOCKSIZE);
  bool saved = read_full_records;
  read_full_records = true;
  flush_read();
  read_full_records = saved;

  bool short_read = record_end == record_start;
  if (is_short) *is_short = short_read;
  if (pelk_checksum(record_start, true) == HEADER_SUCCESS) return ct_plain;
  for (const magic_entry& m : magic_table) {
    if (m.length && memcmp(record_start->buffer, m.bytes, m.length) == 0) return m.type;
  }
  return ct_unknown;
}

int open_compressed_archive(bool* first_record_read) {
  *first_record_read = false;
  archive = open(current_archive_name(), O_RDONLY);
  if (archive < 0) return archive;
  // The first read needs to know whether the archive is a device.
  if (!sys_get_archive_stat()) return archive;
  if (multi_volume_option) return archive;
  // Starting a decompressing child for a filter program, or for a
  // compressed archive found by its magic, lives in the filter module; until
  // then the archive is read as it is.
  if (use_compress_program_option) return archive;

  bool is_short = false;
  check_compressed_archive(&is_short);
  *first_record_read = true;
  if (is_short) paxerror(0, "This does not look like a pelk archive");
  return archive;
}

void guess_seekable_archive() {
  if (seek_option != -1) {
    seekable_archive = seek_option != 0;
    return;
  }
  struct stat st {};
  seekable_archive = !multi_volume_option && !use_compress_program_option && !remote_handle_p(archive) &&
                     fstat(archive, &st) == 0 && S_ISREG(st.st_mode);
}

bool sys_get_archive_stat() {
  if (remote_handle_p(archive)) {
    archive_stat = {};
    return true;
  }
  return fstat(archive, &archive_stat) == 0;
}

void sys_save_archive_dev_ino() {
  if (!remote_handle_p(archive) && S_ISREG(archive_stat.st_mode)) {
    ar_dev = archive_stat.st_dev;
    ar_ino = archive_stat.st_ino;
  } else {
    ar_dev = 0;
    ar_ino = 0;
  }
}

bool sys_file_is_archive(const struct stat* st) {
  return ar_dev && st->st_dev == ar_dev && st->st_ino == ar_ino;
}

void sys_detect_dev_null_output() {
  static const char dev_null[] = "/dev/null";
  struct stat null_st {};
  dev_null_output = strcmp(current_archive_name(), dev_null) == 0 ||
                    (!remote_handle_p(archive) && S_ISCHR(archive_stat.st_mode) && stat(dev_null, &null_st) == 0 &&
                     archive_stat.st_dev == null_st.st_dev && archive_stat.st_ino == null_st.st_ino);
}
