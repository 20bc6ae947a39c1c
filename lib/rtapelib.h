// The remote tape client: files and tape drives of another host, reached
// through the tape server started there by a remote shell.
//
// A connection is a pair of pipes to the remote shell's standard input and
// from its standard output; up to TAPD_MAX_CONNECTIONS are open at once.  The
// caller knows a connection by its slot; tapd_open__ hands out slot + bias so
// that a remote handle can live beside local descriptors (every handle at or
// above the bias is remote) and the caller passes handle - bias back.
//
// Every call sends one command and reads its reply before returning.  A reply
// the client cannot make sense of, a broken stream or a short transfer drops
// the connection (both pipes closed, the slot free again) with the error EIO;
// an error reply from the server fails the call with the server's error
// number and keeps the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

inline constexpr int TAPD_MAX_CONNECTIONS = 4;

// Connects to the file or device named by "[user@]host:file" and opens it
// with the open flags.  remote_shell is the program that reaches the host
// (null: "/usr/bin/rsh"); the server command is the tapd_command setting.
// Returns slot + bias, or -1 with errno: EMFILE when every slot is taken,
// ENOENT for a name with a newline, EINVAL for a host or user part that
// begins with "-" (reported here; a remote shell would take it for one of its
// options), the server's error for a refused open, EIO for a broken stream.
// An unknown host ends the program with status 128.
int tapd_open__(const char* name, int open_mode, int bias, const char* remote_shell);

// Closes the remote file and drops the connection.  0, or -1 with errno.
int tapd_close__(int slot);

// Reads up to length bytes.  The bytes read, 0 at end of file, or -1.
ssize_t tapd_read__(int slot, void* buffer, size_t length);

// Writes length bytes.  Returns length when the server wrote them all, 0
// with errno after an error reply, or the bytes that went out when the
// stream broke (errno EIO, connection dropped).
size_t tapd_write__(int slot, const void* buffer, size_t length);

// Moves the remote file's offset (whence SEEK_SET, SEEK_CUR or SEEK_END).
// The new offset from the start, or -1 with errno.
off_t tapd_lseek__(int slot, off_t offset, int whence);

// A device request on the remote file.  Only the tape-operation request is
// carried to the server (argument: the platform's tape-operation record);
// any other request fails with EOPNOTSUPP without contacting it.  0, or -1
// with errno.
int tapd_ioctl__(int slot, unsigned long request, void* argument);

// The open flags line for flags: the number, a blank, the access mode by
// name and every other flag that is set, joined by "|"
// ("65 O_WRONLY|O_CREAT").  buffer holds at least TAPD_OFLAG_SIZE bytes.
// Both access-mode bits at once is a program error.
inline constexpr size_t TAPD_OFLAG_SIZE = 256;
void encode_oflag(char* buffer, int flags);

// The parts of a remote archive name.  The first "@" ends the user part and
// the first ":" ends the host; an "@" that comes only after the ":" still
// splits there, ending the file name before it and making the text before
// the ":" the user.  An empty user part counts as none.
struct tapd_remote_name {
  std::string user;  // empty: none given
  std::string host;
  std::string file;
};
// False (errno ENOENT) when the name holds a newline.
bool tapd_split_name(const char* name, tapd_remote_name* parts);

// The argument list the remote shell runs with: its base name, the host,
// "-l" and the user when one is given, then the server command.
std::vector<std::string> tapd_shell_arguments(const char* remote_shell, const std::string& host,
                                              const std::string& user, const char* command);

// Takes an already connected pair of descriptors into a free slot, as
// tapd_open__ does with the remote shell's pipes, without sending anything.
// The slot, or -1 with EMFILE (the descriptors are then left alone).  For
// tests and harnesses that play the server themselves.
int tapd_attach__(int from_remote, int to_remote);
