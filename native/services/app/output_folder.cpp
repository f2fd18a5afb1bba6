/*
 * Scans folders for PDFs or images, checks relative save paths, keeps per-session output-folder
 * grants and saves into them, and registers the matching AppService methods. A folder the user
 * picks is granted along with its identity at that moment. Each save then runs check (grant
 * lookup, every path level validated, folder reopened without following a link, identity
 * compared), then descend (creating the inner folders relative to open handles), then
 * saveFileUniqueAt. Scans walk the tree with a shared accumulator that stops at a total file limit
 * and marks a depth cut.
 */
#include "services/app/output_folder.h"

#include <QDir>
#include <QFileDialog>
#include <QString>

#include <algorithm>
#include <utility>

#include "common/base64.h"
#include "common/text.h"
#include "services/app/app_service.h"
#include "services/app/folder_probe.h"

namespace quillan {

namespace files {

namespace {

// Both separators count on every system, so either kind splits a relative path, and a leading one
// of either kind is refused as absolute.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Shared by every level of the recursion: maxFiles caps the total across the whole tree, not each
// folder.
struct Walk {
  FolderScan kind;
  bool recurse;
  int maxDepth;
  std::size_t maxFiles;
  // truncated ends up "files", "depth" or empty; "files" overwrites an earlier "depth".
  TreeScan out;
};

// Returns false once the file limit is reached.
bool walk(Walk& w, const std::string& folder, int depth, bool top) {
  // Only the root's listing failure throws; a failing sub-folder is skipped.
  std::vector<platform::FolderEntry> entries;
  std::string error;
  if (!platform::listFolder(folder, entries, &error)) {
    if (top) throw NativeError("open " + folder + ": " + error);
    return true;  // an unreadable sub-folder brings nothing; the rest of the tree still counts
  }
  std::vector<std::string> names;
  std::vector<std::string> folders;
  for (const platform::FolderEntry& e : entries) {
    // Only directories and regular files are kept; any other entry kind is neither listed nor
    // walked.
    if (e.kind == platform::FileKind::Directory) {
      folders.push_back(e.name);
    } else if (e.kind == platform::FileKind::Regular &&
               (w.kind == FolderScan::Pdf ? isPdfPath(e.name) : isSupportedImagePath(e.name))) {
      names.push_back(e.name);
    }
  }
  // A folder's files come before its sub-folders, each sorted in byte order, giving a pre-order
  // listing: "a.pdf", then "sub/b.pdf".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Checked before each push: with maxFiles 2 and three matches, two are added, the third sets
    // "files" and returns false, which unwinds every level through the sub-folder loop.
    if (w.out.paths.size() >= w.maxFiles) {
      w.out.truncated = "files";
      return false;
    }
    w.out.paths.push_back(joinPath(folder, name));
  }
  // Nothing is marked when not recursing or when there is nothing deeper to miss.
  if (!w.recurse || folders.empty()) return true;
  // The root is depth 0: maxDepth 0 lists only the root's files and marks "depth" if it has
  // sub-folders; maxDepth 1 also lists its direct sub-folders' files.
  if (depth >= w.maxDepth) {
    if (w.out.truncated.empty()) w.out.truncated = "depth";
    return true;
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& name : folders) {
    if (!walk(w, joinPath(folder, name), depth + 1, false)) return false;
  }
  return true;
}

}  // namespace

// walk's return value is ignored; a stop shows only in out.truncated.
TreeScan scanFolderTree(const std::string& folder, FolderScan kind, bool includeSubfolders, int maxDepth,
                        std::size_t maxFiles) {
  Walk w{kind, includeSubfolders, maxDepth, maxFiles, {}};
  walk(w, folder, 0, true);
  return std::move(w.out);
}

// "notes/a.md" gives {"notes", "a.md"}; "a//b.md" and "a/" are refused for their empty components,
// and ':' is refused to rule out both "C:" drives and ":" streams.
std::vector<std::string> relativeComponents(std::string_view relative) {
  auto refuse = [&](const std::string& why) {
    return NativeError("refusing to save to " + quoteText(std::string(relative)) + ": " + why);
  };
  if (relative.empty()) throw refuse("no file name");
  if (isSeparator(relative.front())) throw refuse("the path is absolute");
  if (relative.find(':') != std::string_view::npos) throw refuse("drives and streams are not allowed");
  if (relative.find('\0') != std::string_view::npos) throw refuse("the path holds a NUL");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs to i == size so that the last component is cut off at the end.
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && !isSeparator(relative[i])) continue;
    std::string part(relative.substr(start, i - start));
    if (part.empty() || part == "." || part == "..") throw refuse("empty, \".\" and \"..\" components are not allowed");
    parts.push_back(std::move(part));
    // Checked after the push, so exactly kMaxRelativeComponents levels still pass.
    if (parts.size() > kMaxRelativeComponents) throw refuse("too many levels");
    start = i + 1;
  }
  return parts;
}

// store_ refers to the store this object owns; the other constructor only borrows one, which must
// outlive this object.
OutputFolders::OutputFolders(PathStyle style)
    : style_(style), own_(std::make_unique<GrantStore>(style)), store_(*own_) {}

