/*
 * Checks the hash, random-byte, comparison and hex helpers against fixed expectations. The tests
 * share no state, but the hash and randomness tests turn raw bytes into text with hex() before
 * comparing, so a fault there shows up in them too.
 */
#include "skarvel/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace skarvel::crypto {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3),  // bytes after a NUL count
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    const Sha256Digest d = sha256(c.input);
    // The cut to 20 characters keeps the million-character input from flooding a failure message.
    EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.input.substr(0, 20);
  }
}

TEST(Crypto, RandomBytesAreFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    unsigned char bytes[16] = {};
    random_bytes(bytes, sizeof bytes);
    seen.insert(hex(bytes, sizeof bytes));
  }
  // Two equal draws would collapse into one set entry; a chance match among 16-byte values is too
  // rare to make this flaky.
  EXPECT_EQ(seen.size(), 8u);
  // A large request is filled to the end.
  std::string big(1 << 20, '\0');
  random_bytes(big.data(), big.size());
  // The buffer starts as zeros, so a zero tail would mean that filling stopped early.
  EXPECT_NE(big.substr(big.size() - 64), std::string(64, '\0'));
  // A null pointer must be accepted when the length is zero.
  random_bytes(nullptr, 0);
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    const char* given;
    const char* stored;
    bool equal;
  };
  for (const auto& c : {Case{"secret", "secret", true}, Case{"", "", true}, Case{"secret", "secreT", false},
                        Case{"secre", "secret", false}, Case{"secrets", "secret", false}, Case{"", "x", false}}) {
    EXPECT_EQ(equal_constant_time(c.given, c.stored), c.equal) << c.given << " vs " << c.stored;
  }
}

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex(bytes, 4), "000fa0ff");
  EXPECT_EQ(hex(bytes, 0), "");
}

}  // namespace
}  // namespace skarvel::crypto
