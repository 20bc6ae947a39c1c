/*
 * Runs the remote tape client without a remote host, using pipes in place of the connection.
 * Replies are queued before the client asks, a request is made on the attached slot, and the
 * result, errno, the bytes sent and the state of the connection are then compared. Connection
 * slots are a limited resource shared by the whole process, so a test has to give back what it
 * took. Name splitting, shell arguments and refused opens are checked without a server.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "archive_device.h"
#include "rtapelib.h"

namespace {

// A server that has already said everything: its replies wait in a pipe
// whose writer is gone, and what the client sends collects in another.
class canned_server {
 public:
  // The replies are written before anybody reads them, so they must fit in the pipe's buffer.
  // Failures abort because the ASSERT macros cannot be used in a constructor.
  explicit canned_server(std::string_view replies) {
    int reply[2], sent[2];
    if (pipe(reply) != 0 || pipe(sent) != 0) abort();
    if (write(reply[1], replies.data(), replies.size()) != static_cast<ssize_t>(replies.size())) abort();
    // With the writer closed, a client that reads past the last reply gets end of file instead of
    // waiting forever.
    close(reply[1]);
    // The client keeps its write end open, so sent() would block on an empty pipe if this end were
    // not non-blocking.
    fcntl(sent[0], F_SETFL, O_NONBLOCK);
    sent_fd_ = sent[0];
    // From here on reply[0] and sent[1] belong to the client; this class closes only its own end.
    slot = tapd_attach__(reply[0], sent[1]);
  }
  ~canned_server() {
    // A dropped connection holds its handle until it is closed too.
    errno = 0;
    // EBADF means the test has already closed the slot. Any other error means it is still taken,
    // live or dropped, and closing it leaves room for later tests.
    if (tapd_ioctl__(slot, 0x5a5a, nullptr) == -1 && errno != EBADF) tapd_close__(slot);
    close(sent_fd_);
  }
  // A copy would close the same descriptor and slot a second time.
  canned_server(const canned_server&) = delete;
  canned_server& operator=(const canned_server&) = delete;

  // Everything the client sent so far.
  std::string sent() {
    // Reading drains the pipe, so a second call returns only what was sent since the first.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(sent_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  // Whether the slot still holds the connection (a request the client does
  // not carry answers without touching the pipes).
  bool connected() const {
    errno = 0;
    // A live connection refuses the request with EOPNOTSUPP; a dropped one gives EIO and a closed
    // one EBADF.
    return tapd_ioctl__(slot, 0x5a5a, nullptr) == -1 && errno == EOPNOTSUPP;
  }
  // The server goes away: the client's next write finds no reader.
  void hang_up() {
    close(sent_fd_);
    // Leaves a valid descriptor behind for sent() and the destructor; reading it yields end of
    // file at once.
    sent_fd_ = open("/dev/null", O_RDONLY);
  }

  int slot = -1;

 private:
  int sent_fd_ = -1;
};

// The order of the names is the encoder's own: the fourth row passes O_TRUNC first and gets it
// back last. The number in front is computed because flag values differ between platforms.
TEST(EncodeOflag, NamesTheAccessModeAndEachFlagInOrder) {
  struct {
    int flags;
    const char* names;
  } cases[] = {
      {O_RDONLY, "O_RDONLY"},
      {O_WRONLY | O_CREAT, "O_WRONLY|O_CREAT"},
      {O_RDWR | O_CREAT, "O_RDWR|O_CREAT"},
      {O_WRONLY | O_TRUNC | O_APPEND | O_EXCL | O_CREAT, "O_WRONLY|O_APPEND|O_CREAT|O_EXCL|O_TRUNC"},
      {O_RDONLY | O_NONBLOCK | O_NOCTTY, "O_RDONLY|O_NOCTTY|O_NONBLOCK"},
  };
  for (const auto& c : cases) {
    char line[TAPD_OFLAG_SIZE];
    encode_oflag(line, c.flags);
    EXPECT_EQ(std::string(line), std::to_string(c.flags) + " " + c.names);
  }
}

TEST(RemoteName, SplitsUserHostAndFile) {
  struct {
    const char* name;
    const char* user;
    const char* host;
    const char* file;
  } cases[] = {
      {"host:/dev/tape", "", "host", "/dev/tape"},
      {"alice@host:file", "alice", "host", "file"},
      {"@host:file", "", "host", "file"},          // an empty user is none
      {"host:dir:x", "", "host", "dir:x"},         // only the first colon splits
      {"a@b@c:f", "a", "b@c", "f"},                // only the first at sign splits
      {"host:file@other", "host", "other", "file"},  // an at sign after the colon still splits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tapd_remote_name parts;
    ASSERT_TRUE(tapd_split_name(c.name, &parts));
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.file, c.file);
  }
  tapd_remote_name parts;
  errno = 0;
  // A newline in the file part makes the split fail with ENOENT.
  EXPECT_FALSE(tapd_split_name("host:a\nb", &parts));
  EXPECT_EQ(errno, ENOENT);
}

TEST(RemoteShell, ArgumentsNameTheUserOnlyWhenGiven) {
  using list = std::vector<std::string>;
  // The shell's path is cut to its last component for the first argument, and a user adds "-l" and
  // the name between host and command.
  EXPECT_EQ(tapd_shell_arguments("/usr/bin/rsh", "host", "", "/usr/local/libexec/tapd"),
            (list{"rsh", "host", "/usr/local/libexec/tapd"}));
  EXPECT_EQ(tapd_shell_arguments("/opt/ssh", "host", "bob", "tapd"), (list{"ssh", "host", "-l", "bob", "tapd"}));
  EXPECT_EQ(tapd_shell_arguments("ssh", "h", "", "t"), (list{"ssh", "h", "t"}));
}

// A host that begins with a dash would stand right after the shell's name, where it reads as an
// option. The shell path does not exist, so the expected errno has to come from the check of the
// name and not from a failed start.
TEST(RemoteOpen, RefusesNamesBeforeStartingAnything) {
  struct {
    const char* name;
    int error;
  } cases[] = {
      {"-oProxyCommand=touch x:file", EINVAL},
      {"-lroot@host:file", EINVAL},
      {"host:two\nlines", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(tapd_open__(c.name, O_RDONLY, REMOTE_HANDLE_BASE, "/nonexistent/shell"), -1);
    EXPECT_EQ(errno, c.error);
  }
}

TEST(RemoteConnections, AFifthIsRefusedAndClosingFreesASlot) {
  std::vector<std::unique_ptr<canned_server>> servers;
  for (int i = 0; i < TAPD_MAX_CONNECTIONS; i++) {
    // The queued "A0" answers the close command, whether the test or the destructor sends it.
    servers.push_back(std::make_unique<canned_server>("A0\n"));
    ASSERT_NE(servers.back()->slot, -1);
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  errno = 0;
  // A refused attach leaves both descriptors with the caller; the same pair is attached again
  // below.
  EXPECT_EQ(tapd_attach__(p[0], p[1]), -1);
  EXPECT_EQ(errno, EMFILE);
  errno = 0;
  // The full table is reported before the shell is tried.
  EXPECT_EQ(tapd_open__("host:file", O_RDONLY, REMOTE_HANDLE_BASE, "/nonexistent/shell"), -1);
  EXPECT_EQ(errno, EMFILE);

  EXPECT_EQ(tapd_close__(servers[2]->slot), 0);
  EXPECT_EQ(servers[2]->sent(), "C\n");
  EXPECT_FALSE(servers[2]->connected());
  // Both ends are of one pipe, so whatever the client sends comes back as its reply.
  int slot = tapd_attach__(p[0], p[1]);
  EXPECT_EQ(slot, servers[2]->slot);
  // This "server" echoes the close command back, which is no reply: the
  // connection is dropped all the same.
  EXPECT_EQ(tapd_close__(slot), -1);
  EXPECT_EQ(errno, EIO);
  // F_GETFD fails on a closed descriptor: the client closed its end even though the close command
  // failed.
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
}

// Replies to a read of 10 bytes, good and bad.
TEST(RemoteStatusReader, ReadRepliesGoodAndBad) {
  // A well-formed "A" or "E" reply keeps the connection; "F" and anything malformed drop it. The
  // line limit is 63 bytes before the newline: "A", 60 zeros and "10" make 63 and pass, one more
  // zero makes 64 and fails. "A11" is malformed here because only 10 bytes were asked for.
  struct {
    const char* what;
    std::string reply;
    ssize_t result;
    int error;        // when result is -1
    bool connected;   // afterwards
  } cases[] = {
      {"data", "A3\nabc", 3, 0, true},
      {"end of file", "A0\n", 0, 0, true},
      {"blanks before the letter", " \tA2\nxy", 2, 0, true},
      {"a reply line of 63 bytes", "A" + std::string(60, '0') + "10\n0123456789", 10, 0, true},
      {"error reply", "E2\nNo such file or directory\n", -1, ENOENT, true},
      {"fatal error reply", "F28\nNo space left on device\n", -1, ENOSPC, false},
      {"more than asked", "A11\n01234567890", -1, EIO, false},
      {"data cut short", "A5\nab", -1, EIO, false},
      {"nothing at all", "", -1, EIO, false},
      {"reply cut short", "A5", -1, EIO, false},
      {"a reply line of 64 bytes", "A" + std::string(61, '0') + "10\n0123456789", -1, EIO, false},
      {"negative count", "A-1\n", -1, EIO, false},
      {"junk after the count", "A3x\nabc", -1, EIO, false},
      {"no count", "A\n", -1, EIO, false},
      {"unknown letter", "X3\nabc", -1, EIO, false},
      {"only blanks", std::string(63, '\t') + "\n", -1, EIO, false},
      {"error without a number", "E\nmessage\n", -1, EIO, false},
      {"error message never ends", "E5\nno newline", -1, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canned_server server(c.reply);
    char buf[10];
    errno = 0;
    ssize_t got = tapd_read__(server.slot, buf, sizeof buf);
    EXPECT_EQ(got, c.result);
    if (got > 0) {
      // The data ends the reply, so its last bytes are the expected ones: for "A3\nabc" the last
      // three, "abc".
      EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), c.reply.substr(c.reply.size() - static_cast<size_t>(got)));
    }
    if (got < 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(server.connected(), c.connected);
    // Checking connected() first adds nothing to the pipe, so the read request is all there is.
    EXPECT_EQ(server.sent(), "R10\n");
  }
}

TEST(RemoteWrite, SendsCountAndDataAndChecksTheReply) {
  // The result is a count, with 0 for failure. A reply of 3 for 5 bytes is passed on as 3 but
  // still sets EIO and drops the connection; a reply of 6 cannot be true and gives 0.
  struct {
    const char* what;
    const char* reply;
    size_t result;
    int error;
    bool connected;
  } cases[] = {
      {"all written", "A5\n", 5, 0, true},
      {"error reply", "E28\nNo space left on device\n", 0, ENOSPC, true},
      {"fewer written than sent", "A3\n", 3, EIO, false},
      {"more written than sent", "A6\n", 0, EIO, false},
      {"no reply", "", 0, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canned_server server(c.reply);
    errno = 0;
    EXPECT_EQ(tapd_write__(server.slot, "hello", 5), c.result);
    if (c.result != 5) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(server.connected(), c.connected);
    EXPECT_EQ(server.sent(), "W5\nhello");
  }
}

TEST(RemoteWrite, AServerThatWentAwayDropsTheConnection) {
  // SIGPIPE keeps its default action here: the client must not die of it.
  canned_server server("");
  // This closes the pipe's only read end, so it has to come before the write for the client to
  // meet a broken pipe.
  server.hang_up();
  errno = 0;
  EXPECT_EQ(tapd_write__(server.slot, "hello", 5), 0u);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(server.connected());
}

TEST(RemoteSeek, SendsTheSignedOffsetAndReadsTheNewOne) {
  {
    canned_server server("A20480\n");
    EXPECT_EQ(tapd_lseek__(server.slot, -10240, SEEK_CUR), 20480);
    // The offset and the whence value go on separate lines; SEEK_CUR is 1.
    EXPECT_EQ(server.sent(), "L-10240\n1\n");
  }
  {
    canned_server server("E29\nIllegal seek\n");
    errno = 0;
    EXPECT_EQ(tapd_lseek__(server.slot, 0, SEEK_END), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_TRUE(server.connected());
    EXPECT_EQ(server.sent(), "L0\n2\n");
  }
  {
    // Twenty nines do not fit a 64-bit offset, so the reply counts as malformed and the connection
    // is dropped.
    canned_server server("A99999999999999999999\n");
    errno = 0;
    EXPECT_EQ(tapd_lseek__(server.slot, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(server.connected());
  }
}

TEST(RemoteDeviceRequest, OnlyTheTapeOperationReachesTheServer) {
  canned_server server("A0\n");
  errno = 0;
  // Refused on the client's side: nothing is sent, and the queued "A0" is still there for the tape
  // operation below.
  EXPECT_EQ(tapd_ioctl__(server.slot, 0x1234, nullptr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(server.sent(), "");
#ifdef MTIOCTOP
  struct mtop op {};
  op.mt_op = MTBSR;
  op.mt_count = -3;
  EXPECT_EQ(tapd_ioctl__(server.slot, MTIOCTOP, &op), 0);
  // The operation and its signed count each take a line.
  EXPECT_EQ(server.sent(), "I" + std::to_string(MTBSR) + "\n-3\n");
#endif
}

// A dropped connection keeps its handle until it is closed, and every
// request on it fails with EIO, closing included; after the close the
// handle is unknown.
TEST(RemoteDrop, EveryLaterRequestFailsWithEio) {
  // Five bytes are promised and two arrive, which makes the first read drop the connection.
  canned_server server("A5\nab");
  char buf[10];
  EXPECT_EQ(tapd_read__(server.slot, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  struct {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Each returns whether its
    // call reported failure, which is 0 for a write and -1 for the others.
    bool (*request)(int slot);
  } later[] = {
      {"read", [](int slot) { char b[4]; return tapd_read__(slot, b, sizeof b) == -1; }},
      {"write", [](int slot) { return tapd_write__(slot, "x", 1) == 0; }},
      {"seek", [](int slot) { return tapd_lseek__(slot, 0, SEEK_SET) == -1; }},
      {"device request", [](int slot) { return tapd_ioctl__(slot, 0x5a5a, nullptr) == -1; }},
  };
  // The second round shows that a failed request does not release the handle.
  for (int round = 0; round < 2; round++) {
    for (const auto& r : later) {
      SCOPED_TRACE(r.what);
      errno = 0;
      EXPECT_TRUE(r.request(server.slot));
      EXPECT_EQ(errno, EIO);
    }
  }
  // Only the first read reached the pipe; the later requests failed before sending.
  EXPECT_EQ(server.sent(), "R10\n");
  errno = 0;
  EXPECT_EQ(tapd_close__(server.slot), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(tapd_read__(server.slot, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
}

// The two EBADF results differ in origin: the close passes on the server's error number 9, while
// the read afterwards gets the client's own answer for a handle it no longer knows.
TEST(RemoteClose, ReportsTheServersErrorAndDropsTheConnection) {
  canned_server server("E9\nBad file descriptor\n");
  errno = 0;
  EXPECT_EQ(tapd_close__(server.slot), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(server.connected());
  errno = 0;
  EXPECT_EQ(tapd_read__(server.slot, nullptr, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
