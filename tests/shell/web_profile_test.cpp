// The web profile's folder name: the stored session, language and fields must be found again
// however the program is started.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/web_profile.h"

namespace quillan {
namespace {

TEST(WebProfileName, IsTheExecutablesOwnFileNameWhateverArgv0Says) {
  // What the process really runs, read past any link it was started through.
  const QString executable = QFileInfo(QString::fromStdString(std::filesystem::canonical("/proc/self/exe").string())).fileName();
  ASSERT_FALSE(executable.isEmpty());
  for (const char* startedAs : {"/somewhere/else/renamed-launcher", "relative/Quillan Desktop.exe", "x", ""}) {
    std::string arg0 = startedAs;
    char* argv[] = {arg0.data(), nullptr};
    int argc = 1;
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    EXPECT_EQ(webProfileName().toStdString(), executable.toStdString()) << "started as \"" << startedAs << "\"";
  }
}

}  // namespace
}  // namespace quillan
