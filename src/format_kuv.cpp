// The kuv and oldkuv rows: the magic "ustar  ", base-256 numbers, long-name
// records, dumpdir members, label headers and the old sparse header.
// oldkuv is the older variant: its name fields end in a NUL, its mode field
// holds the file type, and incremental dumps keep access and change times
// in its header.
#include <cstring>

#include "common.h"
#include "format.h"
#include "header_block.h"

bool kuv_magic_p(const union block* h) {
  return memcmp(h->header.magic, "ustar ", 6) == 0 && h->header.version[0] == ' ' && h->header.version[1] == '\0';
}

static bool oldkuv_detect(const union block* h, unsigned high_bits, bool) { return high_bits && kuv_magic_p(h); }
static bool kuv_detect(const union block* h, unsigned, bool) { return kuv_magic_p(h); }

const format_row kuv_format_row = {
    .format = KUV_FORMAT,
    .name = "kuv",
    .alias = nullptr,
    .writable = true,
    .detect = kuv_detect,
    .name_field_limit = 100,
    .long_name_max = 0,
    .name_field_nul = false,
    .base256 = true,
    .signed_substitutes = true,
    .mode_file_type = false,
    .member_mode_permissions_only = false,
    .magic = OLDKUV_MAGIC,
    .version = OLDKUV_MAGIC + 6,
    .regular_typeflag = REGTYPE,
    .owner_names = true,
    .devices = true,
    .zero_device_fields = false,
    .extended_header = false,
    .subsecond_times = false,
    .incremental_times = true,
    .read_times = header_times::none,
    .dumpdir_typeflag = true,
    .kuv_features = true,
    .label_in_name_field = true,
    .dumpdir = dumpdir_store::dumpdir_member,
    .volume_label = volume_label_store::label_header,
    .sparse = sparse_encoding::old_header,
    .long_name = long_name_store::long_name_record,
    .long_link = long_link_store::long_name_record,
    .may_extend = nullptr,
};

const format_row oldkuv_format_row = {
    .format = OLDKUV_FORMAT,
    .name = "oldkuv",
    .alias = nullptr,
    .writable = true,
    .detect = oldkuv_detect,
    .name_field_limit = 99,
    .long_name_max = 0,
    .name_field_nul = true,
    .base256 = true,
    .signed_substitutes = false,
    .mode_file_type = true,
    .member_mode_permissions_only = false,
    .magic = OLDKUV_MAGIC,
    .version = OLDKUV_MAGIC + 6,
    .regular_typeflag = REGTYPE,
    .owner_names = true,
    .devices = true,
    .zero_device_fields = false,
    .extended_header = false,
    .subsecond_times = false,
    .incremental_times = true,
    .read_times = header_times::oldkuv_incremental,
    .dumpdir_typeflag = true,
    .kuv_features = true,
    .label_in_name_field = true,
    .dumpdir = dumpdir_store::dumpdir_member,
    .volume_label = volume_label_store::label_header,
    .sparse = sparse_encoding::old_header,
    .long_name = long_name_store::long_name_record,
    .long_link = long_link_store::long_name_record,
    .may_extend = nullptr,
};
