// Results saved into a folder the user picked for them, keeping the layout of a scanned source
// tree, and the scans that descend into sub-folders.
//
// An output folder is granted for writing outputs only: nothing in it is read, listed or opened
// through it. Saving below it takes a relative path that must stay inside and name an output:
// every level is checked before the disk is touched (no empty, ".", ".." or hidden levels, no
// absolute or drive components, no name the system would read as a device or trim, and a file
// name ending in an output kind), then the tree is walked from the held output folder one held
// level at a time without following links, and the file is created and published relative to
// the last level. A level swapped for a link at any moment cannot send a result elsewhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "services/app/file_access.h"
#include "services/app/local_files.h"
#include "shell/method_registry.h"

namespace quillan {

class AppService;

namespace files {

// How deep a folder scan with sub-folders descends (the picked folder is level 0) and how many
// files it lists at most.
inline constexpr int kMaxScanDepth = 32;
inline constexpr std::size_t kMaxScanFiles = 10000;
// The most components a relative output path may have (the deepest scanned file and its name,
// with room to spare).
inline constexpr std::size_t kMaxRelativeComponents = 64;

struct TreeScan {
  std::vector<std::string> paths;
  // Empty when the whole tree was listed; "depth" when folders deeper than the limit were left
  // out, "files" when the file limit was reached first.
  std::string truncated;
};

// The folder's files as scanFolder lists them, then, with `includeSubfolders`, each sub-folder's
// in name order, depth first. Links, junctions and other reparse points are neither listed nor
// entered; a sub-folder that cannot be listed is left out. Throws NativeError when `folder`
// itself cannot be listed.
TreeScan scanFolderTree(const std::string& folder, FolderScan kind, bool includeSubfolders,
                        int maxDepth = kMaxScanDepth, std::size_t maxFiles = kMaxScanFiles);

// The components of a relative output path ("a/b/scan.docx" or "a\\b\\scan.docx"). Throws
// NativeError for an empty or absolute path, a drive or stream (":"), an empty, "." or ".."
// component, a NUL, or more than kMaxRelativeComponents components.
std::vector<std::string> relativeComponents(std::string_view relative);

// Refuses (NativeError naming `relative`) a level of a relative output path that is not a plain
// name every system keeps as written: hidden (starting with "."), ending in "." or " ", or a
// reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and the superscript
// COM¹-³ and LPT¹-³), with or without an extension, in any case. The last level, the file
// itself, must also end in an output kind (.txt, .md, .docx, .csv, .xlsx).
void checkOutputLevel(std::string_view name, bool last, std::string_view relative);

class OutputFoldersTestAccess;

// Saves below the output folders picked in this session. Each picked folder is an entry of the
// grant store (an output-folder entry of the session's own, with the folder's identity), and a
// save is let through by the store's check; the store is the host's one (AppService's), or one
// of the object's own when none is given.
class OutputFolders {
 public:
  explicit OutputFolders(PathStyle style = kNativePathStyle);
  explicit OutputFolders(GrantStore& store, PathStyle style = kNativePathStyle);

  // Grants a folder the user picked; throws NativeError when it is not a plain absolute path or
  // not a folder (a link to one is refused).
  void grant(const std::string& folder);

  // Saves `data` at `relative` below the granted `folder`, creating missing sub-folders with
  // `modes.folder` and the file with `modes.file` (the umask applies), never following a link on
  // the way, under a name that replaces nothing (saveFileUnique). Returns the path written.
  // Throws NativeError when the folder was not granted, is no longer the folder that was picked,
  // or the path is refused (then before any folder is made). `tempWritten` as for saveFileUnique.
  std::string save(const std::string& folder, std::string_view relative, std::string_view data,
                   const OutputModes& modes = {}, const TempWritten& tempWritten = {}) const;

 private:
  // Tests reach the moments between the steps of a save through this.
  friend class OutputFoldersTestAccess;

  // What a save has checked before it touches anything below the folder: the granted folder,
  // held open and compared with the one picked, and the levels of the relative path, each one
  // accepted by checkOutputLevel.
  struct Checked {
    platform::FolderHandle folder;
    std::vector<std::string> levels;
  };
  Checked check(const std::string& folder, std::string_view relative) const;
  // Opens the folders of the checked path one below the other, each relative to the one above
  // and never through a link, creating the missing ones with `folderMode`. The last one, held.
  platform::FolderHandle descend(Checked& checked, unsigned folderMode) const;


  PathStyle style_;
  std::unique_ptr<GrantStore> own_;  // when no store is given
  GrantStore& store_;
};

}  // namespace files

// Registers AppService.SelectOutputFolder, SaveFileUniqueIn and the folder pickers that may
// include sub-folders (SelectPDFFolderWith, SelectImageFolderWith).
void registerOutputFolder(MethodRegistry& registry, AppService& service);

}  // namespace quillan
