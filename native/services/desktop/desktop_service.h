#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/desktop/clipboard_image.h"
#include "services/desktop/session_files.h"
#include "services/desktop/shortcut.h"
#include "shell/method_registry.h"

namespace quillan {

namespace desktop {
class GlobalShortcut;
}

// The desktop around the window: images from the clipboard and from an area of the screen
// (prepared for upload like picked images, their bytes kept in the host's byte store), text to
// the clipboard, the save dialog of "Save as…", system notifications, a global capture
// shortcut, and opening the program's own results in their default programs.
class DesktopService {
 public:
  // Prepares encoded image bytes for upload under a name ("clipboard.png", "photo.heic") and
  // returns {handle, size, name, type, width, height}. Throws NativeError.
  using Preparer = std::function<Json(const std::string& name, const std::string& bytes)>;

  // The event the page hears when the capture shortcut is pressed.
  static constexpr const char* kShortcutEvent = "capture:shortcut";
#ifdef QUILLAN_TEST_SEAMS
  // Environment variable naming a program that "Open" runs with the file's path instead of the
  // system's default program (end-to-end tests record the call with it). Read from the
  // environment only; the page cannot set it. Only in builds made for tests.
  static constexpr const char* kOpenHandlerVariable = "QUILLAN_TEST_OPEN_HANDLER";
#endif

  // `grants`: the host's grant store, where the outputs the program wrote are kept (null: one of
  // the service's own, for a service used alone).
  explicit DesktopService(Preparer prepare, files::GrantStore* grants = nullptr);
  ~DesktopService();
  DesktopService(const DesktopService&) = delete;
  DesktopService& operator=(const DesktopService&) = delete;

  void start() {}
  void setMainWindow(QWidget* window) { window_ = window; }
  void setEventSink(EventSink* events) { events_ = events; }

  // The image on the clipboard, prepared; null when it holds none. Worker thread.
  Json pasteImage();
  // Lets the user drag an area over the frozen screens and prepares it; null when cancelled.
  // Worker thread; one capture at a time.
  Json captureArea(const std::string& hint);
  // Puts text on the clipboard. GUI thread.
  void copyText(const std::string& text);
  // The save dialog for recognised text: {path, format, cancelled}. The chosen path may then
  // be written once with writeChosenFile. GUI thread.
  Json chooseSaveFile(const std::string& title, const std::string& suggestedName);
  // Writes a path the save dialog returned (the dialog has asked before replacing a file). The
  // file is replaced whole or not at all.
  void writeChosenFile(const std::string& path, std::string_view data);
  // Opens a file this program wrote in this session with its default program.
  void openFile(const std::string& path);
  // A system notification; false when the system shows none. GUI thread.
  bool notify(const std::string& title, const std::string& body);
  // Takes the capture shortcut (`text` empty: this platform's default) or gives it up.
  // {shortcut, defaultShortcut, supported, active, error}. GUI thread.
  Json setCaptureShortcut(const std::string& text, bool enabled);

  desktop::SessionFiles& sessionFiles() { return files_; }

 private:
  Json prepared(const std::string& name, const std::string& bytes);

  Preparer prepare_;
  QPointer<QWidget> window_;
  EventSink* events_ = nullptr;
  desktop::SessionFiles files_;
  std::unique_ptr<desktop::GlobalShortcut> shortcut_;
  std::atomic<bool> capturing_{false};
  std::string openHandler_;
};

// Prepares encoded image bytes like a picked image (the image service's preparation), one at a
// time, and keeps the result in the shared byte store: DesktopService's default preparer.
Json prepareUploadBytes(const std::string& name, const std::string& bytes);

// Registers the methods, and records every file SaveFileUnique and SaveFileUniqueIn write as one
// "Open" may open.
void registerDesktopService(MethodRegistry& registry, DesktopService& service);

}  // namespace quillan
