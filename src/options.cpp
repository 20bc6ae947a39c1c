// The option table of pelk and its handler: every option's names, argument,
// help text and group in one row, and its effect on the settings record.
#include "options.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.h"
#include "checkpoint.h"
#include "common.h"
#include "confirm.h"
#include "compare.h"
#include "format.h"
#include "header_block.h"
#include "header_writer.h"
#include "backup.h"
#include "kuv/argp.h"
#include "kuv/backupfile.h"
#include "kuv/decimal.h"
#include "kuv/exclude.h"
#include "kuv/getdate.h"
#include "kuv/modechange.h"
#include "kuv/option_table.h"
#include "kuv/quotearg.h"
#include "listing.h"
#include "names.h"
#include "owner.h"
#include "paxerror.h"
#include "prepargs.h"
#include "system.h"
#include "transform.h"
#include "volume.h"
#include "volume_names.h"
#include "warning.h"
#include "xheader.h"

// ---------------------------------------------------------------------------
// Subcommands and formats: the option handlers that set them.

void set_subcommand_option(int subcommand) {
  // Naming the same operation twice is accepted, since just a different one conflicts: "-c -c"
  // passes, "-c -x" ends in the usage error. UNKNOWN_SUBCOMMAND marks that none has been chosen
  // yet.
  if (subcommand_option != UNKNOWN_SUBCOMMAND && subcommand_option != subcommand)
    paxusage("You may not specify more than one `-Acdtrux' or `--test-label' option");
  subcommand_option = subcommand;
}

// The lookup writes straight into archive_format when it knows the name. With several format
// options the last one wins, because --old-archive and --posix assign the same variable in
// parse_opt.
void set_archive_format(const char* name) {
  if (archive_format_from_name(name, &archive_format)) return;
  paxusage("%s: Invalid archive format", quotearg_colon(name));
}

// The texts are compared, not the pointers, so repeating a choice is harmless: "-z -z" passes and
// so does "-z -I gzip", while "-z -j" is a conflict. The pointer itself is stored, so the text
// must live for the whole run; callers pass string literals or arguments held by keep.
void set_use_compress_program_option(const char* program) {
  if (use_compress_program_option && strcmp(use_compress_program_option, program) != 0)
    paxusage("Conflicting compression options");
  use_compress_program_option = program;
}

// ---------------------------------------------------------------------------
// Keys of the options that have no short form.

enum {
  // Numbering starts at 128, above the ASCII letters and digits used as short options, so that
  // both kinds of key can share the switch in parse_opt. The following enumerators count up from
  // here. A new key needs a row in pelk_options and a case in parse_opt.
  ANCHORED_OPTION = 128,
  ADD_FILE_OPTION,
  ATIME_PRESERVE_OPTION,
  BACKUP_OPTION,
  CHECK_DEVICE_OPTION,
  CHECKPOINT_OPTION,
  CHECKPOINT_ACTION_OPTION,
  CLAMP_MTIME_OPTION,
  DELAY_DIRECTORY_RESTORE_OPTION,
  DELETE_OPTION,
  EXCLUDE_BACKUPS_OPTION,
  EXCLUDE_CACHES_OPTION,
  EXCLUDE_CACHES_UNDER_OPTION,
  EXCLUDE_CACHES_ALL_OPTION,
  EXCLUDE_OPTION,
  EXCLUDE_TAG_OPTION,
  EXCLUDE_TAG_UNDER_OPTION,
  EXCLUDE_TAG_ALL_OPTION,
  EXCLUDE_VCS_OPTION,
  FORCE_LOCAL_OPTION,
  GROUP_OPTION,
  HARD_DEREFERENCE_OPTION,
  IGNORE_CASE_OPTION,
  IGNORE_COMMAND_ERROR_OPTION,
  IGNORE_FAILED_READ_OPTION,
  INDEX_FILE_OPTION,
  KEEP_NEWER_FILES_OPTION,
  LEVEL_OPTION,
  LIST_FORMAT_OPTION,
  LZ4_OPTION,
  LZIP_OPTION,
  LZMA_OPTION,
  LZOP_OPTION,
  MODE_OPTION,
  MTIME_OPTION,
  NEWER_MTIME_OPTION,
  NO_ANCHORED_OPTION,
  NO_AUTO_COMPRESS_OPTION,
  NO_CHECK_DEVICE_OPTION,
  NO_DELAY_DIRECTORY_RESTORE_OPTION,
  NO_IGNORE_CASE_OPTION,
  NO_IGNORE_COMMAND_ERROR_OPTION,
  NO_NULL_OPTION,
  NO_OVERWRITE_DIR_OPTION,
  NO_QUOTE_CHARS_OPTION,
  NO_RECURSION_OPTION,
  NO_SAME_OWNER_OPTION,
  NO_SAME_PERMISSIONS_OPTION,
  NO_SEEK_OPTION,
  NO_WAIT_LOCK_OPTION,
  NO_UNQUOTE_OPTION,
  NO_WILDCARDS_MATCH_SLASH_OPTION,
  NO_WILDCARDS_OPTION,
  NULL_OPTION,
  NUMERIC_OWNER_OPTION,
  OCCURRENCE_OPTION,
  OLD_ARCHIVE_OPTION,
  ONE_TOP_LEVEL_OPTION,
  ONE_FILE_SYSTEM_OPTION,
  OVERWRITE_DIR_OPTION,
  OVERWRITE_OPTION,
  OWNER_OPTION,
  PAX_OPTION,
  POSIX_OPTION,
  PRESERVE_OPTION,
  PROGRESS_OPTION,
  QUOTE_CHARS_OPTION,
  QUOTING_STYLE_OPTION,
  RECORD_SIZE_OPTION,
  RECURSION_OPTION,
  RECURSIVE_UNLINK_OPTION,
  REMOVE_FILES_OPTION,
  RESTRICT_OPTION,
  RSH_COMMAND_OPTION,
  SAME_OWNER_OPTION,
  SHOW_DEFAULTS_OPTION,
  SHOW_OMITTED_DIRS_OPTION,
  SHOW_TRANSFORMED_NAMES_OPTION,
  SORT_OPTION,
  SPARSE_VERSION_OPTION,
  STRIP_COMPONENTS_OPTION,
  SUFFIX_OPTION,
  TAPD_COMMAND_OPTION,
  TEST_LABEL_OPTION,
  TO_COMMAND_OPTION,
  TOTALS_OPTION,
  TRANSFORM_OPTION,
  UNQUOTE_OPTION,
  UTC_OPTION,
  VOLNO_FILE_OPTION,
  WARNING_OPTION,
  WILDCARDS_MATCH_SLASH_OPTION,
  WILDCARDS_OPTION,
  ZSTD_OPTION,
  XATTRS_OPTION,
  NO_XATTRS_OPTION,
  XATTRS_INCLUDE_OPTION,
  XATTRS_EXCLUDE_OPTION,
  ACLS_OPTION,
  NO_ACLS_OPTION,
  SELINUX_OPTION,
  NO_SELINUX_OPTION,
};

// Help groups, in the order the help output lists them.
enum {
  // In the option table a heading row carries one of these numbers and the rows below it carry 0.
  // The numbers rise in table order, with gaps of ten that let a group be put between two others
  // without renumbering.
  GRID_MAIN = 10,
  GRID_MODIFIERS = 20,
  GRID_OVERWRITE = 30,
  GRID_OUTPUT = 40,
  GRID_ATTRIBUTES = 50,
  GRID_DEVICE = 60,
  GRID_BLOCKING = 70,
  GRID_FORMAT = 80,
  // 81 and 82 split the format group in three: --format itself, then the list of FORMAT words,
  // then the remaining format options. The row of --old-archive names GRID_FORMAT_MORE directly
  // because that part has no heading row of its own.
  GRID_FORMAT_NAMES = 81,
  GRID_FORMAT_MORE = 82,
  GRID_COMPRESS = 90,
  GRID_FILES = 100,
  GRID_TRANSFORM = 110,
  GRID_MATCHING = 120,
  GRID_INFORMATIVE = 130,
  GRID_COMPAT = 140,
  GRID_OTHER = 150,
};

