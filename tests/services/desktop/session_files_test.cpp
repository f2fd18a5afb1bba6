/*
 * Checks SessionFiles and the save-format choice on their own, with no Qt and no files on disk.
 * SessionFiles records, per path style, the paths the program wrote, which are the only ones that
 * may be opened, and the paths a save dialog offered, each of which one takeChosen call consumes.
 * saveFormatOf takes the format from the typed extension and falls back to the dialog's filter.
 */
#include <gtest/gtest.h>

#include "services/desktop/save_format.h"
#include "services/desktop/session_files.h"

namespace quillan::desktop {
namespace {

TEST(SessionFiles, OnlyWrittenFilesMayBeOpened) {
  SessionFiles files(files::PathStyle::Posix);
  files.recordWritten("/home/u/scan.jpg.txt");
  EXPECT_TRUE(files.wasWritten("/home/u/scan.jpg.txt"));
  EXPECT_FALSE(files.wasWritten("/home/u/scan.jpg"));
  // A path with a ".." part does not match, even though it leads to the recorded file.
  EXPECT_FALSE(files.wasWritten("/home/u/../u/scan.jpg.txt"));  // not a plain path
  // A relative path never matches, and recording one has no effect.
  EXPECT_FALSE(files.wasWritten("scan.jpg.txt"));
  files.recordWritten("relative.txt");  // ignored
  EXPECT_FALSE(files.wasWritten("relative.txt"));
}

TEST(SessionFiles, WindowsPathsCompareWithoutLetterCase) {
  SessionFiles files(files::PathStyle::Windows);
  files.recordWritten("C:\\Scans\\Report.docx");
  // In Windows style, letter case is ignored in the drive, the folders, the name and the extension
  // alike.
  EXPECT_TRUE(files.wasWritten("c:\\scans\\report.DOCX"));
  // A trailing ":stream" part makes a different path, so it does not match.
  EXPECT_FALSE(files.wasWritten("C:\\Scans\\Report.docx:stream"));
}

TEST(SessionFiles, AChosenPathIsWrittenOnce) {
  SessionFiles files(files::PathStyle::Posix);
  EXPECT_FALSE(files.takeChosen("/home/u/text.md"));
  files.offerChosen("/home/u/text.md");
  EXPECT_FALSE(files.takeChosen("/home/u/other.md"));
  EXPECT_TRUE(files.takeChosen("/home/u/text.md"));
  // The first successful take consumes the offer, so taking the same path again fails.
  EXPECT_FALSE(files.takeChosen("/home/u/text.md"));
}

TEST(SaveFormat, TheTypedExtensionWinsOverTheFilter) {
  struct Case {
    const char* path;
    const char* filter;
    const char* format;
  } cases[] = {
      {"/u/notes.txt", "txt", "txt"},
      {"/u/notes.md", "txt", "md"},
      {"/u/notes.DOCX", "md", "docx"},
      {"/u/notes.pdf", "md", "md"},
      {"/u/notes", "docx", "docx"},
      {"/u/v1.2/notes", "txt", "txt"},
  };
  // An extension of txt, md or docx in any case decides the format; an unknown one such as .pdf,
  // or none at all, falls back to the filter. A dot in a folder name like v1.2 is not read as an
  // extension.
  for (const Case& c : cases) EXPECT_EQ(saveFormatOf(c.path, c.filter), c.format) << c.path;
  ASSERT_EQ(saveFormats().size(), 3u);
  EXPECT_EQ(saveFormats()[0].filter, "Text (*.txt)");
  EXPECT_EQ(saveFormats()[1].filter, "Markdown (*.md)");
  EXPECT_EQ(saveFormats()[2].filter, "Word (*.docx)");
}

}  // namespace
}  // namespace quillan::desktop
