/*
 * Implements the desktop methods the page calls: pasting an image from the clipboard, an area
 * capture, copying text, a save dialog with a write limited to the chosen path, opening files the
 * program wrote, notifications and a global capture shortcut. Qt work is done on the GUI thread
 * through onGuiThread or a queued call. Images found this way are handed to the Preparer given at
 * construction. SessionFiles links the steps: the dialog offers a path, writeChosenFile must be
 * able to take it and then records it, and openFile accepts only recorded paths.
 */
#include "services/desktop/desktop_service.h"

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QMimeData>
#include <QProcess>
#include <QSaveFile>
#include <QUrl>
#include <cstdlib>
#include <future>

#include "common/base64.h"
#include "common/text.h"
#include "services/app/desktop.h"
#include "services/app/file_access.h"
#include "platform/platform.h"
#include "services/app/local_files.h"
#include "services/desktop/capture_overlay.h"
#include "services/desktop/global_shortcut.h"
#include "services/desktop/notify.h"
#include "services/desktop/save_format.h"
#include "services/image/byte_store.h"
#include "services/image/preparation.h"

namespace quillan {

namespace {

// The picture is encoded losslessly into memory; if Qt cannot encode it, a NativeError is thrown
// instead of returning empty bytes.
std::string toPng(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) throw NativeError("failed to encode the picture as PNG");
  return out.toStdString();
}

// What the clipboard holds, read on the GUI thread; the bytes are made ready elsewhere.
struct ClipboardRead {
  desktop::ClipboardChoice choice;
  // Filled only when the choice is Encoded, and holds only the chosen format's bytes.
  QByteArray encoded;
  // Filled only when the choice is Pixels.
  QImage pixels;
};

ClipboardRead readClipboard() {
  ClipboardRead read;
  desktop::onGuiThread([&read] {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    // With no MIME data the choice stays None with nothing refused, so pasteImage returns null.
    if (!data) return;
    desktop::ClipboardOffer offer;
    for (const QString& format : data->formats()) offer.formats.push_back(format.toStdString());
    if (data->hasUrls()) {
      for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
          // Native separators make the Windows checks apply: a URL whose local file is
          // "//host/share/a.png" becomes "\\host\share\a.png" there and is refused as a network
          // path.
          offer.localFiles.push_back(QDir::toNativeSeparators(url.toLocalFile()).toStdString());
        } else {
          offer.otherUrls = true;
        }
      }
    }
    offer.hasPixels = data->hasImage();
    read.choice = desktop::chooseClipboardImage(offer);
    switch (read.choice.source) {
      case desktop::ClipboardSource::Encoded:
        read.encoded = data->data(QString::fromStdString(read.choice.mimeType));
        break;
      case desktop::ClipboardSource::Pixels:
        read.pixels = qvariant_cast<QImage>(data->imageData());
        break;
      default:
        break;
    }
  });
  return read;
}

}  // namespace

// With test seams built in, the variable may name a program that openFile starts; otherwise
// openHandler_ stays empty and the system opener is used.
DesktopService::DesktopService(Preparer prepare, files::GrantStore* grants)
    : prepare_(std::move(prepare)), files_(grants) {
#ifdef QUILLAN_TEST_SEAMS
  if (const char* handler = std::getenv(kOpenHandlerVariable)) openHandler_ = handler;
#endif
}

DesktopService::~DesktopService() = default;

Json DesktopService::prepared(const std::string& name, const std::string& bytes) {
  if (!prepare_) throw NativeError("image preparation is not available");
  return prepare_(name, bytes);
}

