/*
 * Turns Windows paths into the engine's Unix-style paths and builds the engine's mounts.
 * windowsToEnginePath relies on windowsVolumeName to tell a drive-letter path from the rest. Each
 * drive mount sits at the same lowercase "/x" prefix that the conversion produces, so a converted
 * drive path lands inside a mount.
 */
#include "services/pdf/pdf_windows.h"


namespace quillan {

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char asciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::string windowsVolumeName(std::string_view path) {
  if (path.size() < 2) return {};
  if (path[1] == ':' && isAsciiLetter(path[0])) return std::string(path.substr(0, 2));
  // \\server\share: two separators, a server name, one separator, a share name.
  const std::size_t n = path.size();
  // A UNC name needs at least five characters ("\\a\b"). A third character that is a separator or
  // '.' gives "".
  if (n >= 5 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2]) && path[2] != '.') {
    for (std::size_t i = 3; i + 1 < n; ++i) {
      if (!isSlash(path[i])) continue;
      // Past the separator that ends the server name, a second separator or a '.' gives "".
      // Otherwise the share name runs to the next separator or the end, so "\\srv\share\x" yields
      // "\\srv\share".
      ++i;
      if (isSlash(path[i]) || path[i] == '.') break;
      while (i < n && !isSlash(path[i])) ++i;
      return std::string(path.substr(0, i));
    }
  }
  return {};
}

std::string windowsToEnginePath(std::string_view path) {
  const std::string volume = windowsVolumeName(path);
  // Only a drive-letter volume is remapped: "D:/x\y.pdf" becomes "/d" plus "/x/y.pdf".
  if (volume.size() == 2 && volume[1] == ':') {
    std::string out = "/";
    out += asciiLowerChar(volume[0]);
    out += slashes(path.substr(2));
    return out;
  }
  return slashes(path);
}

std::vector<pdf::Mount> windowsDriveMounts(const std::function<bool(const std::string& root)>& isDirectory) {
  std::vector<pdf::Mount> mounts;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root;
    root += letter;
    root += ":\\";
    if (!isDirectory(root)) continue;
    std::string enginePath = "/";
    enginePath += asciiLowerChar(letter);
    mounts.push_back(pdf::Mount{enginePath, root});
  }
  return mounts;
}

pdf::Mount windowsFontMount(std::string_view windowsFolder) {
  std::string folder(windowsFolder);
  while (folder.size() > 3 && isSlash(folder.back())) folder.pop_back();
  return pdf::Mount{"/usr/share/fonts", folder + "\\Fonts"};
}

}  // namespace quillan
