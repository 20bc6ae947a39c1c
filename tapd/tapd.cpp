// The remote tape server's protocol loop: one-line commands in, one reply per
// command out, raw data after a write command or after a read reply.
#include "tapd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// The device layer

static int sys_open_device(const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::open(name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

static int sys_close_device(int fd) { return ::close(fd); }

static ssize_t sys_read_device(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }

static ssize_t sys_write_device(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }

static off_t sys_lseek_device(int fd, off_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}

static int sys_tape_op(int fd, tapd_mtop* op) {
#if TAPD_HAVE_MTIO
  return ::ioctl(fd, MTIOCTOP, op);
#else
  (void)fd;
  (void)op;
  errno = ENOTTY;
  return -1;
#endif
}

static int sys_tape_status(int fd, tapd_mtget* status) {
#if TAPD_HAVE_MTIO
  return ::ioctl(fd, MTIOCGET, status);
#else
  (void)fd;
  (void)status;
  errno = ENOTTY;
  return -1;
#endif
}

const tapd_device_ops tapd_system_device = {
    sys_open_device, sys_close_device, sys_read_device, sys_write_device,
    sys_lseek_device, sys_tape_op,      sys_tape_status,
};

tapd_device_ops tapd_device = tapd_system_device;
size_t tapd_buffer_limit = SIZE_MAX;
int dbglev = 0;
FILE* dbgout = nullptr;

// ---------------------------------------------------------------------------
// Server state

static int device_fd = -1;
static int client_in = 0;
static int client_out = 1;

// The buffered client input: command lines and write data come from here, in
// the order the client sent them.
static std::vector<char> input_chunk;
static size_t input_pos = 0;
static size_t input_end = 0;
static bool input_eof = false;
static int input_errno = 0;

// The current line (grows to the longest line seen).
static std::string input_buf;

// The data buffer: grown to the largest count asked for, never shrunk.
struct free_deleter {
  void operator()(char* p) const { free(p); }
};
static std::unique_ptr<char, free_deleter> record_buffer_ptr;
static size_t record_buffer_size = 0;

// Set when the server must stop serving; the status it ends with.
static bool stop_serving = false;
static int serve_status = 0;
// Set when the client's input ended, between commands or inside one.
static bool end_of_input = false;

// ---------------------------------------------------------------------------
// Debug log

// Protocol text goes into the log with every byte that is not plain
// printable ASCII written as a backslash escape, so that no client can put
// terminal controls or line breaks of its own into the log.
static void debug_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\\')
      fputs("\\\\", dbgout);
    else if (c >= 0x20 && c < 0x7f)
      fputc(c, dbgout);
    else
      fprintf(dbgout, "\\%03o", c);
  }
}

static bool debug_p(int level) { return dbgout && dbglev >= level; }

// One log line: the fixed prefix, then the protocol text, then a newline.
static void debug_line(int level, const char* prefix, std::string_view text) {
  if (!debug_p(level)) return;
  fputs(prefix, dbgout);
  debug_text(text);
  fputc('\n', dbgout);
  fflush(dbgout);
}

static void debug_fixed(int level, const char* line) {
  if (!debug_p(level)) return;
  fputs(line, dbgout);
  fflush(dbgout);
}

// ---------------------------------------------------------------------------
// Client input

static bool fill_input() {
  if (input_eof) return false;
  if (input_chunk.empty()) input_chunk.resize(64 * 1024);
  ssize_t n;
  do n = ::read(client_in, input_chunk.data(), input_chunk.size());
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    input_eof = true;
    input_errno = n < 0 ? errno : 0;
    return false;
  }
  input_pos = 0;
  input_end = static_cast<size_t>(n);
  return true;
}