// Returns null when the clipboard holds no usable image, or empty data for the chosen kind. Any
// size limit is checked before preparation starts.
Json DesktopService::pasteImage() {
  static_assert(desktop::kMaxClipboardBytes == files::kMaxReadFileBytes, "the clipboard's limit is a picked file's");
  ClipboardRead read = readClipboard();
  auto withinLimit = [](std::uintmax_t size) {
    if (std::string error = desktop::clipboardSizeError(size); !error.empty()) throw NativeError(error);
  };
  switch (read.choice.source) {
    case desktop::ClipboardSource::File:
      // Read with a picked file's rules: no link, no device, at most 256 MiB.
      return prepared(read.choice.path, files::readLocalFile(read.choice.path));
    case desktop::ClipboardSource::Encoded:
      if (read.encoded.isEmpty()) return nullptr;
      withinLimit(static_cast<std::uintmax_t>(read.encoded.size()));
      return prepared(read.choice.name, read.encoded.toStdString());
    case desktop::ClipboardSource::Pixels:
      if (read.pixels.isNull()) return nullptr;
      // The raw pixel size is what gets checked, not the PNG size: 8000×8000 at 4 bytes is
      // 256,000,000 bytes and passes, while 8200×8200 is 268,960,000 bytes, above 268,435,456, and
      // is refused.
      withinLimit(static_cast<std::uintmax_t>(read.pixels.sizeInBytes()));
      return prepared(read.choice.name, toPng(read.pixels));
    case desktop::ClipboardSource::None:
      // A refused copied file becomes an error the page can show; any other None result is plain
      // null.
      if (!read.choice.refused.empty()) {
        throw NativeError("refusing to read " + quoteText(read.choice.refused) +
                          ": a copied file is read only from this computer's own disks");
      }
      break;
  }
  return nullptr;
}

Json DesktopService::captureArea(const std::string& hint) {
  // exchange sets the flag and reports whether it was already set, so only one capture runs at a
  // time. Reset clears the flag on every exit, exceptions included.
  if (capturing_.exchange(true)) throw NativeError("a screen capture is already in progress");
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{capturing_};

  // The promise is shared so the queued lambda and the done callback keep it alive after this
  // frame. QPointer passes null if the window is gone by the time the GUI thread runs the lambda.
  auto promise = std::make_shared<std::promise<QImage>>();
  std::future<QImage> picture = promise->get_future();
  QPointer<QWidget> window = window_;
  QString hintText = QString::fromStdString(hint);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [window, hintText, promise] {
        desktop::AreaCapture::begin(window.data(), hintText, [promise](QImage image) { promise->set_value(image); });
      },
      Qt::QueuedConnection);
  // The calling thread blocks here until the capture's done callback sets the value; a null image
  // means the user cancelled.
  QImage image = picture.get();
  if (image.isNull()) return nullptr;
  return prepared("screen-capture.png", toPng(image));
}

void DesktopService::copyText(const std::string& text) {
  desktop::onGuiThread([&text] { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); });
}

