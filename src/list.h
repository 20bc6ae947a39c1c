// The header reader: the reading of the next member header (with its
// long-name records and extended headers before it, and the extension
// blocks of an old sparse header after it) into a member record; the
// numeric fields and the checksum it uses are in header_fields.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common.h"
#include "member.h"

// Chooses whether a member, named but not yet decoded, is wanted; one that
// is not is decoded only with its owner ids as stored.  The member loop's
// name selection.
using member_chooser = bool (*)(member& m);

// Reads the next member into m, released first: its long-name records and
// extended headers, then its header block (m.header, not passed; its place
// in m.header_ordinal), and decodes it as far as decoding asks: the format
// (m.format, kept from the last member otherwise), status, extended
// records, sparse status and the map an old sparse header holds, with the
// names rewritten by --transform.  Such a header is passed together with
// its extension blocks (m.header_passed, m.header then a copy), so that
// the member comes out complete and the next block is its first data
// block; a map refused there is reported and marked (m.sparse_map_refused).
// With read_header_x_raw it stops at the first long-name record or
// extended header with HEADER_SUCCESS_EXTENDED, with read_header_x_global
// right after a global header; only a member header read (HEADER_SUCCESS)
// is decoded.
header_status read_member(member& m, read_header_mode mode, member_decoding decoding,
                          member_chooser choose = nullptr);

// Marks the header of member m read (the extension blocks of an old sparse
// header were taken with it) and returns the archive ordinal of its header
// block; once passed, calling it again does nothing more.
off_t pass_member_header(member& m);

// For a member read by names only, which copying takes as it stands: passes
// its header with the extension blocks an old sparse header has after it,
// handing each of those to keep (when given) before it is passed.  False
// when the archive ends among them (reported).
bool pass_raw_member_header(member& m, void (*keep)(const union block* ext));

// The last global extended header block read, or null.
const union block* last_global_header();

// The format of the archive as its member headers show it so far: that of
// the last member read_member decoded, DEFAULT_FORMAT before the first.
pelk_format last_member_format();

// Fills *info from a header block that was not read through read_member
// (one made up for a listing line) and detects its format.  With
// do_user_group the owner ids are looked up by the owner names of this
// system.
void decode_header(union block* header, pelk_stat_info* info, pelk_format* format_pointer,
                   bool do_user_group);

// Skips member m (header decoded) with its data.
void skip_member(member& m);
