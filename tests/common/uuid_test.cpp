/*
 * Checks that newUuidV4 makes distinct lowercase version-4 ids in the 36-character dashed form,
 * and which text forms isUuidText accepts or refuses.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/uuid.h"

namespace quillan {
namespace {

TEST(Uuid, NewIdsAreVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newUuidV4();
    ASSERT_EQ(id.size(), 36u);
    // Position 14 is the first digit of the third group, the version.
    EXPECT_EQ(id[14], '4');
    // Position 19 opens the fourth group; its digit must be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    EXPECT_TRUE(isUuidText(id));
    seen.insert(id);
  }
  // A duplicate among the 100 ids would shrink the set below 100.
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
  // Refused: a short id, a stray separator, a non-hex digit, a wrong prefix and a leading space.
  for (const char* s : bad) EXPECT_FALSE(isUuidText(s)) << s;
}

}  // namespace
}  // namespace quillan
