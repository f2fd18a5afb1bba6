/*
 * Tests the text helpers: quoting text with escapes, base64 encoding and decoding, and making and
 * recognising UUID text. Each test runs fixed or generated inputs through a helper and compares
 * the result with an expected string, flag or error message.
 */
#include <gtest/gtest.h>

#include <set>

#include "app_util.h"

namespace quillan {
namespace {

TEST(QuoteText, EscapesLikeErrorTextsExpect) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"C:\\out\\Report.docx", "\"C:\\\\out\\\\Report.docx\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  // Data grows by one byte before each round, so lengths 1 to 300 cover every remainder mod 3 and
  // thus every padding count; the empty input is checked separately below.
  for (int i = 0; i < 300; ++i) {
    // The step of 37 spreads values over all byte values, high bytes included; the int is taken
    // modulo 256 (i=7 gives 270, stored as 14).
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
  // The error names the offset of the first byte the decoder rejects; in "aGV*bG8=" that is the
  // '*' at offset 3.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(base64Decode(c.in, &error).has_value()) << c.in;
    EXPECT_EQ(error, c.error) << c.in;
  }
  // Line breaks are skipped.
  EXPECT_EQ(base64Decode("aGVs\r\nbG8=").value(), "hello");
}

TEST(Uuid, NewIdsAreVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newUuidV4();
    // 36 characters are 32 hex digits plus four hyphens.
    ASSERT_EQ(id.size(), 36u);
    // Offset 14 is the version digit, and offset 19 the variant digit, whose top bits must be 10.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    EXPECT_TRUE(isUuidText(id));
    seen.insert(id);
  }
  // All 100 ids must differ.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, AcceptsEveryTextForm) {
  const char* good[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",  // any wrapping pair of characters
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  for (const char* s : good) EXPECT_TRUE(isUuidText(s)) << s;
  const char* bad[] = {
      "hello",
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",
      "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
      "6ba7b8109dad11d180b400c04fd430cz",
      "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
  };
  // Rejected are a digit short, a wrong separator, non-hex digits, a misspelt prefix and leading
  // space.
  for (const char* s : bad) EXPECT_FALSE(isUuidText(s)) << s;
}

}  // namespace
}  // namespace quillan
