/*
 * Implements the app service methods that the page calls by name: file and folder pickers, dropped
 * files, reading image bytes, saving outputs, paused-PDF bookkeeping, revealing a file and opening
 * a browser. Paths the user selects or drops are recorded with access_ as grants of their kind,
 * and reads, saves, reveals and the PDF engine's open are then checked against those grants.
 * Saving a PDF's output marks the paused job as publishing before writing and settles it
 * afterward, and listPausedPDFs first settles marks left behind by interrupted saves.
 * registerAppService binds each method to its registry name and argument count, and runs dialogs
 * and the browser call on the GUI thread.
 */
#include "services/app/app_service.h"

#include <QDir>
#include <QFileDialog>
#include <QString>
#include <QStringList>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/platform.h"
#include "services/app/desktop.h"
#include "services/app/folder_probe.h"
#include "services/app/installation_id.h"
#include "services/app/local_files.h"

namespace quillan {

namespace {

// The dialogs are asked not to resolve symbolic links, so a chosen link is returned as the link
// path rather than its target.
const QFileDialog::Options kDialogOptions = QFileDialog::DontResolveSymlinks;

std::vector<std::string> toPaths(const QStringList& list) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  // Qt returns paths with '/' separators; they are converted to the platform's own separators
  // before being granted or returned.
  for (const QString& p : list) out.push_back(QDir::toNativeSeparators(p).toStdString());
  return out;
}

Json selectionResult(const std::vector<std::string>& paths, bool cancelled) {
  return Json{{"paths", paths}, {"cancelled", cancelled}};
}

// Dialogs are shown without an owner window and without a start folder, so the system's
// remembered folder applies.
std::vector<std::string> pickFiles(const QString& title, const QString& filter) {
  return toPaths(QFileDialog::getOpenFileNames(nullptr, title, QString(), filter, nullptr, kDialogOptions));
}

Json pickFolderAndScan(const QString& title, files::FolderScan kind) {
  QString dir = QFileDialog::getExistingDirectory(nullptr, title, QString(),
                                                  kDialogOptions | QFileDialog::ShowDirsOnly);
  // An empty directory means the dialog was cancelled; the caller then grants an empty path list.
  if (dir.isEmpty()) return selectionResult({}, true);
  std::string folder = QDir::toNativeSeparators(dir).toStdString();
  Json result = selectionResult(files::scanFolder(folder, kind), false);
  // The image tools do not take PDFs; the page says how many it left out and where they belong.
  if (kind == files::FolderScan::Image) result["pdfCount"] = files::countPdfsInFolder(folder);
  return result;
}

}  // namespace

std::vector<std::string> AppService::selectPDFFiles() {
  auto paths = pickFiles(QStringLiteral("Select PDF Files"), QStringLiteral("PDF Files (*.pdf)"));
  // The chosen paths are granted as PDFs before they are returned, so later PDF opens of these
  // paths pass the access check.
  access_.grant(paths, files::GrantKind::Pdf);
  return paths;
}

std::vector<std::string> AppService::selectImageFiles() {
  // An empty title leaves the system's default.
  auto paths = files::keepSupportedImages(pickFiles(
      QString(), QStringLiteral("JPG / JPEG / PNG / WebP / BMP / HEIC / HEIF (*.jpg *.jpeg *.png *.webp *.bmp *.heic "
                                "*.heif *.JPG *.JPEG *.PNG *.WEBP *.BMP *.HEIC *.HEIF)")));
  // Only the paths that keepSupportedImages kept are granted. The dialog filter lists upper-case
  // extensions as well, for systems where filter matching is case-sensitive.
  access_.grant(paths, files::GrantKind::Image);
  return paths;
}

Json AppService::selectPDFFolder() {
  Json result = pickFolderAndScan(QStringLiteral("Select Folder"), files::FolderScan::Pdf);
  // The files found by the scan are granted, not the folder itself.
  access_.grant(result["paths"].get<std::vector<std::string>>(), files::GrantKind::Pdf);
  return result;
}

Json AppService::selectImageFolder() {
  Json result = pickFolderAndScan(QString(), files::FolderScan::Image);
  access_.grant(result["paths"].get<std::vector<std::string>>(), files::GrantKind::Image);
  return result;
}

Json AppService::takeDrop(const std::vector<std::string>& paths) {
  // Dropped paths are split by kind, each kind is granted separately, and both lists are returned
  // so the page knows which were accepted.
  files::DroppedFiles dropped = files::classifyDropped(paths);
  access_.grant(dropped.pdf, files::GrantKind::Pdf);
  access_.grant(dropped.images, files::GrantKind::Image);
  return Json{{"pdf", dropped.pdf}, {"images", dropped.images}};
}

std::string AppService::readLocalFile(const std::string& path) {
  // Only images are read as bytes; a PDF is only ever opened by the PDF engine.
  return access_.readImage(path);
}

