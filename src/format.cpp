// The format table: the rows in the order headers are recognised, the
// lookups by format and by name, and the format being written.
#include "format.h"

#include <array>
#include <cstring>

#include "common.h"
#include "header_block.h"

// A star header has the ustar magic too, and posix is ustar with an
// extended header, so both are tried before ustar; v7 takes what is left.
static const format_row* const detection_order[] = {
    &star_format_row, &posix_format_row, &ustar_format_row, &oldkuv_format_row, &kuv_format_row, &v7_format_row,
};

// Before a format is chosen or read (DEFAULT_FORMAT): no format's
// capabilities, the plain ustar layout, and no sparse encoding.
static bool no_format_detect(const union block*, unsigned, bool) { return false; }

static const format_row no_format_row = {
    .format = DEFAULT_FORMAT,
    .name = nullptr,
    .alias = nullptr,
    .writable = false,
    .detect = no_format_detect,
    .name_field_limit = 100,
    .long_name_max = 0,
    .name_field_nul = false,
    .base256 = false,
    .signed_substitutes = false,
    .mode_file_type = false,
    .member_mode_permissions_only = false,
    .magic = TMAGIC,
    .version = TVERSION,
    .regular_typeflag = REGTYPE,
    .owner_names = true,
    .devices = true,
    .zero_device_fields = true,
    .extended_header = false,
    .subsecond_times = false,
    .incremental_times = false,
    .read_times = header_times::none,
    .dumpdir_typeflag = false,
    .kuv_features = false,
    .label_in_name_field = false,
    .dumpdir = dumpdir_store::dumpdir_member,
    .volume_label = volume_label_store::label_header,
    .sparse = sparse_encoding::none,
    .long_name = long_name_store::long_name_record,
    .long_link = long_link_store::long_name_record,
    .may_extend = nullptr,
};

// Indexed by the format.
static const std::array<const format_row*, 8> rows_by_format = [] {
  std::array<const format_row*, 8> table;
  table.fill(&no_format_row);
  for (const format_row* row : detection_order) table[static_cast<size_t>(row->format)] = row;
  return table;
}();

const format_row& format_row_of(pelk_format format) {
  size_t i = static_cast<size_t>(format);
  return i < rows_by_format.size() ? *rows_by_format[i] : no_format_row;
}

static const format_row* writing_row = &no_format_row;

const format_row& writing_format() { return *writing_row; }

void set_writing_format(pelk_format format) { writing_row = &format_row_of(format); }

const format_row& detect_format(const union block* header, unsigned high_bits, bool extended) {
  for (const format_row* row : detection_order)
    if (row->detect(header, high_bits, extended)) return *row;
  return v7_format_row;
}

pelk_format format_or_default(pelk_format chosen, bool extended_wanted) {
  if (chosen != DEFAULT_FORMAT) return chosen;
  return extended_wanted ? posix_format_row.format : kuv_format_row.format;
}

pelk_format known_format_or(pelk_format format, pelk_format fallback) {
  return format != DEFAULT_FORMAT ? format : fallback;
}

// The names in the order -H lists them.
static const format_row* const named_rows[] = {
    &v7_format_row, &oldkuv_format_row, &ustar_format_row, &posix_format_row, &kuv_format_row,
};

const char* archive_format_string(int format) {
  for (const format_row* row : named_rows)
    if (row->format == format) return row->name;
  return "unknown?";
}

bool archive_format_from_name(const char* name, pelk_format* format) {
  for (const format_row* row : named_rows)
    if (strcmp(name, row->name) == 0 || (row->alias && strcmp(name, row->alias) == 0)) {
      *format = row->format;
      return true;
    }
  return false;
}

int pelk_timespec_cmp(struct timespec a, struct timespec b) {
  if (!writing_format().subsecond_times) a.tv_nsec = b.tv_nsec = 0;
  return timespec_cmp(a, b);
}
