// Any Range header value against any file size: the answer is Whole,
// Unsatisfiable, or a Partial range inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks a file size (small sizes and huge ones).
  static const std::uint64_t SIZES[] = {0, 1, 2, 999, 1000, 65536, 1ull << 40, ~0ull};
  const std::uint64_t file_size = SIZES[data[0] % (sizeof(SIZES) / sizeof(SIZES[0]))];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  const skarvel::ByteRange r = skarvel::parse_range(header, file_size);
  using Kind = skarvel::ByteRange::Kind;
  if (r.kind == Kind::Partial) {
    if (file_size == 0 || r.start > r.end || r.end >= file_size) std::abort();
  }
  if (r.kind != Kind::Whole && header.substr(0, 6) != "bytes=") std::abort();
  return 0;
}