// clang-format off
const kuv_option pelk_options[] = {
  {nullptr, 0, nullptr, 0, "Main operation mode:", GRID_MAIN},
  {"list", 't', nullptr, 0, "list the contents of an archive", 0},
  {"extract", 'x', nullptr, 0, "extract files from an archive", 0},
  {"get", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"create", 'c', nullptr, 0, "create a new archive", 0},
  {"diff", 'd', nullptr, 0, "find differences between archive and file system", 0},
  {"compare", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"append", 'r', nullptr, 0, "append files to the end of an archive", 0},
  {"update", 'u', nullptr, 0, "only append files newer than copy in archive", 0},
  {"catenate", 'A', nullptr, 0, "append pelk files to an archive", 0},
  {"concatenate", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"delete", DELETE_OPTION, nullptr, 0, "delete from the archive (not on mag tapes!)", 0},
  {"test-label", TEST_LABEL_OPTION, nullptr, 0, "test the archive volume label and exit", 0},

  {nullptr, 0, nullptr, 0, "Operation modifiers:", GRID_MODIFIERS},
  {"sparse", 'S', nullptr, 0, "handle sparse files efficiently", 0},
  {"sparse-version", SPARSE_VERSION_OPTION, "MAJOR[.MINOR]", 0,
   "set version of the sparse format to use (implies --sparse)", 0},
  {"incremental", 'G', nullptr, 0, "handle old KUV-format incremental backup", 0},
  {"listed-incremental", 'g', "FILE", 0, "handle new KUV-format incremental backup", 0},
  {"level", LEVEL_OPTION, "NUMBER", 0, "dump level for created listed-incremental archive", 0},
  {"ignore-failed-read", IGNORE_FAILED_READ_OPTION, nullptr, 0,
   "do not exit with nonzero on unreadable files", 0},
  {"occurrence", OCCURRENCE_OPTION, "NUMBER", OPTION_ARG_OPTIONAL,
   "process only the NUMBERth occurrence of each file in the archive; this option is valid "
   "only in conjunction with one of the subcommands --delete, --diff, --extract or --list and "
   "when a list of files is given either on the command line or via the -T option; NUMBER "
   "defaults to 1", 0},
  {"seek", 'n', nullptr, 0, "archive is seekable", 0},
  {"no-seek", NO_SEEK_OPTION, nullptr, 0, "archive is not seekable", 0},
  {"no-check-device", NO_CHECK_DEVICE_OPTION, nullptr, 0,
   "do not check device numbers when creating incremental archives", 0},
  {"check-device", CHECK_DEVICE_OPTION, nullptr, 0,
   "check device numbers when creating incremental archives (default)", 0},

  {nullptr, 0, nullptr, 0, "Overwrite control:", GRID_OVERWRITE},
  {"verify", 'W', nullptr, 0, "attempt to verify the archive after writing it", 0},
  {"remove-files", REMOVE_FILES_OPTION, nullptr, 0, "remove files after adding them to the archive", 0},
  {"no-wait-lock", NO_WAIT_LOCK_OPTION, nullptr, 0,
   "when another process is writing to the archive, fail instead of waiting for it", 0},
  {"keep-old-files", 'k', nullptr, 0, "don't replace existing files when extracting", 0},
  {"keep-newer-files", KEEP_NEWER_FILES_OPTION, nullptr, 0,
   "don't replace existing files that are newer than their archive copies", 0},
  {"overwrite", OVERWRITE_OPTION, nullptr, 0, "overwrite existing files when extracting", 0},
  {"unlink-first", 'U', nullptr, 0, "remove each file prior to extracting over it", 0},
  {"recursive-unlink", RECURSIVE_UNLINK_OPTION, nullptr, 0,
   "empty hierarchies prior to extracting directory", 0},
  {"no-overwrite-dir", NO_OVERWRITE_DIR_OPTION, nullptr, 0, "preserve metadata of existing directories", 0},
  {"overwrite-dir", OVERWRITE_DIR_OPTION, nullptr, 0,
   "overwrite metadata of existing directories when extracting (default)", 0},

  {nullptr, 0, nullptr, 0, "Select output stream:", GRID_OUTPUT},
  {"to-stdout", 'O', nullptr, 0, "extract files to standard output", 0},
  {"to-command", TO_COMMAND_OPTION, "COMMAND", 0, "pipe extracted files to another program", 0},
  {"ignore-command-error", IGNORE_COMMAND_ERROR_OPTION, nullptr, 0, "ignore exit codes of children", 0},
  {"no-ignore-command-error", NO_IGNORE_COMMAND_ERROR_OPTION, nullptr, 0,
   "treat non-zero exit codes of children as error", 0},

  {nullptr, 0, nullptr, 0, "Handling of file attributes:", GRID_ATTRIBUTES},
  {"owner", OWNER_OPTION, "NAME", 0, "force NAME as owner for added files", 0},
  {"group", GROUP_OPTION, "NAME", 0, "force NAME as group for added files", 0},
  {"mtime", MTIME_OPTION, "DATE-OR-FILE", 0, "set mtime for added files from DATE-OR-FILE", 0},
  {"clamp-mtime", CLAMP_MTIME_OPTION, nullptr, 0,
   "with --mtime, give its date only to files changed after it; older ones keep their own", 0},
  {"mode", MODE_OPTION, "CHANGES", 0, "force (symbolic) mode CHANGES for added files", 0},
  {"atime-preserve", ATIME_PRESERVE_OPTION, "METHOD", OPTION_ARG_OPTIONAL,
   "preserve access times on dumped files, either by restoring the times after reading "
   "(METHOD='replace'; default) or by not setting the times in the first place "
   "(METHOD='system')", 0},
  {"touch", 'm', nullptr, 0, "don't extract file modified time", 0},
  {"same-owner", SAME_OWNER_OPTION, nullptr, 0,
   "try extracting files with the same ownership as exists in the archive (default for "
   "superuser)", 0},
  {"no-same-owner", NO_SAME_OWNER_OPTION, nullptr, 0,
   "extract files as yourself (default for ordinary users)", 0},
  {"numeric-owner", NUMERIC_OWNER_OPTION, nullptr, 0, "always use numbers for user/group names", 0},
  {"preserve-permissions", 'p', nullptr, 0,
   "extract information about file permissions (default for superuser)", 0},
  {"same-permissions", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"no-same-permissions", NO_SAME_PERMISSIONS_OPTION, nullptr, 0,
   "apply the user's umask when extracting permissions from the archive (default for "
   "ordinary users)", 0},
  {"preserve-order", 's', nullptr, 0, "sort names to extract to match archive", 0},
  {"same-order", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"preserve", PRESERVE_OPTION, nullptr, 0, "same as both -p and -s", 0},
  {"delay-directory-restore", DELAY_DIRECTORY_RESTORE_OPTION, nullptr, 0,
   "delay setting modification times and permissions of extracted directories until the end "
   "of extraction", 0},
  {"no-delay-directory-restore", NO_DELAY_DIRECTORY_RESTORE_OPTION, nullptr, 0,
   "cancel the effect of --delay-directory-restore option", 0},
  {"xattrs", XATTRS_OPTION, nullptr, 0,
   "store and extract extended attributes (all but system.* and security.selinux) and file flags "
   "(posix format)", 0},
  {"no-xattrs", NO_XATTRS_OPTION, nullptr, 0, "don't store or extract extended attributes (default)", 0},
  {"xattrs-include", XATTRS_INCLUDE_OPTION, "PATTERN", 0,
   "with --xattrs, only attributes whose names match PATTERN (repeatable)", 0},
  {"xattrs-exclude", XATTRS_EXCLUDE_OPTION, "PATTERN", 0,
   "with --xattrs, no attributes whose names match PATTERN (repeatable)", 0},
  {"acls", ACLS_OPTION, nullptr, 0, "store and extract POSIX ACLs (posix format)", 0},
  {"no-acls", NO_ACLS_OPTION, nullptr, 0, "don't store or extract POSIX ACLs (default)", 0},
  {"selinux", SELINUX_OPTION, nullptr, 0, "store and extract SELinux contexts (posix format)", 0},
  {"no-selinux", NO_SELINUX_OPTION, nullptr, 0, "don't store or extract SELinux contexts (default)", 0},

  {nullptr, 0, nullptr, 0, "Device selection and switching:", GRID_DEVICE},
  {"file", 'f', "ARCHIVE", 0, "use archive file or device ARCHIVE", 0},
  {"force-local", FORCE_LOCAL_OPTION, nullptr, 0, "archive file is local even if it has a colon", 0},
  {"tapd-command", TAPD_COMMAND_OPTION, "COMMAND", 0, "use given tapd COMMAND instead of tapd", 0},
  {"rsh-command", RSH_COMMAND_OPTION, "COMMAND", 0, "use remote COMMAND instead of rsh", 0},
  {"multi-volume", 'M', nullptr, 0, "create/list/extract multi-volume archive", 0},
  {"tape-length", 'L', "NUMBER", 0, "change tape after writing NUMBER x 1024 bytes", 0},
  {"info-script", 'F', "NAME", 0, "run script at end of each tape (implies -M)", 0},
  {"new-volume-script", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"volno-file", VOLNO_FILE_OPTION, "FILE", 0, "use/update the volume number in FILE", 0},

  {nullptr, 0, nullptr, 0, "Device blocking:", GRID_BLOCKING},
  {"blocking-factor", 'b', "BLOCKS", 0, "BLOCKS x 512 bytes per record", 0},
  {"record-size", RECORD_SIZE_OPTION, "NUMBER", 0, "NUMBER of bytes per record, multiple of 512", 0},
  {"ignore-zeros", 'i', nullptr, 0, "ignore zeroed blocks in archive (means EOF)", 0},
  {"read-full-records", 'B', nullptr, 0, "reblock as we read (for 4.2BSD pipes)", 0},

  {nullptr, 0, nullptr, 0, "Archive format selection:", GRID_FORMAT},
  {"format", 'H', "FORMAT", 0, "create archive of the given format", 0},
  {nullptr, 0, nullptr, 0, "FORMAT is one of the following:", GRID_FORMAT_NAMES},
  {"v7", 0, nullptr, OPTION_DOC, "old V7 pelk format", 0},
  {"oldkuv", 0, nullptr, OPTION_DOC, "KUV format as per pelk <= 1.12", 0},
  {"kuv", 0, nullptr, OPTION_DOC, "KUV pelk 1.13.x format", 0},
  {"ustar", 0, nullptr, OPTION_DOC, "POSIX 1003.1-1988 (ustar) format", 0},
  {"pax", 0, nullptr, OPTION_DOC, "POSIX 1003.1-2001 (pax) format", 0},
  {"posix", 0, nullptr, OPTION_DOC, "same as pax", 0},
  {"old-archive", OLD_ARCHIVE_OPTION, nullptr, 0, "same as --format=v7", GRID_FORMAT_MORE},
  {"portability", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"posix", POSIX_OPTION, nullptr, 0, "same as --format=posix", 0},
  {"pax-option", PAX_OPTION, "keyword[[:]=value][,keyword[[:]=value]]...", 0, "control pax keywords", 0},
  {"label", 'V', "TEXT", 0,
   "create archive with volume name TEXT; at list/extract time, use TEXT as a globbing pattern "
   "for volume name", 0},

  {nullptr, 0, nullptr, 0, "Compression options:", GRID_COMPRESS},
  {"auto-compress", 'a', nullptr, 0, "use archive suffix to determine the compression program", 0},
  {"no-auto-compress", NO_AUTO_COMPRESS_OPTION, nullptr, 0,
   "do not use archive suffix to determine the compression program", 0},
  {"use-compress-program", 'I', "PROG", 0, "filter through PROG (must accept -d)", 0},
  {"bzip2", 'j', nullptr, 0, nullptr, 0},
  {"gzip", 'z', nullptr, 0, nullptr, 0},
  {"gunzip", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"ungzip", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"compress", 'Z', nullptr, 0, nullptr, 0},
  {"uncompress", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"lz4", LZ4_OPTION, nullptr, 0, nullptr, 0},
  {"lzip", LZIP_OPTION, nullptr, 0, nullptr, 0},
  {"lzma", LZMA_OPTION, nullptr, 0, nullptr, 0},
  {"lzop", LZOP_OPTION, nullptr, 0, nullptr, 0},
  {"xz", 'J', nullptr, 0, nullptr, 0},
  {"zstd", ZSTD_OPTION, nullptr, 0, nullptr, 0},

  {nullptr, 0, nullptr, 0, "Local file selection:", GRID_FILES},
  {"add-file", ADD_FILE_OPTION, "FILE", 0,
   "add given FILE to the archive (useful if its name starts with a dash)", 0},
  {"directory", 'C', "DIR", 0, "change to directory DIR", 0},
  {"files-from", 'T', "FILE", 0, "get names to extract or create from FILE", 0},
  {"null", NULL_OPTION, nullptr, 0, "-T reads null-terminated names, disable -C", 0},
  {"no-null", NO_NULL_OPTION, nullptr, 0, "disable the effect of the previous --null option", 0},
  {"unquote", UNQUOTE_OPTION, nullptr, 0, "unquote filenames read with -T (default)", 0},
  {"no-unquote", NO_UNQUOTE_OPTION, nullptr, 0, "do not unquote filenames read with -T", 0},
  {"exclude", EXCLUDE_OPTION, "PATTERN", 0, "exclude files, given as a PATTERN", 0},
  {"exclude-from", 'X', "FILE", 0, "exclude patterns listed in FILE", 0},
  {"exclude-caches", EXCLUDE_CACHES_OPTION, nullptr, 0,
   "exclude contents of directories containing CACHEDIR.TAG, except for the tag file itself", 0},
  {"exclude-caches-under", EXCLUDE_CACHES_UNDER_OPTION, nullptr, 0,
   "exclude everything under directories containing CACHEDIR.TAG", 0},
  {"exclude-caches-all", EXCLUDE_CACHES_ALL_OPTION, nullptr, 0,
   "exclude directories containing CACHEDIR.TAG", 0},
  {"exclude-tag", EXCLUDE_TAG_OPTION, "FILE", 0,
   "exclude contents of directories containing FILE, except for FILE itself", 0},
  {"exclude-tag-under", EXCLUDE_TAG_UNDER_OPTION, "FILE", 0,
   "exclude everything under directories containing FILE", 0},
  {"exclude-tag-all", EXCLUDE_TAG_ALL_OPTION, "FILE", 0, "exclude directories containing FILE", 0},
  {"exclude-vcs", EXCLUDE_VCS_OPTION, nullptr, 0, "exclude version control system directories", 0},
  {"exclude-backups", EXCLUDE_BACKUPS_OPTION, nullptr, 0, "exclude backup and lock files", 0},
  {"no-recursion", NO_RECURSION_OPTION, nullptr, 0, "avoid descending automatically in directories", 0},
  {"one-file-system", ONE_FILE_SYSTEM_OPTION, nullptr, 0,
   "stay in local file system when creating archive", 0},
  {"recursion", RECURSION_OPTION, nullptr, 0, "recurse into directories (default)", 0},
  {"sort", SORT_OPTION, "ORDER", 0,
   "directory sorting order when creating: none (default), name or inode; with name, the names "
   "given are sorted too", 0},
  {"absolute-names", 'P', nullptr, 0, "don't strip leading `/'s from file names", 0},
  {"dereference", 'h', nullptr, 0, "follow symlinks; archive and dump the files they point to", 0},
  {"hard-dereference", HARD_DEREFERENCE_OPTION, nullptr, 0,
   "follow hard links; archive and dump the files they refer to", 0},
  {"starting-file", 'K', "MEMBER-NAME", 0, "begin at member MEMBER-NAME in the archive", 0},
  {"newer", 'N', "DATE-OR-FILE", 0, "only store files newer than DATE-OR-FILE", 0},
  {"after-date", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"newer-mtime", NEWER_MTIME_OPTION, "DATE", 0, "compare date and time when data changed only", 0},
  {"backup", BACKUP_OPTION, "CONTROL", OPTION_ARG_OPTIONAL,
   "backup before removal, choose version CONTROL", 0},
  {"suffix", SUFFIX_OPTION, "STRING", 0,
   "backup before removal, override usual suffix ('~' unless overridden by environment "
   "variable SIMPLE_BACKUP_SUFFIX)", 0},

  {nullptr, 0, nullptr, 0, "File name transformations:", GRID_TRANSFORM},
  {"strip-components", STRIP_COMPONENTS_OPTION, "NUMBER", 0,
   "strip NUMBER leading components from file names on extraction", 0},
  {"transform", TRANSFORM_OPTION, "EXPRESSION", 0, "use sed replace EXPRESSION to transform file names", 0},
  {"xform", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"one-top-level", ONE_TOP_LEVEL_OPTION, "DIR", OPTION_ARG_OPTIONAL,
   "extract all files into DIR, or by default into a directory named after the archive without "
   "its suffixes", 0},

  {nullptr, 0, nullptr, 0, "File name matching options (affect both exclude and include patterns):",
   GRID_MATCHING},
  {"ignore-case", IGNORE_CASE_OPTION, nullptr, 0, "ignore case", 0},
  {"anchored", ANCHORED_OPTION, nullptr, 0, "patterns match file name start", 0},
  {"no-anchored", NO_ANCHORED_OPTION, nullptr, 0, "patterns match after any `/' (default for exclusion)", 0},
  {"no-ignore-case", NO_IGNORE_CASE_OPTION, nullptr, 0, "case sensitive matching (default)", 0},
  {"wildcards", WILDCARDS_OPTION, nullptr, 0, "use wildcards (default for exclusion)", 0},
  {"no-wildcards", NO_WILDCARDS_OPTION, nullptr, 0, "verbatim string matching", 0},
  {"no-wildcards-match-slash", NO_WILDCARDS_MATCH_SLASH_OPTION, nullptr, 0, "wildcards do not match `/'", 0},
  {"wildcards-match-slash", WILDCARDS_MATCH_SLASH_OPTION, nullptr, 0,
   "wildcards match `/' (default for exclusion)", 0},

  {nullptr, 0, nullptr, 0, "Informative output:", GRID_INFORMATIVE},
  {"verbose", 'v', nullptr, 0, "verbosely list files processed", 0},
  {"warning", WARNING_OPTION, "KEYWORD", 0, "warning control", 0},
  {"checkpoint", CHECKPOINT_OPTION, "NUMBER", OPTION_ARG_OPTIONAL,
   "display progress messages every NUMBERth record (default 10)", 0},
  {"checkpoint-action", CHECKPOINT_ACTION_OPTION, "ACTION", 0, "execute ACTION on each checkpoint", 0},
  {"check-links", 'l', nullptr, 0, "print a message if not all links are dumped", 0},
  {"progress", PROGRESS_OPTION, nullptr, 0,
   "show bytes done, rate and time left on standard error when it is a terminal", 0},
  {"totals", TOTALS_OPTION, "SIGNAL", OPTION_ARG_OPTIONAL,
   "print total bytes after processing the archive; with an argument - print total bytes when "
   "this SIGNAL is delivered; Allowed signals are: SIGHUP, SIGQUIT, SIGINT, SIGUSR1 and "
   "SIGUSR2; the names without SIG prefix are also accepted", 0},
  {"utc", UTC_OPTION, nullptr, 0, "print file modification dates in UTC", 0},
  {"list-format", LIST_FORMAT_OPTION, "FORMAT", 0,
   "print listed members as text (default) or as json, one object per line", 0},
  {"index-file", INDEX_FILE_OPTION, "FILE", 0, "send verbose output to FILE", 0},
  {"block-number", 'R', nullptr, 0, "show block number within archive with each message", 0},
  {"interactive", 'w', nullptr, 0, "ask for confirmation for every action", 0},
  {"confirmation", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"show-defaults", SHOW_DEFAULTS_OPTION, nullptr, 0, "show pelk defaults", 0},
  {"show-omitted-dirs", SHOW_OMITTED_DIRS_OPTION, nullptr, 0,
   "when listing or extracting, list each directory that does not match search criteria", 0},
  {"show-transformed-names", SHOW_TRANSFORMED_NAMES_OPTION, nullptr, 0,
   "show file or archive names after transformation", 0},
  {"show-stored-names", 0, nullptr, OPTION_ALIAS, nullptr, 0},
  {"quoting-style", QUOTING_STYLE_OPTION, "STYLE", 0,
   "set name quoting style; see below for valid STYLE values", 0},
  {"quote-chars", QUOTE_CHARS_OPTION, "STRING", 0, "additionally quote characters from STRING", 0},
  {"no-quote-chars", NO_QUOTE_CHARS_OPTION, "STRING", 0, "disable quoting for characters from STRING", 0},

  {nullptr, 0, nullptr, 0, "Compatibility options:", GRID_COMPAT},
  {nullptr, 'o', nullptr, 0,
   "when creating, same as --old-archive; when extracting, same as --no-same-owner", 0},

  {nullptr, 0, nullptr, 0, "Other options:", GRID_OTHER},
  {"restrict", RESTRICT_OPTION, nullptr, 0, "disable use of some potentially harmful options", 0},
  // The old density options -[0-7][lmh] are refused.
  {nullptr, '0', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '1', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '2', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '3', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '4', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '5', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '6', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '7', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '8', nullptr, OPTION_HIDDEN, nullptr, 0},
  {nullptr, '9', nullptr, OPTION_HIDDEN, nullptr, 0},

  {nullptr, 0, nullptr, 0, nullptr, 0},
};
// clang-format on

