#pragma once
// Hashes and secure random bytes from the system's cryptography: OpenSSL
// on Linux and macOS, BCrypt (Windows' own provider) on Windows.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace skarvel::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// SHA-256 of `data`. Throws InternalError when the provider fails.
Sha256Digest sha256(std::string_view data);

// Fills `size` bytes at `out` from the system's secure random source.
// Throws InternalError when it has none to give.
void random_bytes(void* out, std::size_t size);

// Lower-case hexadecimal of `size` bytes.
std::string hex(const unsigned char* data, std::size_t size);

// Whether `given` equals `stored`, in time that depends only on the
// lengths, never on where the two differ (for comparing secrets).
bool equal_constant_time(std::string_view given, std::string_view stored);

}  // namespace skarvel::crypto
