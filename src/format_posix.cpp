// The posix row: the ustar layout with extended headers, whose records hold
// whatever the fields cannot (long names and link targets, large numbers,
// sub-second times, attributes, dumpdirs, volume labels, sparse maps).
#include "common.h"
#include "format.h"
#include "header_block.h"

static bool posix_detect(const union block* h, unsigned, bool extended) { return extended && ustar_magic_p(h); }

// posix is ustar with extended headers, so it may go on appending to an
// ustar archive.
static bool posix_may_extend(const format_row& archive) { return &archive == &ustar_format_row; }

const format_row posix_format_row = {
    .format = POSIX_FORMAT,
    .name = "posix",
    .alias = "pax",
    .writable = true,
    .detect = posix_detect,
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
    .extended_header = true,
    .subsecond_times = true,
    .incremental_times = false,
    .read_times = header_times::none,
    .dumpdir_typeflag = false,
    .kuv_features = true,
    .label_in_name_field = false,
    .dumpdir = dumpdir_store::extended_record,
    .volume_label = volume_label_store::global_record,
    .sparse = sparse_encoding::pax,
    .long_name = long_name_store::extended_record,
    .long_link = long_link_store::extended_record,
    .may_extend = posix_may_extend,
};
