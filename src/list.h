// The header reader: the reading of the next member header (with its
// long-name records and extended headers) into a member record; the numeric
// fields and the checksum it uses are in header_fields.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common.h"
#include "header_fields.h"
// The header reader fills the current member's globals of member.h.
#include "member.h"

// Reads the next member header into *info and stores its address in
// *return_block.  In read_header_auto long names and extended headers are
// consumed on the way; read_header_x_raw stops at them with
// HEADER_SUCCESS_EXTENDED; read_header_x_global returns that right after a
// global header.  The header block itself is not consumed.
header_status read_header(union block** return_block, pelk_stat_info* info, read_header_mode mode);

// Fills *info from the header fields and the member's extended header,
// detects the format, and rewrites the names.  With do_user_group the owner
// ids are looked up by the owner names of this system.
void decode_header(union block* header, pelk_stat_info* info, pelk_format* format_pointer,
                   bool do_user_group);

// Skips the current member (header decoded) with its data.
void skip_member();

