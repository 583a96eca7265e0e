// The cryptography seam on Windows' own provider (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "skarvel/crypto.h"
#include "skarvel/errors.h"

namespace skarvel::crypto {

namespace {

bool ok(NTSTATUS status) { return status >= 0; }

// The SHA-256 provider, opened once and kept for the process; hashes made
// from it may be used from any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return handle;
  }();
  if (provider == nullptr) throw InternalError("SHA-256 is not available");
  return provider;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!ok(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    throw InternalError("SHA-256 failed");
  }
  bool good = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  while (good && left > 0) {
    const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
    good = ok(BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0));
    bytes += chunk;
    left -= chunk;
  }
  good = good && ok(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  BCryptDestroyHash(hash);
  if (!good) throw InternalError("SHA-256 failed");
  return digest;
}

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!ok(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw InternalError("no secure random bytes available");
    }
    bytes += chunk;
    size -= chunk;
  }
}

bool equal_constant_time(std::string_view given, std::string_view stored) {
  // Windows offers no constant-time compare: every byte of `stored` is
  // read, whatever the first difference.
  const std::size_t n = stored.size();
  volatile unsigned char diff = given.size() == n ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (a ^ static_cast<unsigned char>(stored[i])));
  }
  return diff == 0;
}

}  // namespace skarvel::crypto
