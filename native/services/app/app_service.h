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
  // Paused PDFs, each of the account (the signed-in user's id, as the page knows it) whose job
  // it holds: every call names the account, and an account sees and changes only its own
  // entries, so two people pausing the same PDF keep a job each.
  //
  // A PDF holding a paused job stays openable across restarts (with its own outputs savable
  // beside it) until it is forgotten or 30 days pass; see FileAccess::keepPaused. `sourceRoot`
  // is "" or the scanned folder whose tree its outputs mirror.
  void keepPausedPDF(const std::string& account, const std::string& path, const std::string& pdfId,
                     const Json& details, const std::string& sourceRoot);
  // Forgets the account's entry for the path if it still holds job `pdfId`.
  void forgetPausedPDF(const std::string& account, const std::string& path, const std::string& pdfId);
  // The account's PDFs kept for paused jobs, most recently kept first: {"acrossSessions": bool,
  // "files": [{"path", "pdfId", "keptAt", "details", "savedAs"?, "sourceRoot"?}]}. The page's own
  // records may lag behind a kill; this list is on disk before any page of a job is paid for.
  // "savedAs" names the output that finished a job whose entry is left only for the job to be
  // deleted on the service. The first call settles saves a stopped program left unfinished (of
  // every account): an output found on the disk finishes its job, otherwise the job stays paused.
  Json listPausedPDFs(const std::string& account);
  // Saves an output beside its source. `source` names the file it was made from (empty for
  // none): the output takes that file's permission bits (outputModesOf).
  std::string saveFileUnique(const std::string& path, std::string_view data, const std::string& source = {});
  // The permission bits for the outputs of `source` and the folders made for them: the default
  // ones for an empty source, else those of the file the user handed over (an image or a PDF
  // granted in this session, or a PDF kept for its paused job; owner-only for such a PDF gone or
  // replaced since). Throws NativeError for a source not handed over, and for an image that is
  // no longer the file that was chosen.
  files::OutputModes outputModesOf(const std::string& source) const;
  // Saves the output that finishes the account's job `pdfId` of the PDF at `pdfPath`, at `target`:
  // {"path"} as saveFileUnique, or {"folder", "relativePath"} below an output folder as
  // SaveFileUniqueIn. When the host keeps the PDF for that account and job, the store says the
  // output is on its way before it gets its name and where it went after, so a program killed in
  // between neither saves the job's output twice nor loses the job.
  std::string savePdfOutput(const std::string& account, const std::string& pdfPath, const std::string& pdfId,
                            const Json& target, std::string_view data);
  void revealInFinder(const std::string& path);
  void openBrowser(const std::string& url);
  std::string getInstallationID();

 private:
  files::FileAccess access_;
  files::OutputFolders outputFolders_{access_.store()};  // the picked folders are entries of the one store
  std::mutex settling_;  // one caller settles the interrupted saves; others wait for it
};

// Registers the methods, and guards the PDF service's OpenPDF with the same grants.
void registerAppService(MethodRegistry& registry, AppService& service);

}  // namespace quillan
