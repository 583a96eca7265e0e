// The cryptography seam on OpenSSL (every system but Windows).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "skarvel/crypto.h"
#include "skarvel/errors.h"

namespace skarvel::crypto {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest reports success only with 1, and the length check makes sure the whole digest array
  // was filled.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw InternalError("SHA-256 failed");
  }
  return digest;
}

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // RAND_bytes takes an int count, so a size above INT_MAX is filled in several calls.
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(bytes, chunk) != 1) throw InternalError("no secure random bytes available");
    bytes += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

bool equal_constant_time(std::string_view given, std::string_view stored) {
  // CRYPTO_memcmp takes one length for both sides. On unequal lengths `stored` is compared with
  // itself, so the work still follows its length.
  if (given.size() != stored.size()) {
    (void)CRYPTO_memcmp(stored.data(), stored.data(), stored.size());
    return false;
  }
  return CRYPTO_memcmp(given.data(), stored.data(), given.size()) == 0;
}

}  // namespace skarvel::crypto
