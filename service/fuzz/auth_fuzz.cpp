// Any Authorization header value: never a crash; admitted only when the
// Base64 after the scheme decodes to "<user>:<password>" with exactly the
// password; strict Base64 output has the length its input implies.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "basic_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  static const std::string PASSWORD = "pw:1";
  skarvel::Headers headers;
  headers.emplace("Authorization", value);
  const skarvel::Presented p = skarvel::_presented(headers, PASSWORD);
  if (!p.sent) std::abort();
  if (p.right) {
    const auto space = value.find(' ');
    if (space == std::string::npos) std::abort();
    std::string rest = value.substr(space + 1);
    const auto first = rest.find_first_not_of(" \t\r\n\f\v");
    const auto last = rest.find_last_not_of(" \t\r\n\f\v");
    rest = first == std::string::npos ? "" : rest.substr(first, last - first + 1);
    std::string decoded;
    if (!skarvel::decode_base64_strict(rest, decoded)) std::abort();
    const auto colon = decoded.find(':');
    if (colon == std::string::npos || decoded.substr(colon + 1) != PASSWORD) std::abort();
  }
  std::string decoded;
  if (skarvel::decode_base64_strict(value, decoded)) {
    std::size_t padding = 0;
    if (!value.empty() && value.back() == '=') padding = value[value.size() - 2] == '=' ? 2 : 1;
    if (value.size() % 4 != 0 || decoded.size() != value.size() / 4 * 3 - padding) std::abort();
  }
  return 0;
}