static const char pelk_doc[] =
    "KUV `pelk' saves many files together into a single tape or disk archive, and can "
    "restore individual files from the archive.\n"
    "\n"
    "Examples:\n"
    "  pelk -cf archive.pelk foo bar  # Create archive.pelk from files foo and bar.\n"
    "  pelk -tvf archive.pelk         # List all files in archive.pelk verbosely.\n"
    "  pelk -xf archive.pelk          # Extract all files from archive.pelk.\n"
    "\v"
    "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
    "The version control may be set with --backup or VERSION_CONTROL, values are:\n"
    "\n"
    "  none, off       never make backups\n"
    "  t, numbered     make numbered backups\n"
    "  nil, existing   numbered if numbered backups exist, simple otherwise\n"
    "  never, simple   always make simple backups\n";

static void print_version(FILE* out) {
  fprintf(out, "pelk (%s) %s\n", PACKAGE_NAME, PACKAGE_VERSION);
  fprintf(out, "An archiver of files, directories and their metadata.\n");
}

// The one definition that both readers of the command line share: kuv_parse drives parse_opt with
// it, and expand_old_style looks up in it whether a letter takes an argument. The fields are
// filled by position, so their order must follow the declaration of kuv_parser_def.
const kuv_parser_def pelk_argp = {pelk_options, parse_opt, "[FILE]...", pelk_doc,
                                  pelk_help_filter, print_version};

// Builds the text from the compiled-in defaults, not from the current settings, so options parsed
// earlier do not show in it. Both --show-defaults and the end of the help output use it.
std::string default_settings_line() {
  char buf[512];
  // snprintf cuts the text at the buffer's size, so long default commands would shorten the line
  // instead of writing past buf.
  snprintf(buf, sizeof buf,
           "--format=%s -f%s -b%d --quoting-style=%s --tapd-command=%s --rsh-command=%s",
           archive_format_string(format_or_default(DEFAULT_FORMAT, false)), DEFAULT_ARCHIVE, DEFAULT_BLOCKING, "escape",
           DEFAULT_TAPD_COMMAND, DEFAULT_RSH_COMMAND);
  return buf;
}

// The rows of the compression options have a null help text; their sentence is made here from the
// key, which keeps the wording the same for all of them. Adding a compression program therefore
// takes a key, a table row, a case here and a case in parse_opt that names the same program.
std::string pelk_help_filter(int key, const char* text) {
  const char* program = nullptr;
  switch (key) {
    case 'j': program = "bzip2"; break;
    case 'z': program = "gzip"; break;
    case 'Z': program = "compress"; break;
    case LZ4_OPTION: program = "lz4"; break;
    case LZIP_OPTION: program = "lzip"; break;
    case LZMA_OPTION: program = "lzma"; break;
    case LZOP_OPTION: program = "lzop"; break;
    case 'J': program = "xz"; break;
    case ZSTD_OPTION: program = "zstd"; break;
    // This key stands for the text after the option list, not for an option, so the case returns
    // its own string and bypasses the "filter the archive through" sentence at the end.
    case KUV_KEY_HELP_EXTRA: {
      std::string s = "Valid arguments for the --quoting-style option are:\n\n";
      pelk_list_quoting_styles(s, "  ");
      s += "\n*This* pelk defaults to:\n";
      s += default_settings_line();
      s += "\n";
      return s;
    }
    default:
      (void)text;
      return "";
  }
  return std::string("filter the archive through ") + program;
}