OutputFolders::OutputFolders(GrantStore& store, PathStyle style) : style_(style), store_(store) {}

// Only a plain local path that is a folder itself, not a link to one, is granted, and its identity
// is stored so that check can tell if it is replaced later.
void OutputFolders::grant(const std::string& folder) {
  auto key = grantKey(folder, style_);
  if (!key || key->network) throw NativeError("refusing the output folder " + quoteText(folder) + ": not a plain local path");
  platform::FileStatus st;
  std::string error;
  if (!platform::statNoFollow(folder, st, &error)) throw NativeError("open " + folder + ": " + error);
  if (st.kind != platform::FileKind::Directory) {
    throw NativeError("refusing the output folder " + quoteText(folder) + ": not a folder (links are not followed)");
  }
  store_.grantForSession(StoredGrantKind::OutputFolder, folder, kSessionOwner, kAllowSaveBelow, st.identity);
}

namespace {

// Only ASCII letters change; UTF-8 bytes above 127 stay as they are, which the superscript
// comparison below depends on.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows reads these names as devices in any folder, with any extension and with spaces before
// the extension ("nul.txt", "COM1 .md"), and it also takes the superscript digits ¹ ² ³ as the
// digits of COM and LPT.
bool isReservedDeviceName(std::string_view name) {
  // "COM1 .md" gives the base "COM1 " and then "COM1" once the trailing spaces are trimmed.
  std::string_view base = name.substr(0, std::min(name.find('.'), name.size()));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = upperAscii(base);
  static const char* const kPlain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* reserved : kPlain) {
    if (upper == reserved) return true;
  }
  // "COM" alone is not reserved; a single ASCII digit 1 to 9 is ("COM0" is not), and so is a
  // superscript, whose two UTF-8 bytes make a two-character tail.
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

// relative is used only in the messages. In "notes/.cache/x.md", ".cache" is refused; "report." is
// refused; a last level "a.pdf" is refused for its extension.
void checkOutputLevel(std::string_view name, bool last, std::string_view relative) {
  auto refuse = [&](const std::string& why) {
    return NativeError("refusing to save to " + quoteText(std::string(relative)) + ": " + why);
  };
  const std::string quoted = quoteText(std::string(name));
  if (name.empty()) throw refuse("an empty level");
  if (name.front() == '.') throw refuse(quoted + " is hidden; hidden files and folders are not written");
  if (name.back() == '.' || name.back() == ' ') throw refuse(quoted + " ends in a dot or a space");
  if (isReservedDeviceName(name)) throw refuse(quoted + " is a device name");
  // The extension is lower-cased first, so "Report.MD" passes.
  if (last && !outputExtensions().count(asciiLower(pathExtension(name)))) {
    throw refuse(quoted + " is not an output file (.txt, .md, .docx, .csv or .xlsx)");
  }
}

// The grant is looked up before the path is parsed, so a folder that was never chosen is denied
// whatever the path. Every level is validated before anything on disk is touched.
OutputFolders::Checked OutputFolders::check(const std::string& folder, std::string_view relative) const {
  auto key = grantKey(folder, style_);
  // The store is asked about a name directly in the folder, made up here: it stands for every
  // path below, whose levels are each checked next and then walked without following a link.
  // Only the entry of the folder itself counts, not one of a folder above it.
  std::optional<StoredGrant> granted;
  if (key) {
    GrantKey inside = *key;
    // For the key text "/home/u/out" the name asked about is "/home/u/out/output".
    inside.folder = key->file + (style_ == PathStyle::Windows ? '\\' : '/');
    inside.file = inside.folder + "output";
    granted = store_.permitting(inside, kAllowSaveBelow,
                                GrantFilter{&kSessionOwner, StoredGrantKind::OutputFolder, &*key});
  }
  if (!granted) {
    throw NativeError("access denied: " + quoteText(folder) + " was not chosen as an output folder in this session");
  }
  const platform::FileIdentity expected = granted->identity;
  Checked checked;
  checked.levels = relativeComponents(relative);
  for (std::size_t i = 0; i < checked.levels.size(); ++i) {
    checkOutputLevel(checked.levels[i], i + 1 == checked.levels.size(), relative);
  }

  platform::OpenedFolder opened = platform::openFolder(folder, /*followLink=*/false);
  // Missing and other errors report the system's text; any other failure, or a different identity,
  // means something else now sits at that path.
  if (opened.failure == platform::FolderFailure::Missing || opened.failure == platform::FolderFailure::Other) {
    throw NativeError("open " + folder + ": " + opened.error);
  }
  if (opened.failure != platform::FolderFailure::None || !(opened.folder.status().identity == expected)) {
    throw NativeError("refusing to save into " + quoteText(folder) + ": it is no longer the folder that was chosen");
  }
  checked.folder = std::move(opened.folder);
  return checked;
}

// checked.folder is moved out, so a Checked is descended once. For {"a", "b", "r.md"} it opens or
// creates "a" and then "b" relative to each previous handle and returns "b"; for a single level it
// returns the root itself.
platform::FolderHandle OutputFolders::descend(Checked& checked, unsigned folderMode) const {
  platform::FolderHandle current = std::move(checked.folder);
  for (std::size_t i = 0; i + 1 < checked.levels.size(); ++i) {
    const std::string& name = checked.levels[i];
    platform::OpenedFolder next = platform::openChildFolder(current, name, /*create=*/true, folderMode);
    const std::string path = joinPath(current.path(), name);
    switch (next.failure) {
      case platform::FolderFailure::None:
        break;
      case platform::FolderFailure::Link:
        throw NativeError("refusing to save into " + quoteText(path) + ": it is a link, and links are not followed");
      case platform::FolderFailure::NotFolder:
        throw NativeError("refusing to save into " + quoteText(path) + ": not a folder");
      case platform::FolderFailure::Missing:
      case platform::FolderFailure::Other:
        throw NativeError("failed to create the folder " + quoteText(path) + ": " + next.error);
    }
    current = std::move(next.folder);
  }
  return current;
}

// The name may become numbered ("r (2).md"); the returned path is the one actually written.
std::string OutputFolders::save(const std::string& folder, std::string_view relative, std::string_view data,
                                const OutputModes& modes, const TempWritten& tempWritten) const {
  Checked checked = check(folder, relative);
  platform::FolderHandle last = descend(checked, modes.folder);
  return saveFileUniqueAt(last, checked.levels.back(), data, modes.file, tempWritten);
}

}  // namespace files

