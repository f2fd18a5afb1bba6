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
  const auto path = quillan::testing::writeFile(
      tmp / "local.pdf", quillan::testing::buildPdf({quillan::testing::textPage(612, 792, "Local")}));
  pdf::EngineOptions options;
  options.mountTable = platformMountTable();
  for (int i = 0; i < 2; ++i) {
    pdf::PdfEngine engine(options);
    const auto doc = engine.openDocument(platformEnginePath(path.string()));
    EXPECT_EQ(engine.pageCount(doc), 1);
    engine.closeDocument(doc);
  }
}

}  // namespace
}  // namespace quillan
