// The format table: one row per archive format, holding how a header block
// of that format is recognised, the limits of its fields, what it can store
// and where, and how it stores what its fields cannot hold.  The row of the
// format being written is this module's: chosen once the command line is
// decoded (archive_format), and again by append, which writes in the
// format of the archive's last member; the row of a member is read from
// its header block.  Every question about a format is a
// question to its row.  Each row lives in a file of its own (format_v7.cpp,
// format_ustar.cpp, format_kuv.cpp, format_posix.cpp, format_star.cpp),
// which is the only place that names the format's enumerator.
#pragma once

#include <cstddef>
#include <ctime>

#include "common.h"

// Where a name longer than the name field goes.
enum class long_name_store {
  refuse,           // nowhere: the member is not dumped
  prefix_split,     // split over the prefix and name fields at a slash
  extended_record,  // a "path" record of the extended header
  long_name_record, // a long-name record ahead of the member
};

// Where a link target longer than the linkname field goes.
enum class long_link_store { refuse, extended_record, long_name_record };

// The representation of sparse members (the sparse code's table of
// operations is indexed by it).
enum class sparse_encoding {
  none,
  old_header,  // the map in the header and its extension blocks
  pax,         // extended-header records, with the map at the start of the data
  star,        // the old header layout at the star offsets (read only)
};

// Where the access and change times of a member header are read from.
enum class header_times {
  none,                // not stored: the start time stands in
  oldkuv_incremental,  // the oldkuv fields, when reading incrementally
  star,                // the star fields
};

// Where dumpdirs and volume labels go when written.
enum class dumpdir_store { dumpdir_member, extended_record };
enum class volume_label_store { label_header, global_record };

struct format_row {
  pelk_format format;
  // The name that -H takes and that messages and the environment of
  // commands show; alias is a second name -H takes (or null).
  const char* name;
  const char* alias;
  // Whether archives are written in it (star is read only).
  bool writable;

  // Detection.  Rows are tried in the order of the table; the first whose
  // detect accepts the header block is the member's format.  high_bits are
  // the mode field's bits above the file type, extended tells whether an
  // extended header came with the member.
  bool (*detect)(const union block* header, unsigned high_bits, bool extended);

  // Field limits.
  size_t name_field_limit;  // the longest name or link target in one field
  size_t long_name_max;     // the longest name, told when a longer one is refused
  bool name_field_nul;      // the last byte of a name field is always NUL
  bool base256;             // numbers too large for octal go in base 256
  bool signed_substitutes;  // a substituted id may be negative
  bool mode_file_type;      // the mode field holds the file type bits too
  bool member_mode_permissions_only;  // member headers drop the type bits first
  const char* magic;        // magic and version fields; null when the layout has none
  const char* version;
  char regular_typeflag;

  // Capabilities.
  bool owner_names;         // the owner and group name fields exist
  bool devices;             // the device-number fields (and the types of devices and FIFOs) exist
  bool zero_device_fields;  // a member other than a device gets zero device numbers
  bool extended_header;     // per-member and global extended headers
  bool subsecond_times;     // times keep their nanoseconds
  bool incremental_times;   // incremental dumps store access and change times in the header
  header_times read_times;
  bool dumpdir_typeflag;    // a member of typeflag D is a dumpdir
  bool kuv_features;        // incremental dumps, volumes, sparse members and created labels
  bool label_in_name_field; // a volume label must fit the name field
  dumpdir_store dumpdir;
  volume_label_store volume_label;
  sparse_encoding sparse;

  // Overflow hooks: where what the fields cannot hold goes.
  long_name_store long_name;
  long_link_store long_link;

  // Whether this format, named on the command line, may append to an
  // archive of format archive (as its own format); null when it never does.
  bool (*may_extend)(const format_row& archive);
};

// The rows, each defined in its own file.
extern const format_row v7_format_row;
extern const format_row ustar_format_row;
extern const format_row kuv_format_row;
extern const format_row oldkuv_format_row;
extern const format_row posix_format_row;
extern const format_row star_format_row;

// The row of format; DEFAULT_FORMAT (no format chosen or read yet) has a
// row of its own that can store nothing beyond the plain fields.
const format_row& format_row_of(pelk_format format);
// The row of the format being written, and its choice.  No format is
// chosen (DEFAULT_FORMAT's row) until set_writing_format is called.
const format_row& writing_format();
void set_writing_format(pelk_format format);
// The row of the format that header is in.
const format_row& detect_format(const union block* header, unsigned high_bits, bool extended);

// The format to write when the command line named none (chosen): posix
// when extended records are wanted, else kuv.
pelk_format format_or_default(pelk_format chosen, bool extended_wanted);

// format, or fallback when format is none (nothing read yet).
pelk_format known_format_or(pelk_format format, pelk_format fallback);

// The name of a writable format ("unknown?" for others and for none); the
// format that name (or an alias) selects for writing.
const char* archive_format_string(int format);
bool archive_format_from_name(const char* name, pelk_format* format);

// Compares two times at the resolution of the format being written.
int pelk_timespec_cmp(struct timespec a, struct timespec b);

// The magic checks: the ustar magic; the kuv and oldkuv magic; the star
// layout (ustar magic, with the star time fields where the long prefix
// would end).
bool ustar_magic_p(const union block* header);
bool kuv_magic_p(const union block* header);
bool star_header_p(const union block* header);