Json DesktopService::chooseSaveFile(const std::string& title, const std::string& suggestedName) {
  // The result starts as cancelled, so closing the dialog or choosing no file returns it
  // unchanged.
  Json result{{"path", ""}, {"format", ""}, {"cancelled", true}};
  desktop::onGuiThread([&] {
    const auto& formats = desktop::saveFormats();
    QStringList filters;
    for (const auto& f : formats) filters << QString::fromStdString(f.filter);
    // Without an owner or start folder, like the program's other dialogs; the dialog asks
    // before replacing an existing file and adds the chosen type's extension to a bare name.
    QFileDialog dialog(nullptr, QString::fromStdString(title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontResolveSymlinks);
    dialog.setNameFilters(filters);
    // saveFormats must not be empty: the first filter and the first format are used without a
    // check. Filters and formats are aligned index for index.
    dialog.selectNameFilter(filters.front());
    dialog.setDefaultSuffix(QString::fromStdString(formats.front().format));
    // Switching the file type also switches the extension added to a name typed without one.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, &formats, filters](const QString& f) {
      const qsizetype i = filters.indexOf(f);
      if (i >= 0) dialog.setDefaultSuffix(QString::fromStdString(formats[static_cast<std::size_t>(i)].format));
    });
    if (!suggestedName.empty()) dialog.selectFile(QString::fromStdString(suggestedName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const std::string path = QDir::toNativeSeparators(QFileInfo(dialog.selectedFiles().front()).absoluteFilePath()).toStdString();
    const qsizetype filterIndex = filters.indexOf(dialog.selectedNameFilter());
    // If the chosen filter is not found, the first format is used.
    const std::string filterFormat = formats[static_cast<std::size_t>(filterIndex < 0 ? 0 : filterIndex)].format;
    // Only the kinds the dialog offers are written: a name typed with another extension
    // ("notes.bat") is not offered for writing, and writeChosenFile says why.
    if (desktop::isOfferedSaveName(path)) files_.offerChosen(path);
    result = Json{{"path", path}, {"format", desktop::saveFormatOf(path, filterFormat)}, {"cancelled", false}};
  });
  return result;
}

// The name check runs first, so a disallowed extension is reported as such even when the path was
// chosen. QSaveFile writes to a temporary file and renames it only on commit. A short write or a
// failed commit therefore throws without touching the target.
void DesktopService::writeChosenFile(const std::string& path, std::string_view data) {
  if (!desktop::isOfferedSaveName(path)) {
    throw NativeError("refusing to write " + quoteText(path) + ": only " + desktop::offeredSaveKinds() +
                      " files are saved here");
  }
  if (!files_.takeChosen(path)) {
    throw NativeError("refusing to write " + quoteText(path) + ": it was not chosen in the save dialog");
  }
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) {
    throw NativeError("failed to create " + quoteText(path) + ": " + file.errorString().toStdString());
  }
  const qint64 written = file.write(data.data(), static_cast<qint64>(data.size()));
  if (written != static_cast<qint64>(data.size()) || !file.commit()) {
    // QSaveFile leaves the existing file as it was when writing or renaming fails.
    throw NativeError("failed to write " + quoteText(path) + ": " + file.errorString().toStdString());
  }
  // The path is recorded only after a successful commit, so openFile accepts only files that were
  // fully written.
  files_.recordWritten(path);
}

// Four checks run in order before anything is started: output kind, written in this session, still
// exists, still a regular file. Example: a recorded "out.txt" later replaced by a link is refused
// as no longer a plain file.
void DesktopService::openFile(const std::string& path) {
  // The system's default program may run what it opens: only the program's own kinds of
  // output are handed to it, whatever else a save may once have let through.
  if (!desktop::isOutputKind(path)) {
    throw NativeError("refusing to open " + quoteText(path) + ": only output files (.txt, .md, .docx, .csv or .xlsx) are opened");
  }
  if (!files_.wasWritten(path)) {
    throw NativeError("refusing to open " + quoteText(path) + ": the program did not write it in this session");
  }
  // Looked at without following a link: a result swapped for a link to something else is not opened.
  platform::FileStatus st;
  bool missing = false;
  if (!platform::statNoFollow(path, st, nullptr, &missing)) {
    throw NativeError("failed to open " + quoteText(path) + ": the file no longer exists");
  }
  if (st.kind != platform::FileKind::Regular) {
    throw NativeError("refusing to open " + quoteText(path) + ": it is no longer a plain file");
  }
  if (!openHandler_.empty()) {
    // The handler is started detached, with the path as its only argument, and is not waited for.
    if (!QProcess::startDetached(QString::fromStdString(openHandler_), {QString::fromStdString(path)})) {
      throw NativeError("failed to open " + quoteText(path) + ": the open handler did not start");
    }
    return;
  }
  bool ok = false;
  desktop::onGuiThread([&] { ok = QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))); });
  if (!ok) throw NativeError("failed to open " + quoteText(path) + ": the system has no program for this file");
}

bool DesktopService::notify(const std::string& title, const std::string& body) {
  bool shown = false;
  desktop::onGuiThread([&] {
    shown = desktop::showSystemNotification(QString::fromStdString(title), QString::fromStdString(body));
  });
  return shown;
}

