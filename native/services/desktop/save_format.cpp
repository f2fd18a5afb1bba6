/*
 * Names the three formats "Save as…" offers and checks chosen paths against them: the format a
 * path means, whether its name may be written, a message listing the formats, and whether "Open"
 * may hand a path on as output.
 */
#include "services/desktop/save_format.h"

#include "common/text.h"
#include "services/app/file_access.h"
#include "services/app/local_files.h"

namespace quillan::desktop {

const std::vector<SaveFormat>& saveFormats() {
  static const std::vector<SaveFormat> formats{
      {"txt", "Text (*.txt)"},
      {"md", "Markdown (*.md)"},
      {"docx", "Word (*.docx)"},
  };
  return formats;
}

std::string saveFormatOf(const std::string& path, const std::string& filterFormat) {
  // Searching dots and separators together reads an extension only after the last separator:
  // "C:\a.b\notes" yields none, "notes.MD" yields "md".
  const std::size_t dot = path.find_last_of("./\\");
  if (dot != std::string::npos && path[dot] == '.') {
    const std::string ext = asciiLower(path.substr(dot + 1));
    for (const SaveFormat& f : saveFormats()) {
      if (f.format == ext) return f.format;
    }
  }
  return filterFormat;
}

namespace {

std::string_view nameOf(const std::string& path) {
  const std::size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string_view(path) : std::string_view(path).substr(sep + 1);
}

// A name with something before its extension, neither hidden nor ending in a dot or space.
bool isPlainFileName(std::string_view name) {
  const std::string_view ext = files::pathExtension(name);
  // For "notes.txt" the name is longer than ".txt" and passes; "notes." and "notes " fail on their
  // last character.
  return !name.empty() && name.front() != '.' && name.size() > ext.size() && name.back() != ' ' && name.back() != '.';
}

}  // namespace

bool isOfferedSaveName(const std::string& path) {
  const std::string_view name = nameOf(path);
  if (!isPlainFileName(name)) return false;
  const std::string ext = asciiLower(files::pathExtension(name));
  for (const SaveFormat& f : saveFormats()) {
    if (ext == "." + f.format) return true;
  }
  return false;
}

std::string offeredSaveKinds() {
  std::string out;
  const auto& formats = saveFormats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // Commas between items and " or " before the last: three formats give ".txt, .md or .docx";
    // one gives just its extension.
    if (i > 0) out += i + 1 == formats.size() ? " or " : ", ";
    out += "." + formats[i].format;
  }
  return out;
}

bool isOutputKind(const std::string& path) {
  const std::string_view name = nameOf(path);
  return isPlainFileName(name) && files::outputExtensions().count(asciiLower(files::pathExtension(name))) > 0;
}

}  // namespace quillan::desktop
