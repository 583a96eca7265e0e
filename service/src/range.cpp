#include "range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include <httplib.h>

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
    value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
    ++pos;
  }
  return pos > first;
}

// An open file shared by the calls of one streamed answer; closed with the
// last of them.
struct OpenFile {
  int fd = -1;
  std::vector<char> buffer;
  explicit OpenFile(int f) : fd(f), buffer(RANGE_CHUNK_BYTES) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Opens `path` for reading; a folder or anything else that is not a regular
// file counts as missing.
std::shared_ptr<OpenFile> open_regular(const std::filesystem::path& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Streams `length` bytes from `offset` of the file, a piece at a time.
void stream_bytes(httplib::Response& res, std::shared_ptr<OpenFile> file, std::uint64_t offset,
                  std::uint64_t length, const std::string& media_type,
                  std::function<void()> on_done) {
  auto provider = [file, offset](size_t written, size_t remaining, httplib::DataSink& sink) {
    const std::size_t want = std::min<std::size_t>(remaining, file->buffer.size());
    ssize_t got;
    do {
      got = ::pread(file->fd, file->buffer.data(), want, static_cast<off_t>(offset + written));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;  // the file is shorter than announced: end early
    return sink.write(file->buffer.data(), static_cast<std::size_t>(got));
  };
  if (on_done) {
    res.set_content_provider(static_cast<size_t>(length), media_type, std::move(provider),
                             [done = std::move(on_done)](bool) { done(); });
  } else {
    res.set_content_provider(static_cast<size_t>(length), media_type, std::move(provider));
  }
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
  if (size == 0) {
    range.kind = ByteRange::Kind::Unsatisfiable;
    return range;
  }
  const std::uint64_t last = size - 1;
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

void _range_response(const httplib::Request& req, httplib::Response& res,
                     const std::filesystem::path& path, const std::string& media_type) {
  std::uint64_t size = 0;
  auto file = open_regular(path, size);
  if (!file) {
    send_error(res, 404);
    return;
  }
  ByteRange range;
  if (req.has_header("Range")) range = parse_range(req.get_header_value("Range"), size);
  switch (range.kind) {
    case ByteRange::Kind::Whole:
      res.status = 200;
      if (size == 0) {
        res.set_content("", media_type);
      } else {
        stream_bytes(res, std::move(file), 0, size, media_type, {});
      }
      return;
    case ByteRange::Kind::Unsatisfiable:
      send_error(res, 416);
      return;
    case ByteRange::Kind::Partial:
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                          std::to_string(range.end) + "/" + std::to_string(size));
      res.set_header("Accept-Ranges", "bytes");
      stream_bytes(res, std::move(file), range.start, range.end - range.start + 1, media_type, {});
      return;
  }
}

void file_response(httplib::Response& res, const std::filesystem::path& path,
                   const std::string& media_type, std::function<void()> on_done) {
  std::uint64_t size = 0;
  auto file = open_regular(path, size);
  if (!file) {
    if (on_done) on_done();
    send_error(res, 404);
    return;
  }
  res.status = 200;
  if (size == 0) {  // nothing to stream: a plain empty answer
    res.set_content("", media_type);
    if (on_done) on_done();
    return;
  }
  stream_bytes(res, std::move(file), 0, size, media_type, std::move(on_done));
}

}  // namespace skarvel
