#pragma once
// Byte ranges of video answers. Only the first range of a "bytes=" header is
// honoured; anything this parser does not understand means "the whole file",
// so a player that asks oddly still gets playable bytes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "http_message.h"

namespace skarvel {

// Bytes per piece when the server sends a file.
inline constexpr std::size_t RANGE_CHUNK_BYTES = 65536;

struct ByteRange {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t start = 0;  // first byte (Partial only)
  std::uint64_t end = 0;    // last byte, inclusive (Partial only)
};

// Reads a Range header value against a file of `size` bytes. The value must
// start with "bytes=", a decimal start, "-" and an optional decimal end;
// everything after that (further ranges) is ignored. A value of any other
// form (a suffix range, another unit, no header at all) gives Whole. The end
// is capped at the last byte; a start after the end gives Unsatisfiable
// (every range of an empty file, any start at or beyond the size).
ByteRange parse_range(std::string_view header, std::uint64_t size);

// Answers `path` with `media_type`, honouring the request's Range header as
// parse_range reads it: 200 with the whole file, 206 with Content-Range and
// Accept-Ranges, or 416. The file is opened once per answer and its bytes
// are sent straight from it by the server (never read whole into memory);
// a file that turns out shorter than announced ends the answer early. A
// file that cannot be opened answers 404.
void _range_response(const Request& req, Response& res,
                     const std::filesystem::path& path, const std::string& media_type);

// Answers the whole file with status 200 and `media_type`, sent the same
// way, without looking at Range. `on_done` (may be empty) runs exactly once,
// after the answer has been sent or abandoned, or at once when the file
// cannot be opened (then the answer is 404).
void file_response(Response& res, const std::filesystem::path& path,
                   const std::string& media_type, std::function<void()> on_done = {});

}  // namespace skarvel
