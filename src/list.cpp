// The header reader.
#include "list.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "buffer.h"
#include "common.h"
#include "format.h"
#include "header_block.h"
#include "header_fields.h"
#include "member.h"
#include "member_data.h"
#include "owner.h"
#include "paxerror.h"
#include "sparse.h"
#include "transform.h"
#include "xheader.h"

// ---------------------------------------------------------------------------
// Reading headers.

// Copies the data of a long-name record (the header already consumed)
// behind the copy of its header in buf.  Grows buf as blocks arrive, so a
// record that claims more than the archive holds costs only what is there.
// Returns false when the archive ended first.
static bool read_long_record(std::string& buf, off_t size) {
  data_walk w = read_member_data(size, [&buf](char* data, size_t count) {
    buf.append(data, count);
    return true;
  });
  if (w.eof) paxerror(0, "Unexpected EOF in archive");
  return !w.eof;
}

// The copy of the last global extended header block read.
static std::unique_ptr<union block> global_header;

const union block* last_global_header() { return global_header.get(); }

// Reads the long-name records and extended headers in front of the next
// member header, and that header's names, into m; the header block itself
// is not consumed.  With read_header_x_raw it stops at the first record
// with HEADER_SUCCESS_EXTENDED; with read_header_x_global right after a
// global header.
static header_status read_records_and_names(member& m, read_header_mode mode) {
  pelk_stat_info* info = &m.info;
  std::string next_long_name, next_long_link;
  size_t next_long_name_blocks = 0, next_long_link_blocks = 0;
  bool have_long_name = false, have_long_link = false;

  for (;;) {
    union block* header = find_next_block();
    m.header = header;
    if (!header) return HEADER_END_OF_FILE;

    header_status status = pelk_checksum(header, false);
    if (status != HEADER_SUCCESS) return status;

    char typeflag = header->header.typeflag;
    // A hard link has no data of its own, whatever its size field says.
    off_t size = typeflag == LNKTYPE ? 0 : off_from_header(header->header.size, sizeof header->header.size);
    info->st.st_size = size;

    if (typeflag == KUVTYPE_LONGNAME || typeflag == KUVTYPE_LONGLINK || typeflag == XHDTYPE ||
        typeflag == SOLARIS_XHDTYPE || typeflag == XGLTYPE) {
      if (mode == read_header_x_raw) return HEADER_SUCCESS_EXTENDED;

      if (typeflag == KUVTYPE_LONGNAME || typeflag == KUVTYPE_LONGLINK) {
        if (size < 0) xalloc_die();
        uintmax_t n = static_cast<uintmax_t>(size);
        // The header block and the data blocks, all held in memory.
        uintmax_t data_blocks = static_cast<uintmax_t>(size_blocks(size));
        if (data_blocks >= SIZE_MAX / BLOCKSIZE - 1) xalloc_die();
        std::string& buf = typeflag == KUVTYPE_LONGNAME ? next_long_name : next_long_link;
        buf.clear();
        buf.reserve(static_cast<size_t>(std::min<uintmax_t>(n, 1 << 16)) + BLOCKSIZE + 1);
        buf.append(header->buffer, BLOCKSIZE);
        set_next_block_after(header);
        size_t blocks = static_cast<size_t>(data_blocks) + 1;
        // Whole blocks, so the record can be written out again as it stood;
        // the zeros also end the name.  A record cut short by the end of the
        // archive names nothing, since no member header can follow it.
        if (read_long_record(buf, size)) buf.resize(blocks * BLOCKSIZE, '\0');
        if (typeflag == KUVTYPE_LONGNAME) {
          have_long_name = true;
          next_long_name_blocks = blocks;
        } else {
          have_long_link = true;
          next_long_link_blocks = blocks;
        }
      } else if (typeflag == XGLTYPE) {
        if (!global_header) global_header = std::make_unique<union block>();
        memcpy(global_header->buffer, header->buffer, BLOCKSIZE);
        xheader global;
        xheader_read(&global, header, size);
        xheader_decode_global(&global);
        xheader_destroy(&global);
        if (mode == read_header_x_global) return HEADER_SUCCESS_EXTENDED;
      } else {
        xheader_read(&info->ext_header, header, size);
      }
      continue;
    }

    // The member's own header (volume labels and continuations included;
    // their callers interpret them).
    m.long_name.clear();
    m.long_name_blocks = 0;
    if (have_long_name) {
      set_member_name(info, field_view(next_long_name.data() + BLOCKSIZE, next_long_name.size() - BLOCKSIZE));
      m.long_name = std::move(next_long_name);
      m.long_name_blocks = next_long_name_blocks;
    } else if (header->header.prefix[0] && ustar_magic_p(header)) {
      std::string name = field_text(header->header.prefix, sizeof header->header.prefix);
      name += '/';
      name += field_view(header->header.name, sizeof header->header.name);
      set_member_name(info, name);
    } else {
      set_member_name(info, field_view(header->header.name, sizeof header->header.name));
    }

    // Members are selected by the name their extended header gives.
    xheader_decode_name(info);

    m.long_link.clear();
    m.long_link_blocks = 0;
    if (have_long_link) {
      info->link_target = field_text(next_long_link.data() + BLOCKSIZE, next_long_link.size() - BLOCKSIZE);
      m.long_link = std::move(next_long_link);
      m.long_link_blocks = next_long_link_blocks;
    } else {
      info->link_target = field_text(header->header.linkname, sizeof header->header.linkname);
    }
    return HEADER_SUCCESS;
  }
}

