/*
 * Turns raw bytes into lowercase hex, two digits per byte, high half first: 0x0a gives "0a".
 */
#include "skarvel/crypto.h"

namespace skarvel::crypto {

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace skarvel::crypto
