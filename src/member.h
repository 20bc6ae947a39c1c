// The member record: one archive member as the header codec reads and
// writes it, with the format it is in, its header block and the long-name
// and extended records it came with.
//
// The member loop still hands the current member to the operations through
// the globals below (and current_stat_info and current_format in common.h)
// until each operation takes it by parameter.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common.h"

struct member {
  pelk_stat_info info;                 // names, status, extended records (info.ext_header)
  pelk_format format = DEFAULT_FORMAT;  // the format it was read in, or is written in
  char typeflag = 0;                   // 0 when written: the format's regular-file type
  union block* header = nullptr;       // its header block, in the record buffer
  // The long-name records that named it and its link target: header block
  // and data, zero-padded to whole blocks (empty and 0 when none).
  std::string long_name;
  size_t long_name_blocks = 0;
  std::string long_link;
  size_t long_link_blocks = 0;
};

// The current member's header block, in the record buffer.
inline union block* current_header = nullptr;
// The long-name record that named the current member: its header block and
// data, zero-padded to recent_long_name_blocks whole blocks (empty and 0
// when none).
inline std::string recent_long_name;
inline size_t recent_long_name_blocks = 0;
// The same for the long link name.
inline std::string recent_long_link;
inline size_t recent_long_link_blocks = 0;
// A copy of the last global extended header block read.
inline std::unique_ptr<union block> recent_global_header;