// Reads exactly n bytes into dst; returns how many arrived before the input
// ended or failed (input_errno tells which).
static size_t read_input_exact(char* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (input_pos == input_end) {
      // A large remainder goes straight into the data buffer.
      if (n - done >= input_chunk.size() && !input_eof && !input_chunk.empty()) {
        ssize_t got;
        do got = ::read(client_in, dst + done, n - done);
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
          input_eof = true;
          input_errno = got < 0 ? errno : 0;
          return done;
        }
        done += static_cast<size_t>(got);
        continue;
      }
      if (!fill_input()) return done;
    }
    size_t take = std::min(n - done, input_end - input_pos);
    memcpy(dst + done, input_chunk.data() + input_pos, take);
    input_pos += take;
    done += take;
  }
  return done;
}

// The next line into input_buf, without its newline (unless the newline is
// all there is).  False at the end of input with nothing read.
static bool tapd_read() {
  input_buf.clear();
  for (;;) {
    if (input_pos == input_end && !fill_input()) break;
    const char* start = input_chunk.data() + input_pos;
    size_t avail = input_end - input_pos;
    const void* nl = memchr(start, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    input_buf.append(start, take);
    input_pos += take;
    if (nl) break;
  }
  if (input_buf.empty()) {
    debug_fixed(10, "reached EOF\n");
    return false;
  }
  bool has_nl = input_buf.back() == '\n';
  debug_line(10, "C: ", std::string_view(input_buf).substr(0, input_buf.size() - has_nl));
  if (has_nl && input_buf.size() > 1) input_buf.pop_back();
  return true;
}

// ---------------------------------------------------------------------------
// Replies

static void write_client(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(client_out, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A client that stopped listening cannot be told anything more: the
      // conversation is over, as if its input had ended.
      stop_serving = true;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

static void tapd_write(const std::string& text) { write_client(text.data(), text.size()); }

static void tapd_reply(uintmax_t value) {
  std::string text = "A" + std::to_string(value) + "\n";
  if (debug_p(10)) {
    fputs("S: ", dbgout);
    fputs(text.c_str(), dbgout);
    fflush(dbgout);
  }
  tapd_write(text);
}

static void tapd_error_message(int errnum, const char* message) {
  if (debug_p(10)) fprintf(dbgout, "S: E%d\nS: %s\n", errnum, message);
  if (debug_p(1)) fprintf(dbgout, "error: %s\n", message);
  if (dbgout) fflush(dbgout);
  tapd_write("E" + std::to_string(errnum) + "\n" + message + "\n");
}

static void tapd_error(int errnum) { tapd_error_message(errnum, strerror(errnum)); }

// Memory ran out: say so and end the server with status 1.
static void memory_exhausted() {
  tapd_error(ENOMEM);
  stop_serving = true;
  serve_status = 1;
}

void tapd_memory_exhausted() {
  // Nothing here may allocate: this runs when allocation has failed.
  char reply[128];
  int n = snprintf(reply, sizeof reply, "E%d\n%s\n", ENOMEM, strerror(ENOMEM));
  if (debug_p(10)) fprintf(dbgout, "S: E%d\nS: %s\n", ENOMEM, strerror(ENOMEM));
  if (debug_p(1)) fprintf(dbgout, "error: %s\n", strerror(ENOMEM));
  if (dbgout) fflush(dbgout);
  if (n > 0) write_client(reply, std::min(static_cast<size_t>(n), sizeof reply - 1));
  exit(1);
}

// ---------------------------------------------------------------------------
// Arguments

enum class num_status { ok, invalid, range };

// Decimal digits with an optional leading "-" when negatives are allowed,
// and nothing else; the value must lie in [min, max].
static num_status parse_decimal(std::string_view text, bool allow_negative, intmax_t min,
                                uintmax_t max, intmax_t* value) {
  bool negative = false;
  size_t i = 0;
  if (allow_negative && i < text.size() && text[i] == '-') {
    negative = true;
    i++;
  }
  if (i == text.size()) return num_status::invalid;
  uintmax_t v = 0;
  bool overflow = false;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (c < '0' || c > '9') return num_status::invalid;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINTMAX_MAX - d) / 10)
      overflow = true;
    else
      v = v * 10 + d;
  }
  if (overflow) return num_status::range;
  if (negative) {
    // The magnitude of the smallest allowed value, computed without overflow.
    uintmax_t limit = min < 0 ? static_cast<uintmax_t>(-(min + 1)) + 1 : 0;
    if (v > limit) return num_status::range;
    *value = v == 0 ? 0 : -static_cast<intmax_t>(v - 1) - 1;
    return num_status::ok;
  }
  if (v > max) return num_status::range;
  *value = static_cast<intmax_t>(v);
  return num_status::ok;
}

