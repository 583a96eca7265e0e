// Sending on sockets, and files open for reading, on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "skarvel/platform/sending.h"

namespace skarvel {

// Opens files for reading and sends bytes to sockets, with the outcome told as Sent, Full or
// Failed. File pieces take the copying path: read_at fills a buffer at a given offset and
// send_bytes passes it on. Sizes are cut to what one system call accepts, so a caller must go on
// from the count returned.
std::unique_ptr<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301 bytes.
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(reinterpret_cast<std::intptr_t>(h), size));
}

ReadOnlyFile::~ReadOnlyFile() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::ptrdiff_t ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t length) const {
  // The handle is not opened for overlapped use, so ReadFile still blocks; the structure only
  // carries the offset.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, &at)) {
    // With an offset given, reading at or past the end fails with ERROR_HANDLE_EOF; it becomes 0,
    // as pread would return.
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

SendStep send_bytes(SocketHandle socket, const char* data, std::size_t size, bool /*more_follows*/) {
  // send takes an int, so a larger size is cut to INT_MAX rather than turning negative.
  const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int n = ::send(static_cast<SOCKET>(socket), data, want, 0);
  if (n != SOCKET_ERROR) return {SendStep::Kind::Sent, static_cast<std::size_t>(n)};
  return {::WSAGetLastError() == WSAEWOULDBLOCK ? SendStep::Kind::Full : SendStep::Kind::Failed, 0};
}

SendStep send_file_piece(SocketHandle socket, const ReadOnlyFile& file, std::uint64_t offset,
                         std::size_t length) {
  return send_file_piece_copied(socket, file, offset, length);
}

}  // namespace skarvel