static pelk_format member_format = DEFAULT_FORMAT;

pelk_format last_member_format() { return member_format; }

// Hands out the next archive block, passed, for the map of an old sparse
// header (the member, closure, counts it); null at the end of the archive.
static const union block* next_extension_block(void* closure) {
  union block* b = find_next_block();
  if (!b) return nullptr;
  set_next_block_after(b);
  static_cast<member*>(closure)->extension_blocks++;
  return b;
}

// An old sparse header keeps its map in the header block and, when that
// is full, in extension blocks right behind it.  They belong to the
// header: the header is passed with them, so that the next block is the
// member's first data block, and kept as a copy (the record buffer may
// move on while they are read).  Every block the chain announces is taken,
// even when the map in it is refused.
static void read_header_map(member& m) {
  if (!sparse_header_map_p(m.format)) return;
  if (!m.header_copy) m.header_copy = std::make_unique<union block>();
  *m.header_copy = *m.header;
  set_next_block_after(m.header);
  m.header = m.header_copy.get();
  m.header_passed = true;
  m.sparse_map_refused = !sparse_decode_header_map(m.header, m.format, &m.info, next_extension_block, &m);
}

header_status read_member(member& m, read_header_mode mode, member_decoding decoding, member_chooser choose) {
  pelk_stat_destroy(&m.info);
  m.header_passed = false;
  m.extension_blocks = 0;
  m.sparse_map_refused = false;
  header_status status = read_records_and_names(m, mode);
  if (status != HEADER_SUCCESS) return status;
  m.header_ordinal = current_block_ordinal();
  if (decoding == member_decoding::names) return status;
  // What the chooser passes over is decoded only as far as skipping it
  // needs: its owners are not looked up.
  if (choose && !choose(m)) decoding = member_decoding::fields;
  decode_header(m.header, &m.info, &m.format, decoding == member_decoding::owners);
  member_format = m.format;
  if (m.info.sparse) read_header_map(m);
  return status;
}

off_t pass_member_header(member& m) {
  if (!m.header_passed) {
    set_next_block_after(m.header);
    m.header_passed = true;
  }
  return m.header_ordinal;
}