// A numeric argument; a rejected one is answered with the message that fits
// the fault.
static bool parse_argument(std::string_view text, bool allow_negative, intmax_t min,
                           uintmax_t max, intmax_t* value, const char* invalid,
                           const char* out_of_range) {
  switch (parse_decimal(text, allow_negative, min, max, value)) {
    case num_status::invalid:
      tapd_error_message(EINVAL, invalid);
      return false;
    case num_status::range:
      tapd_error_message(EINVAL, out_of_range);
      return false;
    case num_status::ok:
      break;
  }
  return true;
}

// A byte count of a read or write: it must fit what one read or write call
// can move.
static bool parse_byte_count(std::string_view text, size_t* count) {
  intmax_t v = 0;
  if (!parse_argument(text, false, 0, SSIZE_MAX, &v, "Invalid byte count",
                      "Byte count out of range"))
    return false;
  *count = static_cast<size_t>(v);
  return true;
}

static const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  return p;
}

static bool alnum_p(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct kw {
  const char* name;
  int value;
};

static const kw open_flag_kw[] = {
    {"APPEND", O_APPEND},     {"CREAT", O_CREAT},       {"DSYNC", O_DSYNC},
    {"EXCL", O_EXCL},         {"LARGEFILE", O_LARGEFILE}, {"NOCTTY", O_NOCTTY},
    {"NONBLOCK", O_NONBLOCK}, {"RDONLY", O_RDONLY},     {"RDWR", O_RDWR},
    {"RSYNC", O_RSYNC},       {"SYNC", O_SYNC},         {"TRUNC", O_TRUNC},
    {"WRONLY", O_WRONLY},
};

static const kw seek_whence_kw[] = {
    {"SET", SEEK_SET},
    {"CUR", SEEK_CUR},
    {"END", SEEK_END},
};

// Looks up the name at p (after an optional prefix such as "O_"): the first
// entry that is a prefix of the text and is not followed by a letter or
// digit.  Returns the end of the name, or null when none matches.
template <size_t N>
static const char* xlat_kw(const char* p, const char* end, const char* prefix, const kw (&table)[N],
                           int* value) {
  size_t plen = strlen(prefix);
  if (static_cast<size_t>(end - p) >= plen && memcmp(p, prefix, plen) == 0) p += plen;
  for (const kw& k : table) {
    size_t len = strlen(k.name);
    if (static_cast<size_t>(end - p) < len || memcmp(p, k.name, len) != 0) continue;
    if (p + len < end && alnum_p(p[len])) continue;
    *value = k.value;
    return p + len;
  }
  return nullptr;
}

// The open flags line: tokens (a decimal number or a flag name) joined by
// "|" with optional blanks around it; a leading number may be followed by
// blanks alone.  The mode is the OR of all tokens.
static bool decode_open_flag(std::string_view text, int* flags) {
  const char* p = text.data();
  const char* end = p + text.size();
  int mode = 0;
  bool first = true;
  p = skip_ws(p, end);
  for (;;) {
    bool number = false;
    if (p < end && *p >= '0' && *p <= '9') {
      const char* start = p;
      while (p < end && *p >= '0' && *p <= '9') p++;
      intmax_t v = 0;
      if (parse_decimal(std::string_view(start, static_cast<size_t>(p - start)), false, 0,
                        INT_MAX, &v) != num_status::ok)
        return false;
      mode |= static_cast<int>(v);
      number = true;
    } else if (p < end && ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))) {
      int v = 0;
      p = xlat_kw(p, end, "O_", open_flag_kw, &v);
      if (!p) return false;
      mode |= v;
    } else {
      return false;
    }
    const char* after = p;
    p = skip_ws(p, end);
    if (p == end) break;
    if (*p == '|') {
      p = skip_ws(p + 1, end);
    } else if (!(first && number && p > after)) {
      return false;
    }
    first = false;
  }
  *flags = mode;
  return true;
}