void AppService::keepPausedPDF(const std::string& account, const std::string& path, const std::string& pdfId,
                               const Json& details, const std::string& sourceRoot) {
  // Null details are stored as an empty string; an object is stored as its JSON text. Any other
  // JSON value is refused.
  if (!details.is_null() && !details.is_object()) throw NativeError("the paused file's details are not a JSON object");
  access_.keepPaused(account, path, pdfId, details.is_object() ? details.dump() : std::string(), sourceRoot);
}

Json AppService::listPausedPDFs(const std::string& account) {
  // The account is validated before any interrupted saves are settled or listed.
  if (!files::plainAccount(account)) throw NativeError("invalid account " + quoteText(account));
  {
    // settling_ is held while interrupted saves are settled, so concurrent list calls settle them
    // one at a time.
    std::lock_guard lock(settling_);
    for (const files::StoredGrant& g : access_.takeInterruptedSaves()) {
      const files::PausedPdfData& p = *g.paused();
      const files::PublishingOutput& output = *p.publishing;
      // For each save interrupted mid-publish, a copy at the wanted path with the recorded size
      // and hash counts as saved. If there is none, any recorded temp file is removed, and the job
      // is settled with an empty path.
      std::string saved = files::findSavedCopy(output.wanted, output.size, output.sha256);
      if (saved.empty() && !output.temp.empty()) files::removeSaveLeftover(output.wanted, output.temp);
      access_.settlePublishing(g.account, g.path, p.pdfId, saved);
    }
  }
  Json files = Json::array();
  for (const files::StoredGrant& g : access_.pausedPdfs(account)) {
    const files::PausedPdfData& p = *g.paused();
    // Details are parsed without exceptions, so malformed stored text becomes null instead of
    // failing the whole list.
    Json details = p.details.empty() ? Json(nullptr) : Json::parse(p.details, nullptr, /*allow_exceptions=*/false);
    if (details.is_discarded()) details = nullptr;
    Json file{{"path", g.path}, {"pdfId", p.pdfId}, {"keptAt", g.grantedAt}, {"details", std::move(details)}};
    if (!p.savedAs.empty()) file["savedAs"] = p.savedAs;
    if (!p.sourceRoot.empty()) file["sourceRoot"] = p.sourceRoot;
    files.push_back(std::move(file));
  }
  // acrossSessions tells the page whether access_ keeps paused files beyond this session.
  return {{"acrossSessions", access_.keepsAcrossSessions()}, {"files", std::move(files)}};
}

void AppService::forgetPausedPDF(const std::string& account, const std::string& path, const std::string& pdfId) {
  access_.forgetPaused(account, path, pdfId);
}

files::OutputModes AppService::outputModesOf(const std::string& source) const {
  // No source means the default output modes.
  if (source.empty()) return {};
  // The grant is checked before anything else is looked at: an image is opened as the file that
  // was chosen (or refused), a PDF is looked at only once its grant is known.
  platform::FileIdentity pdf;
  // The source is first tried as a granted image. If that is refused, it is checked as a granted
  // PDF. If both are refused, the error carries the image refusal text.
  try {
    return files::outputModesFor(access_.openImage(source).status().permissions);
  } catch (const NativeError& image) {
    try {
      pdf = access_.checkOpenPdf(source);
    } catch (const NativeError&) {
      throw NativeError("refusing to save the output of " + quoteText(source) + ": " + image.what());
    }
  }
  platform::FileStatus st;
  // The PDF is looked up again without following links, and its identity is compared with the one
  // recorded for its grant.
  if (!platform::statNoFollow(source, st) || st.kind != platform::FileKind::Regular || !(st.identity == pdf)) {
    // A kept PDF gone or replaced since: its results stay owner-only.
    return files::outputModesFor(0600);
  }
  // Outputs take their modes from the source's permissions; for example, a source with 0644 gives
  // outputModesFor(0644).
  return files::outputModesFor(st.permissions);
}

std::string AppService::saveFileUnique(const std::string& path, std::string_view data, const std::string& source) {
  // The save path is checked before the source is examined or anything is written. The path
  // actually written is then granted so later calls can use it.
  access_.checkSave(path);
  const files::OutputModes modes = outputModesOf(source);
  std::string written = files::saveFileUnique(path, data, {}, modes.file);
  access_.grantWritten(written);
  return written;
}

std::string AppService::savePdfOutput(const std::string& account, const std::string& pdfPath, const std::string& pdfId,
                                      const Json& target, std::string_view data) {
  // Reads a string member of target, or throws naming the missing member.
  auto text = [&](const char* name) -> std::string {
    auto it = target.is_object() ? target.find(name) : target.end();
    if (it == target.end() || !it->is_string()) {
      throw NativeError(std::string("the output's place has no ") + name);
    }
    return it->get<std::string>();
  };
  // The target is either {"folder", "relativePath"} or {"path"}; only the path form is checked
  // here with checkSave, together with the account.
  const bool inFolder = target.is_object() && target.contains("folder");
  const std::string path = inFolder ? std::string() : text("path");
  if (!inFolder) access_.checkSave(path, &account);
  const files::OutputModes modes = outputModesOf(pdfPath);
  const std::string sha256 = sha256Hex(data);
  bool marked = false;
  // The save calls mark with the wanted path and temp name. The record keeps the size and SHA-256
  // that listPausedPDFs later matches against an interrupted save.
  auto mark = [&](const std::string& wanted, const std::string& temp) {
    marked = access_.markPublishing(account, pdfPath, pdfId, files::PublishingOutput{wanted, data.size(), sha256, temp});
  };
  std::string written;
  try {
    written = inFolder ? outputFolders_.save(text("folder"), text("relativePath"), data, modes, mark)
                       : files::saveFileUnique(path, data, mark, modes.file);
  } catch (...) {
    if (marked) access_.settlePublishing(account, pdfPath, pdfId, {});
    throw;
  }
  // On success the job is settled with the written path, which listPausedPDFs then reports as
  // savedAs.
  if (marked) access_.settlePublishing(account, pdfPath, pdfId, written);
  access_.grantWritten(written);
  return written;
}

