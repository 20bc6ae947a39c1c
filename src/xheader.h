// Extended (pax) headers.
#pragma once

#include <cstddef>

#include "common.h"

// Appends the keyword's record, built from the member record (and data where
// the keyword needs more), to the member's extended header.
void xheader_store(const char* keyword, pelk_stat_info* st, const void* data);
// Collects an extended header from the record buffer: the header block is
// consumed, and xhdr->buffer receives the header block, the size bytes of
// data after it and a NUL; xhdr->size is the data size.  An archive that
// ends inside the data is fatal.
void xheader_read(xheader* xhdr, union block* header, off_t size);
// Applies overrides, global records and the member's own records.
void xheader_decode(pelk_stat_info* st);
// Takes in a global header's records.
void xheader_decode_global(xheader* xhdr);
void xheader_destroy(xheader* xhdr);
// Parses one --pax-option argument (values in braces already replaced).
void xheader_set_option(const char* text);
