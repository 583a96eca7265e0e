#include "range.h"

#include <limits>
#include <memory>

#include "http_util.h"

namespace skarvel {

namespace {

// Reads a run of decimal digits at `pos`; saturates instead of overflowing
// (a start that large is beyond any file, an end that large is capped).
bool read_number(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  const std::size_t first = pos;
  value = 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, since the product itself could wrap. With 1844674407370955161 read
    // so far, a next digit 5 gives exactly MAX, while a 6 saturates. Once at MAX the value stays
    // there, and the remaining digits are still consumed.
    value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
    ++pos;
  }
  // False means there was no digit at `pos`, which lets parse_range tell "5-" from "5-0".
  return pos > first;
}

// Opens `path` for reading; a folder or anything else that is not a regular
// file counts as missing. `on_close` runs when the file is let go of, also
// when it counts as missing.
std::shared_ptr<OpenFile> open_regular(const std::filesystem::path& path,
                                       std::function<void()> on_close = {}) {
  auto file = ReadOnlyFile::open(path);
  if (!file) {
    if (on_close) on_close();
    return nullptr;
  }
  return std::make_shared<OpenFile>(std::move(file), std::move(on_close));
}

}  // namespace

ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  constexpr std::string_view PREFIX = "bytes=";
  if (header.substr(0, PREFIX.size()) != PREFIX) return whole;
  std::size_t pos = PREFIX.size();
  std::uint64_t start = 0;
  if (!read_number(header, pos, start)) return whole;
  if (pos >= header.size() || header[pos] != '-') return whole;
  ++pos;
  std::uint64_t end = 0;
  const bool has_end = read_number(header, pos, end);

  ByteRange range;
  // Must come before the subtraction below, which would wrap to a huge last byte for an empty
  // file.
  if (size == 0) {
    range.kind = ByteRange::Kind::Unsatisfiable;
    return range;
  }
  const std::uint64_t last = size - 1;
  // For a size of 1000, "900-" becomes 900 to 999 and "200-5000" becomes 200 to 999. "1000-" gets
  // end 999, below its start, and so falls to Unsatisfiable.
  if (!has_end || end > last) end = last;
  if (start > end) {
    range.kind = ByteRange::Kind::Unsatisfiable;
    return range;
  }
  range.kind = ByteRange::Kind::Partial;
  range.start = start;
  range.end = end;
  return range;
}

void _range_response(const Request& req, Response& res,
                     const std::filesystem::path& path, const std::string& media_type) {
  const auto file = open_regular(path);
  if (!file) {
    send_error(res, 404);
    return;
  }
  const std::uint64_t size = file->size();
  ByteRange range;
  if (req.has_header("Range")) range = parse_range(req.get_header_value("Range"), size);
  switch (range.kind) {
    case ByteRange::Kind::Whole:
      res.status = 200;
      res.set_file(file, 0, size, media_type);
      return;
    case ByteRange::Kind::Unsatisfiable:
      send_error(res, 416);
      return;
    case ByteRange::Kind::Partial:
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                          std::to_string(range.end) + "/" + std::to_string(size));
      res.set_header("Accept-Ranges", "bytes");
      // `end` is inclusive, hence the 1: bytes 0 to 499 are 500 bytes.
      res.set_file(file, range.start, range.end - range.start + 1, media_type);
      return;
  }
}

void file_response(Response& res, const std::filesystem::path& path,
                   const std::string& media_type, std::function<void()> on_done) {
  const auto file = open_regular(path, std::move(on_done));
  if (!file) {
    send_error(res, 404);
    return;
  }
  res.status = 200;
  res.set_file(file, 0, file->size(), media_type);
}

}  // namespace skarvel
