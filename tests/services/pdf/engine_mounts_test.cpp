// What the PDF engine sees on this platform, taken once per process and shared by every engine:
// the fonts, and the one document it is given.
#include "services/pdf/engine_mounts.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pdf_engine.h"
#include "pdf_fixtures.h"

namespace quillan {
namespace {

std::string engineError(const std::function<void()>& f) {
  try {
    f();
  } catch (const pdf::EngineError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(EngineMounts, AreResolvedOnceAndShared) {
  const std::vector<pdf::Mount> first = platformEngineMounts();
  const std::vector<pdf::Mount> second = platformEngineMounts();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].hostPath, second[i].hostPath);
  EXPECT_EQ(platformMountTable().get(), platformMountTable().get());
  // The font folder, where PDFium looks, and no drive, root or other folder of the host.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front().enginePath, "/usr/share/fonts");
#ifdef _WIN32
  EXPECT_EQ(first.front().hostPath.substr(first.front().hostPath.size() - 6), "\\Fonts");
#endif
}

TEST(EngineMounts, AnEngineOnTheSharedTableReachesItsDocumentAndNoLocalPath) {
  quillan::testing::TempFolder tmp;
  const std::string pdf = quillan::testing::buildPdf({quillan::testing::textPage(612, 792, "Local")});
  // Names as the page passes them: UTF-8, with spaces, accents and CJK, in a folder of such.
  const std::filesystem::path named = quillan::testing::writeFile(
      tmp.path() / std::filesystem::path(u8"Scans d\u00e9j\u00e0 vu") / std::filesystem::path(u8"r\u00e9sum\u00e9 \u65e5\u672c.pdf"), pdf);
  pdf::EngineOptions options;
  options.mountTable = platformMountTable();
  pdf::PdfEngine engine(options);
  auto file = std::make_shared<pdf::host::MemoryFile>();
  file->bytes = std::make_shared<const std::string>(pdf);
  const auto doc = engine.openMemoryDocument(file);
  EXPECT_EQ(engine.pageCount(doc), 1);
  const std::u8string utf8 = named.u8string();
  std::string local(utf8.begin(), utf8.end());
#ifdef _WIN32
  // As the old drive mounts named it: /c/Users/...
  for (char& c : local) {
    if (c == '\\') c = '/';
  }
  local = "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(local[0])))) + local.substr(2);
#endif
  EXPECT_EQ(engineError([&] { engine.openDocument(local); }), "2: unable to read file");
  engine.closeDocument(doc);
}

}  // namespace
}  // namespace quillan
