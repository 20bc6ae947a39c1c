// The member record: one archive member as the header codec reads and
// writes it, with the format it is in, its header block and the long-name
// and extended records it came with.
//
// The reader fills the record (read_member, list.h) and every operation
// takes it by parameter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "common.h"

struct member {
  pelk_stat_info info;                 // names, status, extended records (info.ext_header)
  pelk_format format = DEFAULT_FORMAT;  // the format it was read in, or is written in
  char typeflag = 0;                   // 0 when written: the format's regular-file type
  union block* header = nullptr;       // its header block, in the record buffer (but see below)
  // Where its header block lies in the archive, and whether the reader has
  // passed it already: an old sparse header with extension blocks behind
  // it is passed with them, and header then points at header_copy.
  off_t header_ordinal = 0;
  bool header_passed = false;
  std::unique_ptr<union block> header_copy;
  size_t extension_blocks = 0;  // the extension blocks passed with it
  // The map of such a header was refused when it was read (and reported
  // then): the member's data is passed over, not used.
  bool sparse_map_refused = false;
  // What the writer stores instead of the member's own name and size, when
  // they differ (a sparse member's pax header): empty and negative when not.
  // The -v line still shows the member's own.
  std::string header_name;
  off_t header_size = -1;
  // The dumpdir of a directory written by an incremental dump (entries ended
  // by NUL, the whole by an empty entry; borrowed), or null.
  const char* dumpdir = nullptr;
  // The long-name records that named it and its link target: header block
  // and data, zero-padded to whole blocks (empty and 0 when none).
  std::string long_name;
  size_t long_name_blocks = 0;
  std::string long_link;
  size_t long_link_blocks = 0;
};

// How far read_member decodes the member it reads.
enum class member_decoding {
  names,   // the names only, as the header block and its records give them
  fields,  // every field, the owner ids as stored
  owners,  // every field, the owner ids looked up by the owner names of this system
};
