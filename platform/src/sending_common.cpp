// Sending a file's piece the way every system can.
#include <algorithm>

#include "skarvel/platform/sending.h"

namespace skarvel {

SendStep send_file_piece_copied(SocketHandle socket, const ReadOnlyFile& file, std::uint64_t offset,
                                std::size_t length) {
  // What the socket does not take now is read again on the next call.
  constexpr std::size_t PIECE = 65536;
  thread_local char buffer[PIECE];
  const std::ptrdiff_t got = file.read_at(offset, buffer, std::min(length, PIECE));
  if (got < 0) return {SendStep::Kind::Failed, 0};
  if (got == 0) return {SendStep::Kind::Sent, 0};
  return send_bytes(socket, buffer, static_cast<std::size_t>(got), false);
}

}  // namespace skarvel