namespace {

// DontResolveSymlinks keeps the picked path rather than a link's target, and grant then refuses a
// link.
const QFileDialog::Options kFolderDialog = QFileDialog::DontResolveSymlinks | QFileDialog::ShowDirsOnly;

// A cancelled dialog grants nothing. An image scan also reports pdfCount, taken from a recursive
// PDF scan when sub-folders are included and otherwise from the folder alone.
Json pickAndScan(AppService& service, const QString& title, files::FolderScan kind, bool includeSubfolders) {
  QString dir = QFileDialog::getExistingDirectory(nullptr, title, QString(), kFolderDialog);
  if (dir.isEmpty()) return Json{{"paths", Json::array()}, {"cancelled", true}};
  std::string folder = QDir::toNativeSeparators(dir).toStdString();
  files::TreeScan scan = files::scanFolderTree(folder, kind, includeSubfolders);
  Json result{{"paths", scan.paths}, {"cancelled", false}, {"root", folder}};
  if (!scan.truncated.empty()) result["truncated"] = scan.truncated;
  if (kind == files::FolderScan::Image) {
    result["pdfCount"] = includeSubfolders ? files::scanFolderTree(folder, files::FolderScan::Pdf, true).paths.size()
                                           : files::countPdfsInFolder(folder);
  }
  // Only the listed paths are granted, and only after the scans succeed; a scan that throws grants
  // nothing.
  service.access().grant(scan.paths, kind == files::FolderScan::Pdf ? files::GrantKind::Pdf : files::GrantKind::Image);
  return result;
}

}  // namespace

void registerOutputFolder(MethodRegistry& registry, AppService& service) {
  registry.add(
      "main.AppService.SelectOutputFolder", 0,
      [&service](const Json&) -> Json {
        // The picker runs on the GUI thread, as its registration says.
        QString dir = QFileDialog::getExistingDirectory(nullptr, QString(), QString(), kFolderDialog);
        if (dir.isEmpty()) return Json{{"path", ""}, {"cancelled", true}};
        std::string folder = QDir::toNativeSeparators(dir).toStdString();
        // grant may throw, so a refused folder returns an error instead of a path.
        service.outputFolders().grant(folder);
        return Json{{"path", folder}, {"cancelled", false}};
      },
      CallThread::Gui);
  // The fourth argument names the source the result was made from (empty for none): the result
  // and the folders made for it take its permission bits.
  registry.add("main.AppService.SaveFileUniqueIn", 4, [&service](const Json& args) -> Json {
    std::string folder = argString(args, 0);
    std::string relative = argString(args, 1);
    std::string error;
    // The data is decoded before anything on disk changes; a bad payload fails naming the relative
    // path.
    auto data = base64Decode(argString(args, 2), &error);
    if (!data) throw NativeError("failed to decode the data for " + quoteText(relative) + ": " + error);
    const files::OutputModes modes = service.outputModesOf(argString(args, 3));
    std::string written = service.outputFolders().save(folder, relative, *data, modes);
    // The granted path is the written one, which may be a numbered name.
    service.access().grantWritten(written);
    return written;
  });
  registry.add(
      "main.AppService.SelectPDFFolderWith", 1,
      [&service](const Json& args) -> Json {
        return pickAndScan(service, QStringLiteral("Select Folder"), files::FolderScan::Pdf, argBool(args, 0));
      },
      CallThread::Gui);
  registry.add(
      "main.AppService.SelectImageFolderWith", 1,
      [&service](const Json& args) -> Json {
        return pickAndScan(service, QString(), files::FolderScan::Image, argBool(args, 0));
      },
      CallThread::Gui);
}

}  // namespace quillan