bool pass_raw_member_header(member& m, void (*keep)(const union block* ext)) {
  bool more = sparse_extension_follows_p(m.header);
  pass_member_header(m);
  while (more) {
    union block* ext = find_next_block();
    if (!ext) {
      paxerror(0, "Unexpected EOF in archive");
      return false;
    }
    more = sparse_extension_continues_p(ext);
    if (keep) keep(ext);
    set_next_block_after(ext);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding.

void decode_header(union block* header, pelk_stat_info* info, pelk_format* format_pointer, bool do_user_group) {
  unsigned high_bits = 0;
  mode_t mode = mode_from_header(header->header.mode, sizeof header->header.mode, &high_bits);

  const format_row& row = detect_format(header, high_bits, info->ext_header.size != 0);
  const pelk_format format = row.format;
  *format_pointer = format;

  info->st.st_mode = mode;
  info->mtime.tv_sec = time_from_header(header->header.mtime, sizeof header->header.mtime);
  info->mtime.tv_nsec = 0;
  info->uname.assign(field_view(header->header.uname, sizeof header->header.uname));
  info->gname.assign(field_view(header->header.gname, sizeof header->header.gname));

  if (row.read_times == header_times::oldkuv_incremental && incremental_option) {
    info->atime.tv_sec = time_from_header(header->oldkuv.atime, sizeof header->oldkuv.atime);
    info->ctime.tv_sec = time_from_header(header->oldkuv.ctime, sizeof header->oldkuv.ctime);
  } else if (row.read_times == header_times::star) {
    info->atime.tv_sec = time_from_header(header->star.atime, sizeof header->star.atime);
    info->ctime.tv_sec = time_from_header(header->star.ctime, sizeof header->star.ctime);
  } else {
    info->atime.tv_sec = start_time.tv_sec;
    info->ctime.tv_sec = start_time.tv_sec;
  }
  info->atime.tv_nsec = 0;
  info->ctime.tv_nsec = 0;

  char typeflag = header->header.typeflag;
  // The ids of the fields are read silently when the field's name already
  // gives them; the names are mapped again once the extended header is
  // applied (below).  A format without owner names keeps the ids.
  const bool map_owner = row.owner_names && do_user_group && !numeric_owner_option;
  uid_t uid;
  if (map_owner && !info->uname.empty() && uname_to_uid(info->uname.c_str(), &uid))
    info->st.st_uid = static_cast<uid_t>(from_header(header->header.uid, sizeof header->header.uid, "uid_t",
                                                     minimum_magnitude<uid_t>(), type_maximum<uid_t>(), false, true));
  else
    info->st.st_uid = uid_from_header(header->header.uid, sizeof header->header.uid);
  gid_t gid;
  if (map_owner && !info->gname.empty() && gname_to_gid(info->gname.c_str(), &gid))
    info->st.st_gid = static_cast<gid_t>(from_header(header->header.gid, sizeof header->header.gid, "gid_t",
                                                     minimum_magnitude<gid_t>(), type_maximum<gid_t>(), false, true));
  else
    info->st.st_gid = gid_from_header(header->header.gid, sizeof header->header.gid);
  if (row.devices && (typeflag == CHRTYPE || typeflag == BLKTYPE))
    info->st.st_rdev = makedev(major_from_header(header->header.devmajor, sizeof header->header.devmajor),
                               minor_from_header(header->header.devminor, sizeof header->header.devminor));
  else
    info->st.st_rdev = 0;

  info->stored_size = info->st.st_size;
  xheader_decode(info);

  // Owner names are looked up after the extended header is applied: a name
  // it carries (too long or not ASCII for the field) is the owner's real
  // name, and a known name wins over an id too large for the field.  An
  // unknown name leaves the id of the field or of the extended header.
  if (map_owner) {
    uid_t uid;
    if (!info->uname.empty() && uname_to_uid(info->uname.c_str(), &uid)) info->st.st_uid = uid;
    gid_t gid;
    if (!info->gname.empty() && gname_to_gid(info->gname.c_str(), &gid)) info->st.st_gid = gid;
  }

  if (sparse_member_p(header, format, info)) {
    sparse_fixup_header(header, format, info);
    info->sparse = true;
  } else {
    info->sparse = false;
    info->dumpdir_member = (row.dumpdir_typeflag && typeflag == KUVTYPE_DUMPDIR) ||
                           info->dumpdir.has_value();
  }

  transform_member_name(info->name, XFORM_REGFILE);
  if (typeflag == LNKTYPE)
    transform_member_name(info->link_target, XFORM_LINK);
  else if (typeflag == SYMTYPE)
    transform_member_name(info->link_target, XFORM_SYMLINK);
}

// ---------------------------------------------------------------------------
// Skipping.

void skip_member(member& m) {
  if (m.info.data_consumed) return;
  char typeflag = m.header->header.typeflag;
  pass_member_header(m);
  mv_begin(&m.info);
  // What follows the header is the stored data, whose size differs from
  // the file's for sparse members (an extended header may give the real
  // size).
  if (m.info.sparse)
    sparse_skip_file(m);
  else if (typeflag != DIRTYPE)
    skip_file(m.info.stored_size);
  mv_end();
}