// ---------------------------------------------------------------------------
// Commands

static bool prepare_record_buffer(size_t size) {
  if (size <= record_buffer_size && record_buffer_ptr) return true;
  if (size > tapd_buffer_limit) {
    memory_exhausted();
    return false;
  }
  record_buffer_ptr.reset();
  record_buffer_size = 0;
  char* p = static_cast<char*>(malloc(size ? size : 1));
  if (!p) {
    memory_exhausted();
    return false;
  }
  record_buffer_ptr.reset(p);
  record_buffer_size = size;
  return true;
}

// Reads the second line of a seek or device operation; input that ends
// there ends the conversation as it would have between two commands.
static bool read_argument_line() {
  if (tapd_read()) return true;
  end_of_input = true;
  stop_serving = true;
  return false;
}

static void close_device() {
  if (tapd_device.close(device_fd) < 0) {
    tapd_error(errno);
    return;
  }
  device_fd = -1;
  tapd_reply(0);
}

static void open_device(std::string_view arg) {
  std::string name(arg);
  // Without its flags line the open cannot be answered: the client has
  // broken off the conversation.
  if (!tapd_read()) {
    debug_fixed(1, "unexpected EOF\n");
    stop_serving = true;
    serve_status = 1;
    return;
  }
  int flags = 0;
  if (!decode_open_flag(input_buf, &flags)) {
    tapd_error_message(EINVAL, "invalid open mode");
    return;
  }
  if (device_fd >= 0) {
    tapd_device.close(device_fd);
    device_fd = -1;
  }
  // A name with a NUL in it cannot be passed to the system whole; opening
  // the part before the NUL would open a file the client did not name.
  if (name.find('\0') != std::string::npos) {
    tapd_error(EINVAL);
    return;
  }
  int fd = tapd_device.open(name.c_str(), flags, 0666);
  if (fd < 0) {
    tapd_error(errno);
    return;
  }
  device_fd = fd;
  tapd_reply(0);
}

static void lseek_device(std::string_view arg) {
  intmax_t offset = 0;
  if (!parse_argument(arg, true, std::numeric_limits<off_t>::min(),
                      std::numeric_limits<off_t>::max(), &offset, "Invalid seek offset",
                      "Seek offset out of range"))
    return;
  if (!read_argument_line()) return;
  int whence = 0;
  if (input_buf.size() == 1) {
    char c = input_buf[0];
    if (c < '0' || c > '2') {
      tapd_error_message(EINVAL, "Seek direction out of range");
      return;
    }
    static const int digits[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    whence = digits[c - '0'];
  } else {
    const char* p = input_buf.data();
    const char* end = p + input_buf.size();
    const char* stop = xlat_kw(p, end, "SEEK_", seek_whence_kw, &whence);
    if (stop != end) {
      tapd_error_message(EINVAL, "Invalid seek direction");
      return;
    }
  }
  off_t pos = tapd_device.lseek(device_fd, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    tapd_error(errno);
    return;
  }
  tapd_reply(static_cast<uintmax_t>(pos));
}

static void read_device(std::string_view arg) {
  size_t count = 0;
  if (!parse_byte_count(arg, &count)) return;
  if (!prepare_record_buffer(count)) return;
  ssize_t n;
  do n = tapd_device.read(device_fd, record_buffer_ptr.get(), count);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    tapd_error(errno);
    return;
  }
  tapd_reply(static_cast<uintmax_t>(n));
  write_client(record_buffer_ptr.get(), static_cast<size_t>(n));
}