// ---------------------------------------------------------------------------
// The option context: state of one parse that is not a setting.

namespace {

// One date that was given as words and understood, kept until the parse is over so that
// report_textual_dates can show how it was read. Times taken from a sample file are not noted.
struct date_note {
  struct timespec ts;
  std::string option;
  std::string text;
};

// Three states are needed because the default differs by use: with default_wildcards, name_flags
// leaves wildcards off for member names while exclude_flags turns them on for exclusions. The two
// other values make both agree.
enum wildcards { default_wildcards, disable_wildcards, enable_wildcards };

// parse_opt reaches this record through state.input. The matching fields change as options go by
// and are read at the moment a name or pattern is added, so "--ignore-case a" affects a, while "a
// --ignore-case" does not. The other fields are collected here and acted on by decode_options
// after the parse.
struct option_context {
  std::vector<date_note> date_notes;
  int wildcard_mode = default_wildcards;
  // Holds the case, slash and anchoring bits chosen so far. Names and exclusions both receive it,
  // so a bit set here applies to either kind.
  int match_flags = 0;
  // Names are anchored by default and exclusions are not, which is why this bit is kept apart from
  // match_flags and read by name_flags alone. --no-anchored clears it for good; a later --anchored
  // brings anchoring back for names by way of match_flags.
  int include_anchored = PATTERN_ANCHORED;
  // What -o means depends on the operation, which may come later on the command line, so it is
  // just noted here and settled after the parse.
  bool o_given = false;
  bool pax_option_given = false;
  // Starts from SIMPLE_BACKUP_SUFFIX and is replaced by --suffix. When it stays null,
  // simple_backup_suffix keeps the value it already has.
  const char* backup_suffix = nullptr;
  // Stays null when --backup comes without CONTROL, or when --suffix alone turned backups on;
  // xget_version is then called with null.
  const char* version_control = nullptr;
  // Set by operands, by --add-file and by names taken from a -T file. The name given with -K and
  // an empty -T list leave it false.
  bool names_given = false;
  bool auto_compress = false;
  // Kept beside the directory text because an empty text has a meaning of its own: the name is to
  // be derived from the archive.
  bool one_top_level = false;
  std::string one_top_level_dir;  // as given; empty for the archive's own name
};

// Device and inode identify a file whatever path leads to it, so "list" and "./list" count as the
// same -T file.
struct file_id {
  dev_t dev;
  ino_t ino;
};

}  // namespace

// (device, inode) of every -T file read so far.
static std::vector<file_id> files_read;
// -L was given (its value 0 is the "no limit" default otherwise).
static bool tape_length_given = false;

// Computes the flags for the next name from the options seen up to now. recursion_option is OR-ed
// in as it is, because it holds either 0 or MATCH_FNM_LEADING_DIR: after --no-recursion a
// directory name no longer matches what lies below it.
static int name_flags(const option_context& ctx) {
  return (ctx.wildcard_mode == enable_wildcards ? PATTERN_WILDCARDS : 0) | ctx.include_anchored |
         ctx.match_flags | recursion_option;
}

// Differs from name_flags in two places: wildcards are on unless they were turned off, and
// include_anchored is left out, so an exclusion is anchored just when --anchored is in force.
static int exclude_flags(const option_context& ctx) {
  return (ctx.wildcard_mode != disable_wildcards ? EXCLUDE_WILDCARDS : 0) | ctx.match_flags |
         recursion_option;
}

// An unsigned decimal number with nothing after it: leading blanks and a
// plus sign are accepted, a minus sign is not.
static bool parse_decimal(const char* text, uintmax_t max, uintmax_t* result) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') p++;
  if (*p == '+') p++;
  decimal_scan n = scan_decimal(p, max);
  // Refuses a text without digits, a value above max and anything after the digits: in "20k" the
  // scan stops after two digits and p[2] is 'k'. *result is left untouched on failure.
  if (!n.digits || n.overflow || p[n.digits]) return false;
  *result = n.value;
  return true;
}

// Digits only, as the level and the sparse version are read.
static bool parse_digits(const char* text, const char** end, uintmax_t max, uintmax_t* result) {
  decimal_scan n = scan_decimal(text, max);
  // Characters after the digits are no error here; *end is set to the first of them and the caller
  // decides. For "1.0" it points at the dot, which set_sparse_version accepts and the --level case
  // refuses.
  if (!n.digits || n.overflow) return false;
  *end = text + n.digits;
  *result = n.value;
  return true;
}

// The support library's argument matcher: an exact word, or a prefix of
// words that all carry one value.  Anything else lists the valid words and
// ends the program with status 2.
const char* const sort_words[] = {"none", "name", "inode", nullptr};
// The null entry ends the list. The values array in the --list-format case pairs with these words
// by position, so both must change together; the same holds for sort_words and its values in the
// --sort case.
const char* const list_format_words[] = {"text", "json", nullptr};

// words and values are parallel arrays, and argmatch yields an index into them or a negative
// number. The last line counts on argmatch_die not returning, since a negative i would index
// before the array.
static int match_argument(const char* context, const char* arg, const char* const* words,
                          const int* values) {
  int i = argmatch(arg, words, values);
  if (i < 0) argmatch_die(context, arg, i, words, values);
  return values[i];
}

// ---------------------------------------------------------------------------
// Dates and files as time arguments.

