#pragma once
// Sending on a connected, non-blocking TCP socket (the native handle of a
// Boost.Asio socket): bytes, and pieces of an open file straight from the
// file where the system can. A peer that has gone never raises a signal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace skarvel {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // a SOCKET
#else
using SocketHandle = int;
#endif

// A regular file open for reading, shared so that a writer may replace or
// delete it meanwhile (on Windows too). Its size is the one seen at opening.
class ReadOnlyFile {
 public:
  // nullptr when `path` cannot be opened or is not a regular file.
  static std::unique_ptr<ReadOnlyFile> open(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads up to `length` bytes at `offset` into `buffer`: how many were read
  // (0 at the end of the file), -1 on failure.
  std::ptrdiff_t read_at(std::uint64_t offset, char* buffer, std::size_t length) const;
  std::intptr_t native_handle() const { return handle_; }

 private:
  ReadOnlyFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  std::intptr_t handle_;
  std::uint64_t size_;
};

// What one send on a non-blocking socket did.
struct SendStep {
  enum class Kind {
    Sent,    // `bytes` went out (0 only when a file ended early)
    Full,    // the socket takes nothing now: wait until it is writable
    Failed,  // the connection is broken
  };
  Kind kind = Kind::Failed;
  std::size_t bytes = 0;
};

// Sends from `data`. `more_follows` tells the system that more comes at
// once, so a short piece may wait to share a packet with it.
SendStep send_bytes(SocketHandle socket, const char* data, std::size_t size, bool more_follows);

// Sends up to `length` bytes of `file` from `offset`: straight from the file
// without a copy where the system offers it (Linux), else read and sent.
SendStep send_file_piece(SocketHandle socket, const ReadOnlyFile& file, std::uint64_t offset,
                         std::size_t length);

// The same by reading the piece and sending it, as every system can: what
// send_file_piece does where there is no sending straight from a file.
SendStep send_file_piece_copied(SocketHandle socket, const ReadOnlyFile& file, std::uint64_t offset,
                                std::size_t length);

}  // namespace skarvel
