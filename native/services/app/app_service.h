#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/app/file_access.h"
#include "services/app/output_folder.h"
#include "shell/method_registry.h"

namespace quillan {

// Local-machine operations for the page: pickers, reading and saving files, the file manager,
// links and the installation id. The logic lives in local_files, installation_id and desktop;
// the service keeps which files the user handed over (file_access) and allows the file
// methods only on those.
class AppService {
 public:
  // Start-up work, run by the shell before the window is shown; throws on failure.
  void start() {}

  // Where the PDFs that hold paused jobs are kept across sessions (beside the web profile,
  // whose stored paused jobs they serve).
  void useGrantFile(const std::string& file) { access_.useGrantFile(file); }
  files::FileAccess& access() { return access_; }
  // Folders picked for results (SelectOutputFolder), written into only.
  files::OutputFolders& outputFolders() { return outputFolders_; }

  // Paths dropped onto the window: the PDFs and images among them (a folder brings its PDFs and
  // images), granted like picked files. {"pdf": [...], "images": [...]}
  Json takeDrop(const std::vector<std::string>& paths);

  // Native dialogs; call on the GUI thread.
  std::vector<std::string> selectPDFFiles();
  std::vector<std::string> selectImageFiles();
  Json selectPDFFolder();    // {"paths": [...], "cancelled": bool}
  Json selectImageFolder();  // {"paths": [...], "cancelled": bool}

  std::string readLocalFile(const std::string& path);
  // A PDF holding a paused job stays openable across restarts (with its own outputs savable
  // beside it) until it is forgotten or 30 days pass; see FileAccess::keepPaused.
  void keepPausedPDF(const std::string& path, const std::string& pdfId, const Json& details);
  void forgetPausedPDF(const std::string& path);
  // The PDFs kept for paused jobs, most recently kept first:
  // {"acrossSessions": bool, "files": [{"path", "pdfId", "keptAt", "details", "savedAs"?}]}. The
  // page's own records may lag behind a kill; this list is on disk before any page of a job is
  // paid for. "savedAs" names the output that finished a job whose entry is left only for the
  // job to be deleted on the service. The first call settles saves a stopped program left
  // unfinished: an output found on the disk finishes its job, otherwise the job stays paused.
  Json listPausedPDFs();
  std::string saveFileUnique(const std::string& path, std::string_view data);
  // Saves the output that finishes the job `pdfId` of the PDF at `pdfPath`, at `target`:
  // {"path"} as saveFileUnique, or {"folder", "relativePath"} below an output folder as
  // SaveFileUniqueIn. When the host keeps the PDF for that job, the grant file says the output
  // is on its way before it gets its name and where it went after, so a program killed in
  // between neither saves the job's output twice nor loses the job.
  std::string savePdfOutput(const std::string& pdfPath, const std::string& pdfId, const Json& target,
                            std::string_view data);
  void revealInFinder(const std::string& path);
  void openBrowser(const std::string& url);
  std::string getInstallationID();

 private:
  files::FileAccess access_;
  files::OutputFolders outputFolders_;
  std::mutex settling_;  // one caller settles the interrupted saves; others wait for it
};

// Registers the methods, and guards the PDF service's OpenPDF with the same grants.
void registerAppService(MethodRegistry& registry, AppService& service);

}  // namespace quillan