void AppService::revealInFinder(const std::string& path) {
  // Only absolute paths can be granted, so the path is already absolute once it passes.
  access_.checkReveal(path);
  desktop::revealInFileManager(path);
}

void AppService::openBrowser(const std::string& url) { desktop::openUrl(url); }

std::string AppService::getInstallationID() { return files::installationId(platform::roamingAppDataDir()); }

void registerAppService(MethodRegistry& registry, AppService& service) {
  registerFolderProbe(registry, service);
  registerOutputFolder(registry, service);
  // The number after each name is the argument count the registry expects for that method.
  registry.add("main.AppService.GetInstallationID", 0,
               [&service](const Json&) -> Json { return service.getInstallationID(); });
  registry.add(
      "main.AppService.OpenBrowser", 1,
      [&service](const Json& args) -> Json {
        service.openBrowser(argString(args, 0));
        return nullptr;
      },
      CallThread::Gui);
  registry.add("main.AppService.ReadLocalFile", 1, [&service](const Json& args) -> Json {
    // File bytes travel to the page as base64 text.
    return base64Encode(service.readLocalFile(argString(args, 0)));
  });
  registry.add("main.AppService.RevealInFinder", 1, [&service](const Json& args) -> Json {
    service.revealInFinder(argString(args, 0));
    return nullptr;
  });
  // The third argument names the source the output was made from (empty for none).
  registry.add("main.AppService.SaveFileUnique", 3, [&service](const Json& args) -> Json {
    std::string path = argString(args, 0);
    std::string error;
    // Output data arrives as base64; a decode failure names the destination path.
    auto data = base64Decode(argString(args, 1), &error);
    if (!data) throw NativeError("failed to decode the data for " + quoteText(path) + ": " + error);
    return service.saveFileUnique(path, *data, argString(args, 2));
  });
  registry.add("main.AppService.SavePdfOutput", 5, [&service](const Json& args) -> Json {
    std::string error;
    auto data = base64Decode(argString(args, 4), &error);
    if (!data) throw NativeError("failed to decode the data for the output of " + quoteText(argString(args, 1)) + ": " + error);
    return service.savePdfOutput(argString(args, 0), argString(args, 1), argString(args, 2), args.at(3), *data);
  });
  registry.add(
      "main.AppService.SelectImageFiles", 0, [&service](const Json&) -> Json { return service.selectImageFiles(); },
      CallThread::Gui);
  registry.add(
      "main.AppService.SelectImageFolder", 0, [&service](const Json&) -> Json { return service.selectImageFolder(); },
      CallThread::Gui);
  registry.add(
      "main.AppService.SelectPDFFiles", 0, [&service](const Json&) -> Json { return service.selectPDFFiles(); },
      CallThread::Gui);
  registry.add(
      "main.AppService.SelectPDFFolder", 0, [&service](const Json&) -> Json { return service.selectPDFFolder(); },
      CallThread::Gui);
  // The paused-PDF calls name the account first.
  registry.add("main.AppService.KeepPausedPDF", 5, [&service](const Json& args) -> Json {
    // The fourth argument is passed as raw JSON, because keepPausedPDF accepts null or an object.
    service.keepPausedPDF(argString(args, 0), argString(args, 1), argString(args, 2), args[3], argString(args, 4));
    return nullptr;
  });
  registry.add("main.AppService.ListPausedPDFs", 1,
               [&service](const Json& args) -> Json { return service.listPausedPDFs(argString(args, 0)); });
  registry.add("main.AppService.ForgetPausedPDF", 3, [&service](const Json& args) -> Json {
    service.forgetPausedPDF(argString(args, 0), argString(args, 1), argString(args, 2));
    return nullptr;
  });

  // The PDF engine is given only PDFs granted in this session or kept for their paused job; the
  // PDF service compares the file it opens with the identity recorded for the grant.
  files::FileAccess& access = service.access();
  // Before OpenPDF runs, the hook refuses a call whose first argument is missing or not text, and
  // otherwise lets checkOpenPdf decide.
  registry.addHook("main.PDFService.OpenPDF", [&access](const Json& args) {
    if (args.empty() || !args[0].is_string()) throw NativeError("access denied: the PDF path is not text");
    access.checkOpenPdf(args[0].get<std::string>());
  });
}

}  // namespace quillan