// Empty text means the default shortcut. Invalid text throws before any registration changes. When
// disabled or unsupported, any registered shortcut is cleared; "active" is true only when set
// reports no error.
Json DesktopService::setCaptureShortcut(const std::string& text, bool enabled) {
  std::optional<desktop::Shortcut> wanted = desktop::defaultCaptureShortcut();
  if (!text.empty()) {
    std::string error;
    wanted = desktop::parseShortcut(text, &error);
    if (!wanted) throw NativeError("invalid shortcut: " + error);
  }
  Json result{{"shortcut", desktop::shortcutText(*wanted)},
              {"defaultShortcut", desktop::shortcutText(desktop::defaultCaptureShortcut())},
              {"supported", false},
              {"active", false},
              {"error", ""}};
  desktop::onGuiThread([&] {
    if (!shortcut_) {
      // Created once, on the GUI thread, on first use; events_ is read each time the shortcut
      // fires, not when it is created.
      shortcut_ = std::make_unique<desktop::GlobalShortcut>([this] {
        if (events_) events_->emitEvent(kShortcutEvent, nullptr);
      });
    }
    const bool supported = desktop::GlobalShortcut::supported();
    result["supported"] = supported;
    if (!enabled || !supported) {
      shortcut_->set(std::nullopt);
      return;
    }
    const std::string error = shortcut_->set(wanted);
    result["active"] = error.empty();
    result["error"] = error;
  });
  return result;
}

Json prepareUploadBytes(const std::string& name, const std::string& bytes) {
  // Behind the image service's own gate: a paste during a batch waits its turn instead of
  // doubling the memory preparation takes.
  image::SerialGate::Turn turn = image::preparationGate().enter();
  image::PreparedImage image = image::prepareImageBytes(name, bytes);
  const std::size_t size = image.bytes.size();
  // The prepared bytes are moved into the shared store and only the handle is returned, so `size`
  // is read beforehand.
  std::string handle = sharedByteStore().put(std::move(image.bytes));
  return Json{{"handle", handle},  {"size", size},          {"name", image.name},
              {"type", image.type}, {"width", image.width}, {"height", image.height}};
}

// ChooseSaveFile and SetCaptureShortcut are registered to run on the GUI thread. WriteChosenFile
// decodes its base64 data before any check on the path, and a decode failure names the path.
void registerDesktopService(MethodRegistry& registry, DesktopService& service) {
  registry.add("main.DesktopService.PasteImage", 0, [&service](const Json&) -> Json { return service.pasteImage(); });
  registry.add("main.DesktopService.CaptureArea", 1,
               [&service](const Json& args) -> Json { return service.captureArea(argString(args, 0)); });
  registry.add("main.DesktopService.CopyText", 1, [&service](const Json& args) -> Json {
    service.copyText(argString(args, 0));
    return nullptr;
  });
  registry.add(
      "main.DesktopService.ChooseSaveFile", 2,
      [&service](const Json& args) -> Json { return service.chooseSaveFile(argString(args, 0), argString(args, 1)); },
      CallThread::Gui);
  registry.add("main.DesktopService.WriteChosenFile", 2, [&service](const Json& args) -> Json {
    std::string path = argString(args, 0);
    std::string error;
    auto data = base64Decode(argString(args, 1), &error);
    if (!data) throw NativeError("failed to decode the data for " + quoteText(path) + ": " + error);
    service.writeChosenFile(path, *data);
    return nullptr;
  });
  registry.add("main.DesktopService.OpenFile", 1, [&service](const Json& args) -> Json {
    service.openFile(argString(args, 0));
    return nullptr;
  });
  registry.add("main.DesktopService.Notify", 2, [&service](const Json& args) -> Json {
    return service.notify(argString(args, 0), argString(args, 1));
  });
  registry.add(
      "main.DesktopService.SetCaptureShortcut", 2,
      [&service](const Json& args) -> Json { return service.setCaptureShortcut(argString(args, 0), argBool(args, 1)); },
      CallThread::Gui);

  // Every result the program saves, next to its source or below an output folder, may be
  // opened from its row.
  desktop::SessionFiles& files = service.sessionFiles();
  for (const char* save :
       {"main.AppService.SaveFileUnique", "main.AppService.SaveFileUniqueIn", "main.AppService.SavePdfOutput"}) {
    // After each of the three save methods, a string result is recorded as written so that
    // openFile will accept it; any other result is ignored.
    registry.addHook(save, nullptr, [&files](const Json&, const Json& result) {
      if (result.is_string()) files.recordWritten(result.get<std::string>());
    });
  }
}

}  // namespace quillan
