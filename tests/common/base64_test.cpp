/*
 * Checks base64 encoding and decoding against each other and a known value, and checks malformed
 * input whose error must name the offending byte offset.
 */
#include <gtest/gtest.h>

#include "common/base64.h"

namespace quillan {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    // The product wraps when cast to char, spreading bytes over the whole range; every length up
    // to 300 covers all three remainders of length mod 3, and so every padding form.
    data.push_back(static_cast<char>(i * 37 + 11));
    std::string enc = base64Encode(data);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << i;
    EXPECT_EQ(*dec, data);
  }
  EXPECT_EQ(base64Encode(std::string("hello")), "aGVsbG8=");
  EXPECT_EQ(base64Encode(std::string("")), "");
}

TEST(Base64, RejectsInvalidInputWithPosition) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"aGVsbG8", "illegal base64 data at input byte 7"},     // missing padding
      {"aGV*bG8=", "illegal base64 data at input byte 3"},    // bad character
      {"aGVsbG8=aGVs", "illegal base64 data at input byte 8"}, // data after padding
      {"a===", "illegal base64 data at input byte 1"},
      {"aGVsbG8-", "illegal base64 data at input byte 7"},    // URL alphabet
      {"not base64!", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    std::string error;
    // A bad input must both leave the result empty and fill the error text with the position.
    EXPECT_FALSE(base64Decode(c.in, &error).has_value()) << c.in;
    EXPECT_EQ(error, c.error) << c.in;
  }
  // Line breaks are skipped.
  EXPECT_EQ(base64Decode("aGVs\r\nbG8=").value(), "hello");
}

}  // namespace
}  // namespace quillan
