// The formats "Save as…" offers for recognised text, and which one a chosen name means.
#pragma once

#include <string>
#include <vector>

namespace quillan::desktop {

struct SaveFormat {
  std::string format;  // "txt", "md", "docx": the output format value and the file extension
  std::string filter;  // the save dialog's filter ("Text (*.txt)"); the labels are the same in every language
};

// Text, Markdown, Word, in the order the screen offers them.
const std::vector<SaveFormat>& saveFormats();

// The format of a chosen path: its own extension when that is one of the formats (a name typed
// as "notes.md" under the Text filter is Markdown), else the format of the chosen filter.
std::string saveFormatOf(const std::string& path, const std::string& filterFormat);

// Whether a chosen path ends in one of the formats' extensions (in any case) after a plain name:
// what "Save as…" may write.
bool isOfferedSaveName(const std::string& path);
// ".txt, .md or .docx", for messages.
std::string offeredSaveKinds();

// Whether a path names one of the kinds of output the program writes (.txt, .md, .docx, .csv,
// .xlsx, in any case) under a name that is not hidden: what "Open" hands to the system.
bool isOutputKind(const std::string& path);

}  // namespace quillan::desktop
