// The local channel's Windows side: a named pipe named by the user's SID and session, served
// only to this user, whose first instance must be the program's own.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "platform/local_channel.h"

namespace quillan {
namespace {

// Wine serves the pipe as Windows does but does not implement FILE_FLAG_FIRST_PIPE_INSTANCE.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(LocalChannelWindows, TheNameCarriesTheUserAndTheSession) {
  std::string error;
  const std::string address = platform::localChannelAddress("app.test", &error);
  ASSERT_FALSE(address.empty()) << error;
  EXPECT_EQ(address.rfind("\\\\.\\pipe\\app.test-S-1-", 0), 0u) << address;
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  const std::string tail = "-" + std::to_string(session);
  EXPECT_EQ(address.compare(address.size() - tail.size(), tail.size(), tail), 0) << address;
}

TEST(LocalChannelWindows, ServesThisUserAndRefusesASecondServerOfTheName) {
  std::string error;
  const std::string address = platform::localChannelAddress("app.test.serve", &error);
  ASSERT_FALSE(address.empty()) << error;
  platform::ChannelListener listener;
  ASSERT_TRUE(listener.listen(address, &error)) << error;
  // Someone who made the name first would be the server a later start talks to: a second
  // listener of the same name is refused.
  if (!underWine()) {
    platform::ChannelListener squatter;
    EXPECT_FALSE(squatter.listen(address, &error));
  }

  std::atomic<int> refused{0};
  std::string received;
  std::thread server([&] {
    platform::ChannelConnection c = listener.accept(&refused);
    char buffer[5] = {};
    if (c.readExact(buffer, sizeof(buffer), 5000)) received.assign(buffer, sizeof(buffer));
    c.writeAll("ok", 2, 5000);
  });
  std::uint64_t serverPid = 0;
  platform::ChannelConnection client = platform::connectLocalChannel(address, 5000, &error, &serverPid);
  ASSERT_TRUE(client.isOpen()) << error;
  EXPECT_EQ(serverPid, ::GetCurrentProcessId());
  EXPECT_TRUE(client.writeAll("hello", 5, 5000));
  char answer[2] = {};
  EXPECT_TRUE(client.readExact(answer, sizeof(answer), 5000));
  server.join();
  EXPECT_EQ(received, "hello");
  EXPECT_EQ(std::string(answer, 2), "ok");
  EXPECT_EQ(refused.load(), 0);

  // Nobody at a name: no connection, with the reason.
  platform::ChannelConnection none = platform::connectLocalChannel(address + "-nobody", 500, &error);
  EXPECT_FALSE(none.isOpen());
  EXPECT_FALSE(error.empty());

  // stop() wakes a waiting accept for good.
  std::thread waiter([&] { EXPECT_FALSE(listener.accept().isOpen()); });
  ::Sleep(200);
  listener.stop();
  waiter.join();
}

}  // namespace
}  // namespace quillan
