/*
 * Tests ByteStore, which keeps byte strings under random handles within a bound on the total bytes
 * held. put returns a handle, or throws once the bound would be passed. get returns a holder that
 * stays readable after a release. release and releaseAll drop entries, and heldBytes and heldCount
 * give the totals that the bound is checked against.
 */
#include "services/image/byte_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/method_registry.h"

namespace quillan {
namespace {

TEST(ByteStore, KeepsBytesUnderDistinctUnguessableHandlesUntilReleased) {
  ByteStore store(1 << 20);
  std::set<std::string> handles;
  // The contents repeat every 26 values, so the 100 distinct handles must come from the store and
  // not from the bytes.
  for (int i = 0; i < 100; ++i) handles.insert(store.put(std::string(10, char('a' + i % 26))));
  EXPECT_EQ(handles.size(), 100u);
  for (const auto& h : handles) {
    EXPECT_EQ(h.size(), 34u);  // "h-" and 32 hexadecimal digits
    EXPECT_EQ(store.get(h)->size(), 10u);
  }
  // 100 entries of 10 bytes each.
  EXPECT_EQ(store.heldBytes(), 1000u);
  EXPECT_TRUE(store.release(*handles.begin()));
  // A second release of the same handle reports false instead of throwing.
  EXPECT_FALSE(store.release(*handles.begin()));
  EXPECT_THROW(store.get(*handles.begin()), NativeError);
  EXPECT_EQ(store.heldCount(), 99u);
}

TEST(ByteStore, RefusesWhatWouldExceedItsBoundAndTakesMoreOnceReleased) {
  ByteStore store(1000);
  std::string a = store.put(std::string(600, 'x'));
  try {
    // 600 bytes held plus 500 more would be 1100, over the 1000 bound, so the put throws and
    // nothing more is held.
    store.put(std::string(500, 'y'));
    FAIL() << "a put over the bound succeeded";
  } catch (const NativeError& e) {
    EXPECT_NE(std::string(e.what()).find("byte store full"), std::string::npos);
  }
  EXPECT_EQ(store.heldBytes(), 600u);
  store.release(a);
  // After the release exactly 1000 bytes fit, so a put that reaches the bound exactly is accepted.
  EXPECT_NO_THROW(store.put(std::string(1000, 'z')));
}

TEST(ByteStore, BytesInUseOutliveTheirReleaseAndABatchLeavesNothingHeld) {
  ByteStore store;
  std::string h = store.put("page bytes");
  auto inUse = store.get(h);
  store.release(h);
  EXPECT_EQ(*inUse, "page bytes");  // an upload still reading them is unaffected
  // A default-constructed store takes 1000 entries of 1 KiB.
  for (int i = 0; i < 1000; ++i) store.put(std::string(1024, 'p'));
  EXPECT_EQ(store.heldCount(), 1000u);
  store.releaseAll();
  EXPECT_EQ(store.heldCount(), 0u);
  EXPECT_EQ(store.heldBytes(), 0u);
}

TEST(ByteStore, UnknownHandleErrorDoesNotEchoTheHandle) {
  ByteStore store;
  try {
    // The error text is fixed, so whatever handle the page sends is never echoed back in it.
    store.get("h-<script>");
    FAIL();
  } catch (const NativeError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown handle");
  }
}

}  // namespace
}  // namespace quillan
