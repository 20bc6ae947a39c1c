// Sparse members: finding the data regions of a file with holes, writing
// the member in the representation of the archive format (the kuv sparse
// header with its extension blocks, or the pax records and map), and, when
// reading, recognising sparse members, reading their maps and extracting,
// skipping or comparing their data.
//
// A map is a list of (offset, numbytes) regions of file data; the member's
// data is the bytes of the regions one after the other.  Every map written
// ends with an entry that reaches the end of the file (of size 0 when the
// file ends in a hole).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "common.h"
#include "member.h"

// ---------------------------------------------------------------------------
// The operations.

// Writes the member for the open file fd (header, map, data, and zero blocks
// up to the declared size).  dump_status_not_implemented when the archive
// format has no sparse representation or the file could not be scanned: the
// caller then archives it as a plain file (nothing has been written).
dump_status sparse_dump_file(int fd, member& m);

// Whether the member just decoded from header, of the given format, is
// sparse; and the setting of its real and stored sizes from the header
// (the sparse header formats only; pax sizes come from the records).
bool sparse_member_p(const union block* header, pelk_format format, const pelk_stat_info* st);
void sparse_fixup_header(const union block* header, pelk_format format, pelk_stat_info* st);

// Whether sparse members of the format keep their map in the header block
// and in extension blocks after it (kuv, oldkuv, star): the header reader
// reads that map with the header (sparse_decode_header_map).
bool sparse_header_map_p(pelk_format format);

// Member m, read by read_member, its header passed already.  Each starts
// from the map that came with the header; a pax 1.0 member's map text, at
// the start of its stored data, is read first.  A map refused by the
// header reader makes them pass the data over.
//
// Writes the data to fd, restoring the holes; *size_left receives the
// stored bytes not consumed, for the caller to skip.
dump_status sparse_extract_file(int fd, member& m, off_t* size_left);
// Skips the member's data.
dump_status sparse_skip_file(member& m);
// Compares the member with the file open on fd, reporting each difference
// through report (which prints the member name, ": " and the formatted
// text, and raises the exit status); the member's data is consumed in every
// case.  True when they match.
using sparse_difference_reporter = void (*)(const pelk_stat_info* st, const char* fmt, ...);
bool sparse_diff_file(int fd, member& m, sparse_difference_reporter report);

// Old-style sparse headers (kuv, oldkuv, star) keep the rest of their map
// in extension blocks between the header and the data.  Whether header is
// such a header with extension blocks after it, and whether the extension
// block ext has another one after it.
bool sparse_extension_follows_p(const union block* header);
bool sparse_extension_continues_p(const union block* ext);

// ---------------------------------------------------------------------------
// The pieces below the operations, for the tests and the fuzz harnesses.

// Builds the map of the open file fd from offset 0: regions start at
// multiples of 512 and end before a whole 512-byte block of zeros.  With
// seek_holes the holes the file system reports are passed without being
// read; the map is the same either way.  *data_size receives the sum of the
// region sizes.  False when the file cannot be positioned or read (errno
// tells why); *read_offset then holds the offset that failed.
bool sparse_scan_map(int fd, bool seek_holes, std::vector<sparse_region>* map, off_t* data_size,
                     off_t* read_offset);

// Hands out the next archive block, consumed, or null at the end.
using sparse_block_reader = const union block* (*)(void* closure);

// Reads the map of an old-style sparse header of the given format (kuv,
// oldkuv or star) and its extension blocks, taken from next, into st (whose
// real and stored sizes are set).  Reports and returns false on a bad or
// incomplete map.
bool sparse_decode_header_map(const union block* header, pelk_format format, pelk_stat_info* st,
                              sparse_block_reader next, void* closure);
// Reads the map text at the start of a pax 1.0 member's data, at most
// max_blocks blocks of it, from next; *blocks receives the blocks consumed.
// Reports and returns false on a malformed map.
bool sparse_decode_map_text(pelk_stat_info* st, sparse_block_reader next, void* closure, off_t max_blocks,
                            off_t* blocks);
// Checks a decoded map against the member: regions in ascending order,
// none overlapping another or reaching past the real size, and their data
// within the data_size stored bytes.  Reports and returns false otherwise.
bool sparse_map_valid(const pelk_stat_info* st, off_t data_size);