static void write_device(std::string_view arg) {
  size_t count = 0;
  if (!parse_byte_count(arg, &count)) return;
  if (!prepare_record_buffer(count)) return;
  char* data = record_buffer_ptr.get();
  if (read_input_exact(data, count) < count) {
    if (input_errno)
      tapd_error(input_errno);
    else
      tapd_error_message(EIO, "Premature eof");
    return;
  }
  size_t done = 0;
  while (done < count) {
    ssize_t w = tapd_device.write(device_fd, data + done, count - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      tapd_error(errno);
      return;
    }
    if (w == 0) {
      // A device that takes nothing more is full.
      tapd_error(ENOSPC);
      return;
    }
    done += static_cast<size_t>(w);
  }
  tapd_reply(count);
}

static void iocop_device(std::string_view arg) {
  // The code and the count must fit the members of the request that carry them.
  using op_type = decltype(tapd_mtop::mt_op);
  using count_type = decltype(tapd_mtop::mt_count);
  intmax_t op = 0;
  if (parse_decimal(arg, false, 0, std::numeric_limits<op_type>::max(), &op) != num_status::ok) {
    tapd_error_message(EINVAL, "Invalid operation code");
    return;
  }
  if (!read_argument_line()) return;
  intmax_t count = 0;
  if (!parse_argument(input_buf, true, std::numeric_limits<count_type>::min(),
                      std::numeric_limits<count_type>::max(), &count, "Invalid byte count",
                      "Byte count out of range"))
    return;
  tapd_mtop mtop{};
  mtop.mt_op = static_cast<op_type>(op);
  mtop.mt_count = static_cast<count_type>(count);
  if (tapd_device.tape_op(device_fd, &mtop) < 0) {
    tapd_error(errno);
    return;
  }
  tapd_reply(0);
}

static void status_device(std::string_view arg) {
  if (!arg.empty()) {
    tapd_error_message(EINVAL, "Unexpected arguments");
    return;
  }
  tapd_mtget status;
  memset(&status, 0, sizeof status);
  if (tapd_device.tape_status(device_fd, &status) < 0) {
    tapd_error(errno);
    return;
  }
  tapd_reply(sizeof status);
  write_client(reinterpret_cast<const char*>(&status), sizeof status);
}

// ---------------------------------------------------------------------------
// Main loop

static void reset_state(int in_fd, int out_fd) {
  device_fd = -1;
  client_in = in_fd;
  client_out = out_fd;
  input_pos = input_end = 0;
  input_eof = false;
  input_errno = 0;
  stop_serving = false;
  serve_status = 0;
  end_of_input = false;
}

static void release_buffers() {
  record_buffer_ptr.reset();
  record_buffer_size = 0;
  std::string().swap(input_buf);
  std::vector<char>().swap(input_chunk);
}

int tapd_serve(int in_fd, int out_fd) {
  reset_state(in_fd, out_fd);
  while (!stop_serving) {
    if (!tapd_read()) {
      end_of_input = true;
      break;
    }
    std::string_view arg = std::string_view(input_buf).substr(1);
    switch (input_buf[0]) {
      case 'C':
        close_device();
        // The system releases the descriptor even when close fails, and the
        // client expects no second reply: it is never closed again.
        device_fd = -1;
        stop_serving = true;
        break;
      case 'I':
        iocop_device(arg);
        break;
      case 'L':
        lseek_device(arg);
        break;
      case 'O':
        open_device(arg);
        break;
      case 'R':
        read_device(arg);
        break;
      case 'S':
        status_device(arg);
        break;
      case 'W':
        write_device(arg);
        break;
      default:
        debug_line(1, "garbage input ", input_buf);
        tapd_error_message(EINVAL, "Garbage command");
        stop_serving = true;
        serve_status = 1;
        break;
    }
  }
  // A client that simply went away still gets its device closed, with the
  // reply a "C" would get; a server that stops on a fatal problem closes it
  // without a word.
  if (end_of_input && device_fd >= 0)
    close_device();
  else if (device_fd >= 0)
    tapd_device.close(device_fd);
  device_fd = -1;
  release_buffers();
  return serve_status;
}
