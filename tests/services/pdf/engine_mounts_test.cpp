// What the PDF engine sees on this platform, taken once per process and shared by every engine.
#include "services/pdf/engine_mounts.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pdf_engine.h"
#include "pdf_fixtures.h"

namespace quillan {
namespace {

TEST(EngineMounts, AreResolvedOnceAndShared) {
  const std::vector<pdf::Mount> first = platformEngineMounts();
  const std::vector<pdf::Mount> second = platformEngineMounts();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].hostPath, second[i].hostPath);
  EXPECT_EQ(platformMountTable().get(), platformMountTable().get());
#ifdef _WIN32
  // Every present, ready drive as /<letter>, and the Windows font folder where PDFium looks.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.back().enginePath, "/usr/share/fonts");
  bool systemDrive = false;
  for (const pdf::Mount& m : first) {
    if (m.enginePath == "/usr/share/fonts") continue;
    EXPECT_EQ(m.hostPath.size(), 3u) << m.hostPath;
    EXPECT_TRUE(std::filesystem::is_directory(m.hostPath)) << m.hostPath;
    systemDrive = systemDrive || m.enginePath == "/c";
  }
  EXPECT_TRUE(systemDrive);
#endif
}

TEST(EngineMounts, AnEngineOnTheSharedTableOpensALocalPath) {
  quillan::testing::TempFolder tmp;
  const std::string pdf = quillan::testing::buildPdf({quillan::testing::textPage(612, 792, "Local")});
  // Names as the page passes them: UTF-8, with spaces, accents and CJK, in a folder of such.
  const std::filesystem::path plain = quillan::testing::writeFile(tmp / "local.pdf", pdf);
  const std::filesystem::path named = quillan::testing::writeFile(
      tmp.path() / std::filesystem::path(u8"Scans d\u00e9j\u00e0 vu") / std::filesystem::path(u8"r\u00e9sum\u00e9 \u65e5\u672c.pdf"), pdf);
  pdf::EngineOptions options;
  options.mountTable = platformMountTable();
  for (const std::filesystem::path& path : {plain, named}) {
    const std::u8string utf8 = path.u8string();
    pdf::PdfEngine engine(options);
    const auto doc = engine.openDocument(platformEnginePath(std::string(utf8.begin(), utf8.end())));
    EXPECT_EQ(engine.pageCount(doc), 1);
    engine.closeDocument(doc);
  }
}

}  // namespace
}  // namespace quillan
