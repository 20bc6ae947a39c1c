// The ustar row: the magic "ustar" and version "00", owner names, device
// numbers, and long names split over the prefix and name fields.
#include <cstring>

#include "common.h"
#include "format.h"
#include "header_block.h"

// Recognises the ustar magic and describes the layout built on it. The six bytes compared include
// the NUL, so the kuv magic, with a blank there, does not match; the version is not looked at. The
// star and posix detectors make the same test and add conditions, so they have to be tried before
// this row.
bool ustar_magic_p(const union block* h) { return memcmp(h->header.magic, "ustar", 6) == 0; }

static bool ustar_detect(const union block* h, unsigned, bool) { return ustar_magic_p(h); }

// The longest name is 256 bytes: 155 of prefix, the slash and 100 of name.
const format_row ustar_format_row = {
    .format = USTAR_FORMAT,
    .name = "ustar",
    .alias = nullptr,
    .writable = true,
    .detect = ustar_detect,
    .name_field_limit = 100,
    .long_name_max = 256,
    .name_field_nul = false,
    .base256 = false,
    .signed_substitutes = false,
    .mode_file_type = false,
    .member_mode_permissions_only = true,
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
    .long_name = long_name_store::prefix_split,
    .long_link = long_link_store::refuse,
    .may_extend = nullptr,
};
