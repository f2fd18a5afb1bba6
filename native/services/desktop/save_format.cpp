#include "services/desktop/save_format.h"

#include "common/text.h"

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
  const std::size_t dot = path.find_last_of("./\\");
  if (dot != std::string::npos && path[dot] == '.') {
    const std::string ext = asciiLower(path.substr(dot + 1));
    for (const SaveFormat& f : saveFormats()) {
      if (f.format == ext) return f.format;
    }
  }
  return filterFormat;
}

}  // namespace quillan::desktop
