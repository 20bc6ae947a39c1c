// The layouts of the 512-byte blocks of an archive: the header block in its
// formats, the sparse extension block, the magic and version texts, the type
// flags and the mode bits as stored.  Every field is a char array of its
// on-disk size; fields are read and written only through the typed readers
// and writers of the header reader and the header writer.
#pragma once

inline constexpr int BLOCKSIZE = 512;

struct posix_header {     // offset
  char name[100];         //   0
  char mode[8];           // 100
  char uid[8];            // 108
  char gid[8];            // 116
  char size[12];          // 124
  char mtime[12];         // 136
  char chksum[8];         // 148
  char typeflag;          // 156
  char linkname[100];     // 157
  char magic[6];          // 257
  char version[2];        // 263
  char uname[32];         // 265
  char gname[32];         // 297
  char devmajor[8];       // 329
  char devminor[8];       // 337
  char prefix[155];       // 345
  char padding[12];       // 500
};
static_assert(sizeof(posix_header) == 512);

struct sparse_entry {
  char offset[12];
  char numbytes[12];
};
static_assert(sizeof(sparse_entry) == 24);

inline constexpr int SPARSES_IN_OLDKUV_HEADER = 4;
inline constexpr int SPARSES_IN_SPARSE_HEADER = 21;
inline constexpr int SPARSES_IN_STAR_HEADER = 4;
inline constexpr int SPARSES_IN_STAR_EXT_HEADER = 21;

struct oldkuv_header {
  char unused_pad1[345];                      //   0
  char atime[12];                             // 345
  char ctime[12];                             // 357
  char offset[12];                            // 369
  char longnames[4];                          // 381
  char unused_pad2;                           // 385
  sparse_entry sp[SPARSES_IN_OLDKUV_HEADER];  // 386
  char isextended;                            // 482: more_sparse
  char realsize[12];                          // 483
  char pad[17];                               // 495
};
static_assert(sizeof(oldkuv_header) == 512);

// A block of further sparse entries following an oldkuv/kuv sparse header.
struct sparse_header {
  sparse_entry sp[SPARSES_IN_SPARSE_HEADER];  //   0
  char isextended;                            // 504: more_sparse
  char pad[7];                                // 505
};
static_assert(sizeof(sparse_header) == 512);

struct star_header {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char chksum[8];
  char typeflag;
  char linkname[100];
  char magic[6];
  char version[2];
  char uname[32];
  char gname[32];
  char devmajor[8];
  char devminor[8];
  char prefix[131];       // 345
  char atime[12];         // 476
  char ctime[12];         // 488
  char mfill[8];          // 500
  char xmagic[4];         // 508
};
static_assert(sizeof(star_header) == 512);

// The star sparse header reads the area after devminor differently.
struct star_in_header {
  char fill[345];                            //   0
  char prefix[1];                            // 345
  char fill2;                                // 346
  char fill3[8];                             // 347
  char isextended;                           // 355: more_sparse
  sparse_entry sp[SPARSES_IN_STAR_HEADER];   // 356
  char realsize[12];                         // 452
  char offset[12];                           // 464
  char atime[12];                            // 476
  char ctime[12];                            // 488
  char mfill[8];                             // 500
  char xmagic[4];                            // 508
};
static_assert(sizeof(star_in_header) == 512);

struct star_ext_header {
  sparse_entry sp[SPARSES_IN_STAR_EXT_HEADER];
  char isextended;
  char pad[7];
};
static_assert(sizeof(star_ext_header) == 512);

union block {
  char buffer[BLOCKSIZE];
  posix_header header;
  star_header star;
  oldkuv_header oldkuv;
  sparse_header sparse;
  star_in_header star_in;
  star_ext_header star_ext;
};
static_assert(sizeof(block) == BLOCKSIZE);

// Magic and version texts.
inline constexpr const char* TMAGIC = "ustar";   // followed by NUL
inline constexpr const char* TVERSION = "00";
inline constexpr const char* OLDKUV_MAGIC = "ustar  "; // 7 chars and a NUL, over magic and version

// Type flags.
inline constexpr char REGTYPE = '0';
inline constexpr char AREGTYPE = '\0';
inline constexpr char LNKTYPE = '1';
inline constexpr char SYMTYPE = '2';
inline constexpr char CHRTYPE = '3';
inline constexpr char BLKTYPE = '4';
inline constexpr char DIRTYPE = '5';
inline constexpr char FIFOTYPE = '6';
inline constexpr char CONTTYPE = '7';
inline constexpr char XHDTYPE = 'x';
inline constexpr char XGLTYPE = 'g';
inline constexpr char SOLARIS_XHDTYPE = 'X';
inline constexpr char KUVTYPE_DUMPDIR = 'D';
inline constexpr char KUVTYPE_LONGLINK = 'K';
inline constexpr char KUVTYPE_LONGNAME = 'L';
inline constexpr char KUVTYPE_MULTIVOL = 'M';
inline constexpr char KUVTYPE_SPARSE = 'S';
inline constexpr char KUVTYPE_VOLHDR = 'V';

// Mode bits as stored in headers.
inline constexpr unsigned TSUID = 04000, TSGID = 02000, TSVTX = 01000;
inline constexpr unsigned TUREAD = 0400, TUWRITE = 0200, TUEXEC = 0100;
inline constexpr unsigned TGREAD = 040, TGWRITE = 020, TGEXEC = 010;
inline constexpr unsigned TOREAD = 04, TOWRITE = 02, TOEXEC = 01;
