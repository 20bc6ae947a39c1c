// The star row, read only: the ustar magic with access and change times
// where the long prefix would end, and the old sparse header at its own
// offsets.
#include "common.h"
#include "format.h"
#include "header_block.h"

// Tells star headers from ustar ones by their content, since both carry the same magic, and gives
// the format table the row for reading them. The detector relies on the layout check, which
// samples the end of the prefix and the two time fields.
static bool isodigit(char c) { return '0' <= c && c <= '7'; }

// Samples two of the 12 bytes: "00000000000 " passes, an all-NUL field does not.
static bool star_times_p(const char* field) { return isodigit(field[0]) && field[11] == ' '; }

bool star_header_p(const union block* h) {
  // prefix[130] is block byte 475, just before atime at 476. A NUL-padded ustar prefix of 130
  // bytes or fewer leaves NULs in atime, which fail the digit test.
  return ustar_magic_p(h) && h->star.prefix[130] == '\0' && star_times_p(h->star.atime) &&
         star_times_p(h->star.ctime);
}

static bool star_detect(const union block* h, unsigned, bool) { return star_header_p(h); }

const format_row star_format_row = {
    .format = STAR_FORMAT,
    .name = "star",
    .alias = nullptr,
    .writable = false,
    .detect = star_detect,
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
    .read_times = header_times::star,
    .dumpdir_typeflag = false,
    .kuv_features = false,
    .label_in_name_field = false,
    .dumpdir = dumpdir_store::dumpdir_member,
    .volume_label = volume_label_store::label_header,
    .sparse = sparse_encoding::star,
    .long_name = long_name_store::refuse,
    .long_link = long_link_store::refuse,
    .may_extend = nullptr,
};
