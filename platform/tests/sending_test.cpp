#include "skarvel/platform/sending.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "platform_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace skarvel {
namespace {

[[maybe_unused]] std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

TEST(ReadOnlyFile, OpensOnlyRegularFilesAndReadsAtAnOffset) {
  test::TempDir tmp;
  test::write_text(tmp / "f.bin", "0123456789");
  EXPECT_EQ(ReadOnlyFile::open(tmp / "missing"), nullptr);
  EXPECT_EQ(ReadOnlyFile::open(tmp.path()), nullptr);
  const auto file = ReadOnlyFile::open(tmp / "f.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), 10u);
  char buffer[8] = {};
  EXPECT_EQ(file->read_at(6, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file->read_at(10, buffer, sizeof buffer), 0);
}

#ifndef _WIN32
// The socket pair is POSIX; on Windows the file's pieces go out by the same
// reading and sending that send_file_piece_copied is.
using Sender = std::function<SendStep(SocketHandle, const ReadOnlyFile&, std::uint64_t, std::size_t)>;

// Sends `length` bytes of `file` from `offset` through a non-blocking socket
// pair, reading its other end meanwhile; what arrived.
std::string send_through_pair(const Sender& send, const ReadOnlyFile& file, std::uint64_t offset,
                              std::size_t length) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string got;
  std::thread reader([&] {
    char buffer[8192];
    for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  std::size_t sent = 0;
  while (sent < length) {
    const SendStep step = send(fds[0], file, offset + sent, length - sent);
    if (step.kind == SendStep::Kind::Full) {
      pollfd writable{fds[0], POLLOUT, 0};
      ::poll(&writable, 1, 5000);
      continue;
    }
    if (step.kind == SendStep::Kind::Failed || step.bytes == 0) break;
    sent += step.bytes;
  }
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return got;
}

TEST(SendFilePiece, BothWaysSendExactlyTheRangeAskedForUpToTheEnd) {
  test::TempDir tmp;
  // Larger than a socket's buffer, so the sender meets a full socket.
  const std::string content = random_bytes(1 << 20);
  test::write_text(tmp / "clip.bin", content);
  const auto file = ReadOnlyFile::open(tmp / "clip.bin");
  ASSERT_NE(file, nullptr);
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::size_t expected;  // a range past the end stops at the end
  };
  const Case cases[] = {{0, content.size(), content.size()}, {70001, 300000, 300000}, {content.size() - 5, 100, 5}};
  for (const auto& [name, sender] : {std::pair<const char*, Sender>{"send_file_piece", &send_file_piece},
                                     std::pair<const char*, Sender>{"copied", &send_file_piece_copied}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " from " + std::to_string(c.offset));
      const std::string got = send_through_pair(sender, *file, c.offset, c.length);
      ASSERT_EQ(got.size(), c.expected);
      EXPECT_TRUE(got == content.substr(c.offset, c.expected));
    }
  }
}

TEST(SendBytes, APeerThatHasGoneFailsTheSendWithoutASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  const std::string bytes = "HTTP/1.1 200 OK\r\n";
  // Without a guard against the signal the test process would end here.
  EXPECT_EQ(send_bytes(fds[0], bytes.data(), bytes.size(), true).kind, SendStep::Kind::Failed);
  ::close(fds[0]);
}
#endif

}  // namespace
}  // namespace skarvel
