/*
 * Checks sha256Hex against fixed digests, and checks that feeding Sha256 in pieces of any size
 * gives the same digest as hashing all at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/sha256.h"

namespace quillan {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundary.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
  };
  // Only the input's size goes into a failure message, since one input is a million bytes.
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.in), c.hex) << c.in.size();
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  // Lengths sit on the 64-byte block edges: 55 is the longest that fits with its padding in one
  // block, 56 needs a second, and 0 takes no update at all.
  for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 3000u}) {
    const std::string whole = sha256Hex(std::string_view(data).substr(0, length));
    for (std::size_t step : {1u, 7u, 64u, 100u}) {
      Sha256 h;
      // The min keeps the last piece to what is left, e.g. length 65 in steps of 64 gives pieces
      // of 64 and 1.
      for (std::size_t at = 0; at < length; at += step) h.update(std::string_view(data).substr(at, std::min(step, length - at)));
      EXPECT_EQ(toHex(h.finish()), whole) << length << " in steps of " << step;
    }
  }
}

}  // namespace
}  // namespace quillan
