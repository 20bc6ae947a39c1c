// The v7 row: the oldest layout, with no magic, owner names or device
// numbers, and nowhere to put a long name.
#include "common.h"
#include "format.h"
#include "header_block.h"

// Describes headers that have no magic. With nothing to test, the detector accepts every block, so
// the row has to stay last in the detection order: a row placed after it would never be reached.
static bool v7_detect(const union block*, unsigned, bool) { return true; }

// magic and version are null, so code that uses them must check first. The typeflag of a regular
// file is NUL, not '0'.
const format_row v7_format_row = {
    .format = V7_FORMAT,
    .name = "v7",
    .alias = nullptr,
    .writable = true,
    .detect = v7_detect,
    .name_field_limit = 100,
    .long_name_max = 99,
    .name_field_nul = false,
    .base256 = false,
    .signed_substitutes = false,
    .mode_file_type = true,
    .member_mode_permissions_only = true,
    .magic = nullptr,
    .version = nullptr,
    .regular_typeflag = AREGTYPE,
    .owner_names = false,
    .devices = false,
    .zero_device_fields = false,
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
    .long_name = long_name_store::refuse,
    .long_link = long_link_store::refuse,
    .may_extend = nullptr,
};
