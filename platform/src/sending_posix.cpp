// Sending on sockets, and files open for reading, on POSIX systems.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
#include <sys/sendfile.h>
// Opens regular files and hands their bytes, or bytes from memory, to a socket. Each send makes
// one successful system call at most and reports Sent with the count taken, Full when the socket
// would block, or Failed. The count can be less than asked, so the caller has to move its offset
// on by it before the next call. Files are read at explicit offsets, which leaves the descriptor's
// own position alone.
#define SKARVEL_ZERO_COPY_SEND 1
#endif

#include <cerrno>

#include "skarvel/platform/sending.h"

namespace skarvel {

namespace {

// Where MSG_NOSIGNAL is missing (macOS), the socket carries SO_NOSIGPIPE
// instead (Boost.Asio sets it on every socket it opens or accepts).
#if defined(MSG_NOSIGNAL)
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
#else
constexpr int NO_SIGNAL = 0;
#endif
#if defined(MSG_MORE) && !defined(SKARVEL_PORTABLE_POSIX)
constexpr int MORE = MSG_MORE;
#else
constexpr int MORE = 0;
#endif

bool full(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Checked on the open descriptor, so type and size belong to the very file opened, even if the
  // path is replaced meanwhile. A directory also opens with O_RDONLY and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(static_cast<int>(handle_)); }

std::ptrdiff_t ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), buffer, length, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

SendStep send_bytes(SocketHandle socket, const char* data, std::size_t size, bool more_follows) {
  for (;;) {
    const ssize_t n = ::send(socket, data, size, NO_SIGNAL | (more_follows ? MORE : 0));
    if (n >= 0) return {SendStep::Kind::Sent, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    return {full(errno) ? SendStep::Kind::Full : SendStep::Kind::Failed, 0};
  }
}

SendStep send_file_piece(SocketHandle socket, const ReadOnlyFile& file, std::uint64_t offset,
                         std::size_t length) {
#if defined(SKARVEL_ZERO_COPY_SEND)
  for (;;) {
    // sendfile advances this local copy instead of the descriptor's position; each retry after
    // EINTR starts from offset again.
    off_t at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, static_cast<int>(file.native_handle()), &at, length);
    if (n >= 0) return {SendStep::Kind::Sent, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    return {full(errno) ? SendStep::Kind::Full : SendStep::Kind::Failed, 0};
  }
#else
  return send_file_piece_copied(socket, file, offset, length);
#endif
}

}  // namespace skarvel