// Fills *ts from a date text or, for a text beginning with "/" or ".", from
// that file's modification time.  Returns false when the date could not be
// understood and a substitute was used.
static bool get_date_or_file(option_context& ctx, const char* option, const char* text,
                             struct timespec* ts) {
  // The first character alone decides: "./stamp" is a file, "stamp" is taken as a date text. A
  // file in the working directory therefore has to be written with a leading "./".
  if (text[0] == '/' || text[0] == '.') {
    struct stat st;
    // dereference_option is read as it stands at this point of the command line, so -h decides
    // between a symbolic link and its target just for the date options that follow it.
    int r = dereference_option ? stat(text, &st) : lstat(text, &st);
    if (r != 0) {
      stat_error(text);
      paxusage("Date sample file not found");
    }
    *ts = st.st_mtim;
    // Returning here keeps file times out of date_notes, as there is no date text to compare them
    // with.
    return true;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (!get_date(ts, text, &now)) {
    // An unknown date falls back to the start of the epoch.
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
    paxwarn(0, "Substituting %s for unknown date format %s", pelktime(*ts, false).c_str(),
            quote(text));
    // Callers treat this differently. expand_pax_option leaves the braces as they were written,
    // while --mtime and the threshold options ignore the result and go on with the epoch time
    // stored in *ts.
    return false;
  }
  ctx.date_notes.push_back({*ts, option, text});
  return true;
}

// Runs at the very end of decode_options, when verbose_option has its final value, so a -v placed
// after the date option still counts.
static void report_textual_dates(const option_context& ctx) {
  if (!verbose_option) return;
  for (const date_note& n : ctx.date_notes) {
    std::string shown = pelktime(n.ts, true);
    // A date typed just as pelktime prints it needs no explanation; any other spelling is reported
    // with the time it was taken to mean.
    if (shown != n.text)
      paxwarn(0, "Option %s: Treating date `%s' as %s", n.option.c_str(), n.text.c_str(),
              shown.c_str());
  }
}

// Replaces each value in braces by the seconds of the date or file it names.
static std::string expand_pax_option(option_context& ctx, const char* arg) {
  // With ./stamp last modified at second 1000, "mtime:={./stamp},x=1" becomes "mtime:=1000,x=1".
  // The text is cut at the commas before braces are looked at, so a date inside braces cannot
  // contain a comma.
  std::string out;
  const char* p = arg;
  for (;;) {
    const char* comma = strchr(p, ',');
    std::string piece = comma ? std::string(p, comma) : std::string(p);
    // A piece without an equals sign goes through unchanged. For the ":=" form the first '=' is
    // the one after the colon, so the colon stays with the keyword.
    size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      // Blanks after the equals sign are dropped whether or not a braced value follows: "x= 1"
      // comes out as "x=1".
      size_t v = eq + 1;
      while (v < piece.size() && (piece[v] == ' ' || piece[v] == '\t')) v++;
      std::string value = piece.substr(v);
      // Cuts the piece back to the keyword and its equals sign; the value, replaced or not, is put
      // back by the append below.
      piece.erase(eq + 1);
      if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
        std::string text = value.substr(1, value.size() - 2);
        struct timespec ts;
        // Whole seconds are inserted; the nanoseconds of the file or date are dropped. When the
        // date is not understood, value keeps its braces.
        if (get_date_or_file(ctx, "--pax-option", text.c_str(), &ts))
          value = std::to_string(static_cast<intmax_t>(ts.tv_sec));
      }
      piece += value;
    }
    out += piece;
    // The last piece has no comma after it. A trailing comma survives, since it leaves one more
    // piece that is empty: "a=1," comes back as "a=1,".
    if (!comma) break;
    out += ',';
    p = comma + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Names read from files at option time.

static void read_names_file(kuv_parse_state& state, const char* file) {
  // Descriptor 0 is standard input, which serves for the file name "-". The close after reading
  // spares it, because this function did not open it.
  int fd = 0;
  if (strcmp(file, "-") == 0) {
    request_stdin("T");
  } else {
    struct stat st;
    if (stat(file, &st) != 0) stat_fatal(file);
    for (const file_id& id : files_read)
      if (id.dev == st.st_dev && id.ino == st.st_ino)
        paxfatal(0, "%s: file list already read", quotearg_colon(file));
    // Recorded before the contents are handled, because option lines in the list go back to the
    // parser: a list holding a -T of its own name is then stopped as already read instead of being
    // read without end. Standard input is not recorded.
    files_read.push_back({st.st_dev, st.st_ino});
    fd = open(file, O_RDONLY);
    if (fd < 0) open_fatal(file);
  }
  // A regular file is read into a string of its size, with no copies as
  // the string grows.
  std::string data;
  struct stat fst;
  // The size is a mere hint for the allocation. Reading goes on until end of file, so a pipe or a
  // file that grows meanwhile is still taken whole, and a failed fstat just loses the hint.
  if (fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode) && fst.st_size > 0) data.reserve(static_cast<size_t>(fst.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal that arrives before any byte was read makes read fail with EINTR; nothing is lost,
    // so the call is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_fatal(file);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (fd != 0) close(fd);

  // A NUL in a newline-separated list: what came before the first one is
  // one name (its newlines included), and the rest is NUL-separated.
  char term = static_cast<char>(filename_terminator);
  // Offset in data of the first byte not yet handed out. The names given out are views into data,
  // so data must not change from here on.
  size_t start = 0;
  std::string_view first;  // the name before that NUL
  if (term != '\0') {
    // For the bytes "a", newline, "b", NUL, "c", NUL the first NUL is at 3: first becomes the
    // three bytes before it, start becomes 4 and the terminator becomes NUL, so the names are
    // "a\nb" and "c". With --null in force this step is skipped.
    if (const void* nul = memchr(data.data(), '\0', data.size())) {
      warnopt(WARN_FILENAME_WITH_NULS, 0, "%s: file name read contains nul character", quotearg_colon(file));
      size_t at = static_cast<size_t>(static_cast<const char*>(nul) - data.data());
      first = std::string_view(data.data(), at);
      start = at + 1;
      term = '\0';
    }
  }
  // The names in order: the one before the NUL, then the non-empty parts
  // between terminators.  Returns false at the end.
  auto next_name = [&](std::string_view* name) {
    if (!first.empty()) {
      *name = first;
      // Emptying the view makes sure that the name before the NUL is handed out once. If the data
      // begins with the NUL, first was empty from the start and no name comes of it.
      first = {};
      return true;
    }
    while (start < data.size()) {
      const char* from = data.data() + start;
      const void* end = memchr(from, term, data.size() - start);
      size_t len = end ? static_cast<size_t>(static_cast<const char*>(end) - from) : data.size() - start;
      // Steps over the terminator too. When the last name has none, start ends one past the size:
      // for the data "x" it goes from 0 to 2, and the loop condition still ends the scan.
      start += len + 1;
      // Two terminators in a row enclose nothing, so blank lines are skipped instead of becoming
      // empty names.
      if (len) {
        *name = std::string_view(from, len);
        return true;
      }
    }
    return false;
  };

  // The names are parsed as if they had been typed here: a name is added
  // at once, as an operand would be, up to the first line that looks like
  // an option; from there on the lines go back to the parser.  (In a
  // NUL-separated list every line is a name, even one that looks like an
  // option; with POSIXLY_CORRECT the first operand ends the options.)
  option_context& ctx = *static_cast<option_context*>(state.input);
  bool posixly_correct = getenv("POSIXLY_CORRECT") != nullptr;
  std::vector<std::string> words;
  std::string_view n;
  for (size_t direct = 0; next_name(&n); direct++) {
    // A lone "-" is one byte long and counts as a name. direct is the number of names already
    // added, so under POSIXLY_CORRECT just the very first line can still be an option.
    bool option_like = n.size() >= 2 && n[0] == '-' && !(posixly_correct && direct > 0);
    if (term != '\0' && option_like) {
      // From the first option on, the ordinary names go back as well. That keeps them behind the
      // options that should affect them and leaves an option's argument on the following line next
      // to it. The words are copied because data is gone when this function returns.
      words.emplace_back(n);
      while (next_name(&n)) words.emplace_back(n);
      break;
    }
    // The flags are those in force where -T stands, as for an operand typed in its place.
    name_add_name(n, name_flags(ctx));
    ctx.names_given = true;
  }
  state.insert_args(words);
  // Set even when the list held no names: creating an archive from an empty -T list is thus
  // allowed, whereas creating one with no names at all is refused in decode_options.
  files_from_option = true;
}

// ---------------------------------------------------------------------------
// Helpers of single options.

static void add_exclusion_tag(const char* name, exclusion_tag_kind kind, bool cachedir) {
  // Tags add up; a later option does not replace an earlier one, even for the same tag name.
  exclusion_tags.push_back({name, kind, cachedir});
}

// --owner and --group: a known name shorter than 32 bytes, else a decimal id
// that fits; the largest id is the "none" sentinel and cannot be forced.
template <typename Id>
static Id owner_or_group_id(const char* arg, bool (*lookup)(const char*, Id*), const char* invalid) {
  Id id;
  // The name lookup comes first, so a user whose name consists of digits is found by name before
  // the text is tried as a number. A text of 32 bytes or more skips the lookup and has to be a
  // number.
  if (strlen(arg) < 32 && lookup(arg, &id)) return id;
  uintmax_t v;
  // For a 32-bit id the cast gives 4294967295, and one less, 4294967294, is the largest number
  // accepted.
  if (!parse_decimal(arg, static_cast<Id>(-1) - 1, &v)) paxfatal(0, "%s: %s", quotearg_colon(arg), invalid);
  return static_cast<Id>(v);
}

// -N and --newer-mtime share the single variable newer_mtime_option, so one threshold can be given
// in all, even if the second repeats the first.
static void set_threshold(option_context& ctx, const char* option, const char* arg) {
  if (newer_mtime_option_set()) paxusage("More than one threshold date");
  get_date_or_file(ctx, option, arg, &newer_mtime_option);
}

// Accepts a count, a dot, or a dot followed by a count: "100" sets 100, "." adds the dot action
// and uses 10, ".100" adds the dot action and sets 100. No argument at all means 10 without adding
// an action.
static void set_checkpoint(const char* arg) {
  if (!arg) {
    checkpoint_option = 10;
    return;
  }
  if (*arg == '.') {
    checkpoint_compile_action(".");
    arg++;
  }
  if (!*arg) {
    checkpoint_option = 10;
    return;
  }
  char* end;
  // strtol reports a value out of range through errno but does not clear it on success, so an old
  // error has to be wiped before the call.
  errno = 0;
  // Base 0 lets the prefix choose the base: "10" is ten, "0x10" is 16 and "010" is 8.
  long v = strtol(arg, &end, 0);
  // A negative count would make every record a checkpoint of no meaning.
  if (*end || errno || v < 0 || v > INT_MAX) paxfatal(0, "--checkpoint value is not an integer");
  checkpoint_option = static_cast<int>(v);
}

// Installed with sigaction, so it stays in place for every later delivery.
static void totals_handler(int) {
  compute_duration();
  print_total_stats();
}

// Both spellings match because s.name + 3 skips the "SIG" prefix: "SIGUSR1" and "USR1" are the
// same. Case matters, and signals outside the table are refused.
static void set_totals_signal(const char* arg) {
  static const struct {
    const char* name;
    int sig;
  } signals[] = {{"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGINT", SIGINT},
                 {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}};
  for (const auto& s : signals)
    if (strcmp(arg, s.name) == 0 || strcmp(arg, s.name + 3) == 0) {
      struct sigaction act = {};
      act.sa_handler = totals_handler;
      sigemptyset(&act.sa_mask);
      // Has the system restart a read or write that the signal interrupts, so that asking for the
      // totals does not make archive input or output fail with EINTR.
      act.sa_flags = SA_RESTART;
      sigaction(s.sig, &act, nullptr);
      return;
    }
  paxfatal(0, "Unknown signal name: %s", arg);
}

// ---------------------------------------------------------------------------
// The handler.

// Settings and name-list entries point at option arguments for the whole run,
// while the parser's words live only for one call; so every argument is kept
// here, at an address that never moves.
static const char* keep(const char* arg) {
  // Adding at the end of a deque leaves its existing elements where they are. In a vector a
  // growing array would move the strings, and short texts stored inside the string objects would
  // change address, leaving settings with stale pointers. Nothing is ever removed from it.
  static std::deque<std::string> kept;
  kept.emplace_back(arg);
  return kept.back().c_str();
}

// --sparse-version=MAJOR[.MINOR]
static void set_sparse_version(const char* arg) {
  // Giving a version turns sparse handling on by itself, so -S is not needed beside it.
  sparse_option = true;
  const char* p;
  // minor starts at 0 for an argument without a dot: "1" means 1.0, and "0.1" gives major 0 and
  // minor 1.
  uintmax_t major, minor = 0;
  if (!parse_digits(arg, &p, INT_MAX, &major)) paxusage("Invalid sparse version value");
  if (*p == '.') {
    // At least one digit must follow the dot, so "1." is refused. p then moves past the minor
    // number for the check of what is left over.
    if (!parse_digits(p + 1, &p, INT_MAX, &minor)) paxusage("Invalid sparse version value");
  }
  // Catches whatever follows the numbers, as in "1.0x" or "1.0.2". The two settings are stored
  // after this, so they change together.
  if (*p) paxusage("Invalid sparse version value");
  pelk_sparse_major = static_cast<int>(major);
  pelk_sparse_minor = static_cast<int>(minor);
}

// --atime-preserve[=METHOD]; only "replace" can be done here.
static void set_atime_preserve(const char* arg) {
  // words and values pair by position. "system" is listed so that it is recognised and gets its
  // own message below, not the report for an invalid word.
  static const char* const words[] = {"replace", "system", nullptr};
  static const int values[] = {replace_atime_preserve, system_atime_preserve};
  atime_preserve_option = arg ? match_argument("--atime-preserve", arg, words, values) : replace_atime_preserve;
  if (atime_preserve_option == system_atime_preserve)
    paxfatal(0, "--atime-preserve='system' is not supported on this platform");
}

// Called by the parser for the options and operands in command-line order; arg is null when an
// option has no argument or an optional one was left out. Most cases just record a setting, and
// checks that involve several options wait for decode_options, because a later option may still
// change the picture. Returns 0 for a key it handled and KUV_ERR_UNKNOWN for the rest.
int parse_opt(int key, const char* arg, kuv_parse_state& state) {
  option_context& ctx = *static_cast<option_context*>(state.input);
  // Has to come before the switch: many cases store arg as a bare pointer, for example
  // volume_label_option or ctx.backup_suffix, and it must outlive this call.
  if (arg) arg = keep(arg);
  uintmax_t u;
  switch (key) {
    case KUV_KEY_ARG:
    case ADD_FILE_OPTION:
      // The flags are worked out now, so matching options apply to the names after them and leave
      // earlier ones alone.
      name_add_name(arg, name_flags(ctx));
      ctx.names_given = true;
      break;
    // Nothing is left to do at the end, as operands were taken one by one; the case exists so that
    // this key is not answered as unknown.
    case KUV_KEY_END:
      break;

    // Listing starts one level up, so plain -t gives 1 and -tv gives 2. The --utc handling in
    // decode_options relies on 2 being the long listing.
    case 't': set_subcommand_option(LIST_SUBCOMMAND); verbose_option++; break;
    case 'x': set_subcommand_option(EXTRACT_SUBCOMMAND); break;
    case 'c': set_subcommand_option(CREATE_SUBCOMMAND); break;
    case 'd': set_subcommand_option(DIFF_SUBCOMMAND); break;
    case 'r': set_subcommand_option(APPEND_SUBCOMMAND); break;
    case 'u': set_subcommand_option(UPDATE_SUBCOMMAND); break;
    case 'A': set_subcommand_option(CAT_SUBCOMMAND); break;
    case DELETE_OPTION: set_subcommand_option(DELETE_SUBCOMMAND); break;
    case TEST_LABEL_OPTION: set_subcommand_option(TEST_LABEL_SUBCOMMAND); break;

    // For the three pairs of attribute options the last one given wins. On creating an archive,
    // any of the three left on makes pax the format unless another was chosen.
    case XATTRS_OPTION: xattrs_option = true; break;
    case NO_XATTRS_OPTION: xattrs_option = false; break;
    // A pattern just narrows the choice; it does not turn xattrs_option on, so --xattrs is still
    // needed.
    case XATTRS_INCLUDE_OPTION: xattrs_include_option.push_back(arg); break;
    case XATTRS_EXCLUDE_OPTION: xattrs_exclude_option.push_back(arg); break;
    case ACLS_OPTION: acls_option = true; break;
    case NO_ACLS_OPTION: acls_option = false; break;
    case SELINUX_OPTION: selinux_option = true; break;
    case NO_SELINUX_OPTION: selinux_option = false; break;
    case 'S': sparse_option = true; break;
    case SPARSE_VERSION_OPTION: set_sparse_version(arg); break;
    case 'G': incremental_option = true; break;
    // A snapshot file implies incremental handling, so -G is not needed beside it. A threshold
    // date given as well is refused after the parse.
    case 'g':
      listed_incremental_option = arg;
      after_date_option = true;
      incremental_option = true;
      break;
    case LEVEL_OPTION: {
      const char* p;
      // The test of *p refuses text after the digits, as in "1a". A valid level is thus never
      // negative, which lets decode_options use -1 as the mark for "not given".
      if (!parse_digits(arg, &p, INT_MAX, &u) || *p) paxusage("Invalid incremental level value");
      incremental_level = static_cast<int>(u);
      break;
    }
    case IGNORE_FAILED_READ_OPTION: ignore_failed_read_option = true; break;
    // Without a number the first occurrence is meant. A value of 0 is accepted and acts as if the
    // option were absent, because decode_options tests the setting for nonzero.
    case OCCURRENCE_OPTION:
      if (!arg)
        occurrence_option = 1;
      else if (parse_decimal(arg, UINTMAX_MAX, &u))
        occurrence_option = u;
      else
        paxfatal(0, "%s: %s", quotearg_colon(arg), "Invalid number");
      break;
    case 'n': seek_option = 1; break;
    case NO_SEEK_OPTION: seek_option = 0; break;
    case NO_CHECK_DEVICE_OPTION: check_device_option = false; break;
    case CHECK_DEVICE_OPTION: check_device_option = true; break;

    case 'W': verify_option = true; break;
    case REMOVE_FILES_OPTION: remove_files_option = true; break;
    case NO_WAIT_LOCK_OPTION: no_wait_lock_option = true; break;
    // The options that store into old_files_option replace each other, so the last one on the
    // command line wins. --recursive-unlink sets a flag of its own and overrides them after the
    // parse.
    case 'k': old_files_option = KEEP_OLD_FILES; break;
    case KEEP_NEWER_FILES_OPTION: old_files_option = KEEP_NEWER_FILES; break;
    case OVERWRITE_OPTION: old_files_option = OVERWRITE_OLD_FILES; break;
    case 'U': old_files_option = UNLINK_FIRST_OLD_FILES; break;
    case RECURSIVE_UNLINK_OPTION: recursive_unlink_option = true; break;
    case NO_OVERWRITE_DIR_OPTION: old_files_option = NO_OVERWRITE_DIR_OLD_FILES; break;
    case OVERWRITE_DIR_OPTION: old_files_option = DEFAULT_OLD_FILES; break;

    case 'O': to_stdout_option = true; break;
    case TO_COMMAND_OPTION:
      // Unlike the compression options, a second --to-command is refused even when it repeats the
      // same command.
      if (to_command_option) paxusage("Only one --to-command option allowed");
      to_command_option = arg;
      break;
    case IGNORE_COMMAND_ERROR_OPTION: ignore_command_error_option = true; break;
    case NO_IGNORE_COMMAND_ERROR_OPTION: ignore_command_error_option = false; break;

    case OWNER_OPTION: owner_option = owner_or_group_id<uid_t>(arg, uname_to_uid, "Invalid owner"); break;
    case GROUP_OPTION: group_option = owner_or_group_id<gid_t>(arg, gname_to_gid, "Invalid group"); break;
    case MTIME_OPTION:
      get_date_or_file(ctx, "--mtime", arg, &mtime_option);
      // A separate flag is needed because no value of mtime_option can mean "not given": the
      // epoch, second 0, is a valid date. --clamp-mtime checks this flag after the parse.
      set_mtime_option = true;
      break;
    case CLAMP_MTIME_OPTION: clamp_mtime_option = true; break;
    case MODE_OPTION: {
      mode_option = mode_compile(arg);
      if (!mode_option) paxfatal(0, "Invalid mode given on option");
      // The umask can be read just by setting a new one, so it is set to 0 and put back at once.
      // Nothing that creates files may come between the two calls.
      initial_umask = umask(0);
      umask(initial_umask);
      break;
    }
    case ATIME_PRESERVE_OPTION: set_atime_preserve(arg); break;
    case 'm': touch_option = true; break;
    // 1 asks for the archive's owners and -1 refuses them. -o ends up storing -1 too when the
    // operation is not create, and since that happens after the parse it overrides --same-owner.
    case SAME_OWNER_OPTION: same_owner_option = 1; break;
    case NO_SAME_OWNER_OPTION: same_owner_option = -1; break;
    case NUMERIC_OWNER_OPTION: numeric_owner_option = true; break;
    case 'p': same_permissions_option = 1; break;
    case NO_SAME_PERMISSIONS_OPTION: same_permissions_option = -1; break;
    case 's': same_order_option = true; break;
    // Does the work of -p and -s together before it warns, so the old spelling keeps its effect.
    case PRESERVE_OPTION:
      same_permissions_option = 1;
      same_order_option = true;
      paxwarn(0, "The --preserve option is deprecated, use --preserve-permissions "
                 "--preserve-order instead");
      break;
    case DELAY_DIRECTORY_RESTORE_OPTION: delay_directory_restore_option = true; break;
    case NO_DELAY_DIRECTORY_RESTORE_OPTION: delay_directory_restore_option = false; break;

    case 'f':
      // Each -f adds a name and none replaces another. A count above one needs -M, and a count of
      // zero after the parse brings in TAPE or the default archive.
      archive_name_array.push_back(arg);
      archive_names = archive_name_array.size();
      break;
    case FORCE_LOCAL_OPTION: force_local_option = true; break;
    case TAPD_COMMAND_OPTION: tapd_command = arg; break;
    case RSH_COMMAND_OPTION: rsh_command_option = arg; break;
    case 'M': multi_volume_option = true; break;
    case 'L':
      // The bound keeps the number of bytes within uintmax_t after the multiplication by 1024. "-L
      // 100" gives 102400 bytes. Whether a record fits in that length is checked after the parse,
      // when the record size is final.
      if (!parse_decimal(arg, UINTMAX_MAX / 1024, &u))
        paxusage("%s: %s", quotearg_colon(arg), "Invalid tape length");
      tape_length_option = 1024.0 * static_cast<double>(u);
      tape_length_given = true;
      multi_volume_option = true;
      break;
    case 'F':
      info_script_option = arg;
      multi_volume_option = true;
      break;
    case VOLNO_FILE_OPTION: volno_file_option = arg; break;

    case 'b':
      // The bound keeps the record size in bytes within an int, and a factor of 0 is refused
      // because it would make an empty record. blocking_factor and record_size are set as a pair
      // here and under --record-size, so the later of the two options wins as a whole.
      if (!parse_decimal(arg, INT_MAX / BLOCKSIZE, &u) || u == 0)
        paxusage("%s: %s", quotearg_colon(arg), "Invalid blocking factor");
      blocking_factor = static_cast<int>(u);
      record_size = u * BLOCKSIZE;
      break;
    case RECORD_SIZE_OPTION:
      // A record of no bytes could never be filled.
      if (!parse_decimal(arg, UINT32_MAX, &u) || u == 0)
        paxusage("%s: %s", quotearg_colon(arg), "Invalid record size");
      // Records consist of whole blocks, so the division below loses nothing: with blocks of 512
      // bytes, 10240 gives a factor of 20, the same as "-b 20", while 10000 is refused.
      if (u % BLOCKSIZE != 0) paxusage("Record size must be a multiple of %d.", BLOCKSIZE);
      record_size = u;
      blocking_factor = static_cast<int>(u / BLOCKSIZE);
      break;
    case 'i': ignore_zeros_option = true; break;
    case 'B': read_full_records_option = true; break;

    case 'H': set_archive_format(arg); break;
    case OLD_ARCHIVE_OPTION: archive_format = V7_FORMAT; break;
    case POSIX_OPTION: archive_format = POSIX_FORMAT; break;
    case PAX_OPTION: {
      std::string expanded = expand_pax_option(ctx, arg);
      xheader_set_option(expanded.c_str());
      // Remembered for two uses after the parse: it makes pax the format when none was chosen, and
      // it is refused when the format written has no extended headers.
      ctx.pax_option_given = true;
      break;
    }
    case 'V': volume_label_option = arg; break;

    // Just noted, because the archive name and the operation may still follow. The suffix is
    // looked at when creating, after the parse.
    case 'a': ctx.auto_compress = true; break;
    case NO_AUTO_COMPRESS_OPTION: ctx.auto_compress = false; break;
    case 'I': set_use_compress_program_option(arg); break;
    // The fixed programs go through the same check as -I, so any two different choices conflict
    // whichever way they were given.
    case 'j': set_use_compress_program_option("bzip2"); break;
    case 'z': set_use_compress_program_option("gzip"); break;
    case 'Z': set_use_compress_program_option("compress"); break;
    case LZ4_OPTION: set_use_compress_program_option("lz4"); break;
    case LZIP_OPTION: set_use_compress_program_option("lzip"); break;
    case LZMA_OPTION: set_use_compress_program_option("lzma"); break;
    case LZOP_OPTION: set_use_compress_program_option("lzop"); break;
    case 'J': set_use_compress_program_option("xz"); break;
    case ZSTD_OPTION: set_use_compress_program_option("zstd"); break;

    case 'C': name_add_dir(arg); break;
    case 'T': read_names_file(state, arg); break;
    // Read when a -T file is opened, so it applies to the -T options after it. It also changes how
    // lines are taken: in a NUL-separated list a line beginning with a dash is a name, not an
    // option.
    case NULL_OPTION: filename_terminator = '\0'; break;
    case NO_NULL_OPTION: filename_terminator = '\n'; break;
    case UNQUOTE_OPTION: unquote_option = true; break;
    case NO_UNQUOTE_OPTION: unquote_option = false; break;
    // As with names, the matching flags are fixed now, so --ignore-case or --no-wildcards must
    // stand before the --exclude it is meant for.
    case EXCLUDE_OPTION: add_exclude(excluded, arg, exclude_flags(ctx)); break;
    case 'X':
      // The patterns in the file are separated by newlines whatever filename_terminator holds, so
      // --null has no effect on -X.
      if (add_exclude_file(add_exclude, excluded, arg, exclude_flags(ctx), '\n') != 0)
        paxfatal(errno, "%s", quotearg_colon(arg));
      break;
    // The three cache options share one tag name and differ in how much is left out. The last
    // argument, true, asks for the signature check on the file, which the --exclude-tag options do
    // without.
    case EXCLUDE_CACHES_OPTION: add_exclusion_tag("CACHEDIR.TAG", exclusion_tag_contents, true); break;
    case EXCLUDE_CACHES_UNDER_OPTION: add_exclusion_tag("CACHEDIR.TAG", exclusion_tag_under, true); break;
    case EXCLUDE_CACHES_ALL_OPTION: add_exclusion_tag("CACHEDIR.TAG", exclusion_tag_all, true); break;
    case EXCLUDE_TAG_OPTION: add_exclusion_tag(arg, exclusion_tag_contents, false); break;
    case EXCLUDE_TAG_UNDER_OPTION: add_exclusion_tag(arg, exclusion_tag_under, false); break;
    case EXCLUDE_TAG_ALL_OPTION: add_exclusion_tag(arg, exclusion_tag_all, false); break;
    case EXCLUDE_VCS_OPTION: exclude_vcs_names(); break;
    case EXCLUDE_BACKUPS_OPTION: exclude_backup_names(); break;
    // The setting holds the flag bit itself, so name_flags and exclude_flags can OR it in
    // directly. It takes effect for names and patterns after it; --recursion stores the bit again.
    case NO_RECURSION_OPTION: recursion_option = 0; break;
    case ONE_FILE_SYSTEM_OPTION: one_file_system_option = true; break;
    case RECURSION_OPTION: recursion_option = MATCH_FNM_LEADING_DIR; break;
    case SORT_OPTION: {
      // In the order of sort_words: none, name, inode.
      static const int values[] = {SORT_NONE, SORT_NAME, SORT_INODE};
      sort_option = static_cast<sort_order>(match_argument("--sort", arg, sort_words, values));
      break;
    }
    case 'P': absolute_names_option = true; break;
    case 'h': dereference_option = true; break;
    case HARD_DEREFERENCE_OPTION: hard_dereference_option = true; break;
    // The member name joins the argument array like an operand, but names_given stays as it was:
    // -K alone satisfies neither --occurrence nor the check against creating an empty archive.
    case 'K':
      starting_file_option = true;
      name_add_name(arg, name_flags(ctx));
      break;
    case 'N':
      after_date_option = true;
      // The option name passed here is what the verbose date report shows, so a date given with
      // --newer or -N is reported under --after-date.
      set_threshold(ctx, "--after-date", arg);
      break;
    case NEWER_MTIME_OPTION: set_threshold(ctx, "--newer-mtime", arg); break;
    case BACKUP_OPTION:
      backup_option = true;
      // Without CONTROL an earlier choice is kept: "--backup=numbered --backup" still makes
      // numbered backups.
      if (arg) ctx.version_control = arg;
      break;
    case SUFFIX_OPTION:
      // A suffix alone is enough to turn backups on.
      backup_option = true;
      ctx.backup_suffix = arg;
      break;

    case STRIP_COMPONENTS_OPTION:
      // The bound is the range of size_t, so the conversion below cannot cut the number.
      if (!parse_decimal(arg, SIZE_MAX, &u))
        paxusage("%s: %s", quotearg_colon(arg), "Invalid number of elements");
      strip_name_components = static_cast<size_t>(u);
      break;
    case TRANSFORM_OPTION: set_transform_expr(arg); break;
    case ONE_TOP_LEVEL_OPTION:
      ctx.one_top_level = true;
      // An empty text stands for "derive it from the archive", so "--one-top-level=" acts like the
      // option without DIR.
      ctx.one_top_level_dir = arg ? arg : "";
      break;

    case IGNORE_CASE_OPTION: ctx.match_flags |= MATCH_FNM_CASEFOLD; break;
    case ANCHORED_OPTION: ctx.match_flags |= PATTERN_ANCHORED; break;
    case NO_ANCHORED_OPTION:
      // Both sources of the anchoring bit must be cleared: include_anchored, which is on by
      // default for names, and the bit that an earlier --anchored put into match_flags.
      ctx.include_anchored = 0;
      ctx.match_flags &= ~PATTERN_ANCHORED;
      break;
    case NO_IGNORE_CASE_OPTION: ctx.match_flags &= ~MATCH_FNM_CASEFOLD; break;
    case WILDCARDS_OPTION: ctx.wildcard_mode = enable_wildcards; break;
    case NO_WILDCARDS_OPTION: ctx.wildcard_mode = disable_wildcards; break;
    case NO_WILDCARDS_MATCH_SLASH_OPTION: ctx.match_flags |= MATCH_FNM_PATHNAME; break;
    case WILDCARDS_MATCH_SLASH_OPTION: ctx.match_flags &= ~MATCH_FNM_PATHNAME; break;

    case 'v':
      // The option counts: each -v raises the level by one. It also switches on the warnings that
      // belong to verbose runs.
      verbose_option++;
      warning_option |= WARN_VERBOSE_WARNINGS;
      break;
    case WARNING_OPTION: set_warning_option(arg); break;
    case CHECKPOINT_OPTION: set_checkpoint(arg); break;
    case CHECKPOINT_ACTION_OPTION: checkpoint_compile_action(arg); break;
    case 'l': check_links_option = 1; break;
    case PROGRESS_OPTION: progress_option = true; break;
    // The two forms are independent. With a signal name the handler is installed and totals_option
    // is not touched, so totals at the end need a plain --totals as well.
    case TOTALS_OPTION:
      if (arg)
        set_totals_signal(arg);
      else
        totals_option = true;
      break;
    case UTC_OPTION: utc_option = true; break;
    case LIST_FORMAT_OPTION: {
      // In the order of list_format_words: text, then json.
      static const int values[] = {LIST_FORMAT_TEXT, LIST_FORMAT_JSON};
      list_format_option = static_cast<list_format>(match_argument("--list-format", arg, list_format_words, values));
      break;
    }
    case INDEX_FILE_OPTION: index_file_name = arg; break;
    case 'R': block_number_option = true; break;
    case 'w': interactive_option = true; break;
    // Takes effect at once and ends the program with status 0, so options after it are never
    // looked at and the checks in decode_options do not run.
    case SHOW_DEFAULTS_OPTION:
      printf("%s\n", default_settings_line().c_str());
      exit(0);
    case SHOW_OMITTED_DIRS_OPTION: show_omitted_dirs_option = true; break;
    case SHOW_TRANSFORMED_NAMES_OPTION: show_transformed_names_option = true; break;
    case QUOTING_STYLE_OPTION: pelk_set_quoting_style(arg); break;
    case QUOTE_CHARS_OPTION:
      // Works byte by byte, so a character of several bytes marks each of them. --no-quote-chars
      // stores 0 the same way, so for a byte named in both the later option wins.
      for (const char* p = arg; *p; p++) set_char_quoting(nullptr, *p, 1);
      break;
    case NO_QUOTE_CHARS_OPTION:
      for (const char* p = arg; *p; p++) set_char_quoting(nullptr, *p, 0);
      break;

    case 'o': ctx.o_given = true; break;
    case RESTRICT_OPTION: restrict_option = true; break;

    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      kuv_parse_error(state, "Options `-[0-7][lmh]' not supported by *this* pelk");

    default:
      // Tells the parser that the key has no handler here.
      return KUV_ERR_UNKNOWN;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The whole command line.

std::vector<std::string> expand_old_style(const std::vector<std::string>& args) {
  // With no dash on the first word, "pelk cbf 20 a.pelk x" becomes "pelk -c -b 20 -f a.pelk x":
  // arguments are taken from the following words in the order of the letters that need them. A
  // first word with a dash leaves the list unchanged.
  if (args.size() < 2 || (!args[1].empty() && args[1][0] == '-')) return args;
  std::vector<std::string> out{args[0]};
  const std::string& bundle = args[1];
  size_t next = 2;
  for (char letter : bundle) {
    out.push_back(std::string("-") + letter);
    // The cast keeps bytes above 127 from becoming negative keys. A letter that is not found is
    // still passed on with its dash, which leaves it to the parser to complain.
    const kuv_option* o = kuv_find_short(pelk_argp, static_cast<unsigned char>(letter));
    if (o && o->arg) {
      if (next >= args.size()) paxusage("Old option `%c' requires an argument.", letter);
      out.push_back(args[next++]);
    }
  }
  // next is the first word that no letter used up; everything from there on is copied in order,
  // further options included.
  out.insert(out.end(), args.begin() + static_cast<long>(next), args.end());
  return out;
}

// --one-top-level: the directory given, or the archive's base name without
// its compression suffix and ".pelk".  Members are made safe before they
// are put under it, so it must itself stay below the working directory.
static void set_one_top_level(std::string dir) {
  if (dir.empty()) {
    // Element 0 exists because decode_options puts in TAPE or the default archive before it calls
    // this.
    const std::string& archive_name = archive_name_array[0];
    if (archive_name == "-")
      paxusage("Cannot deduce top-level directory name from standard input; give it as --one-top-level=DIR");
    size_t slash = archive_name.rfind('/');
    // If .gz is a known suffix, "/tmp/data.pelk.gz" is cut to "data.pelk.gz", then to "data.pelk"
    // and last to "data". The compression suffix has to go first, since ".pelk" is looked for at
    // the very end of the name.
    dir = slash == std::string::npos ? archive_name : archive_name.substr(slash + 1);
    size_t dot = dir.rfind('.');
    if (dot != std::string::npos && find_compression_program(dir.c_str(), nullptr)) dir.erase(dot);
    const std::string_view pelk_suffix = ".pelk";
    // The strict comparison keeps a name that is just ".pelk" from being cut to nothing.
    if (dir.size() > pelk_suffix.size() && dir.ends_with(pelk_suffix)) dir.erase(dir.size() - pelk_suffix.size());
    if (dir.empty() || dir == "." || dir == "..")
      paxusage("%s: Cannot deduce top-level directory name; give it as --one-top-level=DIR",
               quotearg_colon(archive_name.c_str()));
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  bool dot_dot = false;
  // Looks at whole components, so "a/../b" is caught while "a/..b" is allowed. start moves one
  // past each slash, and past the end after the last component, which ends the loop.
  for (size_t start = 0; start <= dir.size();) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    if (dir.compare(start, end - start, "..") == 0) dot_dot = true;
    start = end + 1;
  }
  // The first character exists: a deduced name was checked for being empty, and the trimming of
  // slashes stops at one character. For that reason "/" is still "/" here and is refused as
  // absolute.
  if (dir[0] == '/' || dot_dot)
    paxusage("%s: The top-level directory must be a relative name without `..'", quotearg_colon(dir.c_str()));
  one_top_level_dir = dir;
}

// Needs set_writing_format to have run, since it asks the format whether the label is stored in
// the name field; for other formats no limit applies here.
static void check_volume_label_length() {
  if (!volume_label_option || !writing_format().label_in_name_field) return;
  // A multi-volume label leaves room for " Volume " and a volume number.
  unsigned long limit = multi_volume_option ? 81 : 99;
  // The multi-volume limit is 18 lower than the plain one: 8 bytes for " Volume " and 10 for
  // digits. The length is counted in bytes, so letters outside ASCII take more than one.
  if (strlen(volume_label_option) > limit)
    paxusage("%s: Volume label is too long (limit is %lu %s)", quotearg_colon(volume_label_option),
             limit, limit == 1 ? "byte" : "bytes");
}

// Works in three stages: gather the words, let parse_opt record them, then check and complete the
// settings. Options may come in any order, so conflicts between them are judged after the parse.
// The later steps build on each other: the format must be settled before its features are asked
// for, and the archive names before anything reads the first of them.
void decode_options(int argc, char** argv) {
  static option_context ctx;
  // Taken before the parse so that --suffix can replace it.
  ctx.backup_suffix = getenv("SIMPLE_BACKUP_SUFFIX");
  // The exclusion list has to exist before the parse, because --exclude and -X add to it as they
  // are met.
  excluded = new_exclude();
  archive_name_array.reserve(10);
  archive_names = 0;

  std::vector<std::string> args(argv, argv + argc);
  // A program can be started with no arguments at all, not even its own name; the stand-by name
  // gives the steps below a first word to keep.
  if (args.empty()) args.push_back("pelk");
  // Comes before the options from PELK_OPTIONS are put in, as the bundled letters are recognised
  // by being the second word.
  args = expand_old_style(args);
  prepend_default_options(getenv("PELK_OPTIONS"), args);

  if (kuv_parse(pelk_argp, args, &ctx) != 0) exit(2);

  // -o: the old format when creating, no owners when extracting.
  if (ctx.o_given) {
    // Done after the parse, so -o overrides a --format given anywhere on a create command line.
    if (subcommand_option == CREATE_SUBCOMMAND)
      archive_format = V7_FORMAT;
    else
      same_owner_option = -1;
  }
  // Every operand reached parse_opt in order, so none is left here.
  // Implicit pattern use is worth a warning only when the user did not choose.
  warn_regex_usage = ctx.wildcard_mode == default_wildcards;
  // A format not chosen: pax when --pax-option asks for its records, or
  // when an archive is created with attributes, ACLs or contexts, which
  // only it can hold; else kuv.
  archive_format_option = archive_format;
  {
    // Asking for attributes while reading does not influence the format; just creating does.
    bool attributes = subcommand_option == CREATE_SUBCOMMAND && (xattrs_option || acls_option || selinux_option);
    archive_format = format_or_default(archive_format, ctx.pax_option_given || attributes);
  }
  // The checks below ask writing_format for its features, so the final format must be installed
  // before them.
  set_writing_format(archive_format);
  // Created labels, incremental dumps, volumes and sparse members need a
  // format that can store them.
  if ((volume_label_option && subcommand_option == CREATE_SUBCOMMAND) || incremental_option ||
      multi_volume_option || sparse_option) {
    if (!writing_format().kuv_features) paxusage("KUV features wanted on incompatible archive format");
  }
  // --occurrence counts matches of the given names, in the operations that
  // read members.
  if (occurrence_option) {
    // Names from a -T file count as given names here, and the one from -K does not.
    if (!ctx.names_given) paxusage("--occurrence is meaningless without a file list");
    if (subcommand_option != DELETE_SUBCOMMAND && subcommand_option != DIFF_SUBCOMMAND &&
        subcommand_option != EXTRACT_SUBCOMMAND && subcommand_option != LIST_SUBCOMMAND)
      paxusage("--occurrence cannot be used in the requested operation mode");
  }
  // No -f: the archive named by TAPE, else the default.
  if (archive_names == 0) {
    // Filling in a name here means the code below can read archive_name_array[0] without testing
    // for an empty list.
    const char* tape = getenv("TAPE");
    archive_name_array.push_back(tape ? tape : DEFAULT_ARCHIVE);
    archive_names = 1;
  }
  // Several archives are the volumes of one.
  if (archive_names > 1 && !multi_volume_option) paxusage("Multiple archive files require `-M' option");
  // A snapshot decides what is new, not a date.
  if (listed_incremental_option && newer_mtime_option_set())
    paxusage("Cannot combine --listed-incremental with --newer");
  // A warning suffices, since without a snapshot file the level has nothing to act on. The value
  // -1 means that --level was not given.
  if (incremental_level != -1 && !listed_incremental_option)
    paxwarn(0, "--level is meaningless without --listed-incremental");
  // A volume label must fit its header field.
  check_volume_label_length();
  if (ctx.one_top_level && (subcommand_option == EXTRACT_SUBCOMMAND || subcommand_option == DIFF_SUBCOMMAND))
    set_one_top_level(ctx.one_top_level_dir);
  // Verifying reads the archive back, which volumes and filters cannot give.
  if (verify_option) {
    // -L and -F switch multi_volume_option on as well, so they too rule out verifying, deleting
    // and compression.
    if (multi_volume_option) paxusage("Cannot verify multi-volume archives");
    if (use_compress_program_option) paxusage("Cannot verify compressed archives");
    // Verifying compares the members with the files on disk, which tells
    // nothing of whether a rewrite in place kept the other members whole;
    // their bytes as they were are gone once the rewrite has moved them.
    if (subcommand_option == DELETE_SUBCOMMAND) paxusage("Cannot verify archives rewritten by --delete");
  }
  // Deleting copies later members down over the gap, writing behind the
  // place it reads; once reading has moved on to the next volume, the place
  // to write is on a volume already closed.
  if (multi_volume_option && subcommand_option == DELETE_SUBCOMMAND)
    paxusage("Cannot delete from multi-volume archives");
  // A filter's stream can be neither split into volumes nor rewritten in place.
  if (use_compress_program_option) {
    if (multi_volume_option) paxusage("Cannot use multi-volume compressed archives");
    if (subcommand_option == APPEND_SUBCOMMAND || subcommand_option == DELETE_SUBCOMMAND ||
        subcommand_option == UPDATE_SUBCOMMAND)
      paxusage("Cannot update compressed archives");
    if (subcommand_option == CAT_SUBCOMMAND) paxusage("Cannot concatenate compressed archives");
  }
  // Other formats have no place for pax keywords; readers take them as found.
  if (ctx.pax_option_given && !writing_format().extended_header &&
      subcommand_option != EXTRACT_SUBCOMMAND && subcommand_option != DIFF_SUBCOMMAND &&
      subcommand_option != LIST_SUBCOMMAND)
    paxusage("--pax-option can be used only on POSIX archives");
  if (clamp_mtime_option && !set_mtime_option) paxusage("--clamp-mtime needs a date given with --mtime");
  // Overrides whichever overwrite option was given, regardless of their order, because emptying a
  // directory presupposes removing first.
  if (recursive_unlink_option) old_files_option = UNLINK_FIRST_OLD_FILES;
  // The names given come out in the walk's order too.
  if (sort_option == SORT_NAME &&
      (subcommand_option == CREATE_SUBCOMMAND || subcommand_option == APPEND_SUBCOMMAND ||
       subcommand_option == UPDATE_SUBCOMMAND))
    name_array_sort();
  // --test-label without names prints the label; --utc times belong to the
  // long listing.
  if (subcommand_option == TEST_LABEL_SUBCOMMAND) {
    // The level is raised just when there are no names to compare the label with. --utc is left to
    // the other branch and does not affect the label test.
    if (!ctx.names_given) verbose_option++;
  } else if (utc_option && verbose_option < 2) {
    // The long listing, without taking back any -v given beyond it.
    verbose_option = 2;
  }
  // With records of 10240 bytes, "-L 5" is 5120 bytes and refused, while "-L 10" is just enough.
  // tape_length_given keeps the default 0, which means no limit, from being refused as well.
  if (tape_length_given && tape_length_option < static_cast<double>(record_size))
    paxusage("Volume length cannot be less than record size");
  // An ordered name list and a snapshot walk disagree on the order.
  if (same_order_option && listed_incremental_option)
    paxusage("--preserve-order is not compatible with --listed-incremental");
  // What each operation requires of its names and archives.
  switch (subcommand_option) {
    case CREATE_SUBCOMMAND:
      // A -C alone does not count as something to archive; a -T list does, even an empty one.
      if (!ctx.names_given && !files_from_option) paxusage("Cowardly refusing to create an empty archive");
      // The first archive name decides for all volumes. "-" is standard output and has no suffix
      // to go by.
      if (ctx.auto_compress && archive_name_array[0] != "-") {
        const char* name = archive_name_array[0].c_str();
        set_compression_program_by_suffix(name, use_compress_program_option);
        // A typing slip in the suffix would otherwise pass unnoticed until
        // the archive is read.
        const char* dot = strrchr(name, '.');
        // "a.pelk" stays silent, as it plainly asks for no compression. A name with an unknown
        // suffix or with no dot at all gets the warning, unless a program was chosen explicitly.
        if (!use_compress_program_option && !(dot && strcmp(dot, ".pelk") == 0))
          paxwarn(0, "%s: no compression program is known for this suffix; the archive is not compressed",
                  quotearg_colon(name));
      }
      break;
    case EXTRACT_SUBCOMMAND:
    case LIST_SUBCOMMAND:
    case DIFF_SUBCOMMAND:
    case TEST_LABEL_SUBCOMMAND:
      // All names are looked at, not just the first, because with -M any volume may be "-".
      for (size_t i = 0; i < archive_names; i++)
        if (archive_name_array[i] == "-") request_stdin("f");
      break;
    case CAT_SUBCOMMAND:
    case UPDATE_SUBCOMMAND:
    case APPEND_SUBCOMMAND:
      for (size_t i = 0; i < archive_names; i++)
        if (archive_name_array[i] == "-") paxusage("Options `-Aru' are incompatible with `-f -'");
      break;
    default:
      break;
  }
  // The listing stream.
  if (index_file_name) {
    // The result of fopen is installed before it is tested; a failure shows as a null stdlis just
    // below. Mode "w" empties an index file that already exists.
    set_listing_stream(fopen(index_file_name, "w"));
    // Without its listing stream the run has nowhere to report to.
    if (!stdlis) open_fatal(index_file_name);
  } else {
    // Members extracted to standard output own it; the listing steps aside.
    set_listing_stream(to_stdout_option && subcommand_option == EXTRACT_SUBCOMMAND ? stderr : stdout);
  }
  // Start with the first volume.
  reset_archive_names();
  // Backups: the suffix and the kind; none where nothing on disk is overwritten.
  if (ctx.backup_suffix) simple_backup_suffix = ctx.backup_suffix;
  if (backup_option) {
    // backup_option may have been set by --suffix alone, in which case version_control is null
    // here. The first argument is the option name passed along as context.
    backup_type = xget_version("--backup", ctx.version_control);
    if (backup_type == no_backups || to_stdout_option || to_command_option) backup_option = false;
  }
  // The record buffer runs checkpoints and verification through its hooks.
  checkpoint_finish_compile();
  // The functions are registered, not called: this file hands them over so that the code using the
  // hooks need not name them itself.
  set_verify_hook(verify_volume);
  // The variable is read at each call, so the hook reports the volume number of that moment and
  // not the one at start-up.
  set_listing_volume_hook([] { return global_volno; });
  set_header_lister(list_written_header);
  // Comes last because the verbose level may have been raised by the --test-label and --utc
  // handling above.
  report_textual_dates(ctx);
}
