// Whether the program can write next to the user's files, asked before anything is sent for
// them: a batch of images into a folder that cannot be written would otherwise be paid for and
// never saved.
#pragma once

#include <cstddef>
#include <string>

#include "shell/method_registry.h"

namespace quillan {

class AppService;

namespace files {

// Creates a one-byte temporary file exclusively in `folder` and removes it again. Throws
// NativeError("cannot write in <folder>: <the system's reason>") when the file cannot be created
// or written (no permission, a read-only or full disk, a folder or network share that is gone).
// A one-byte file takes a block, so a disk without a free block fails here; a disk with a little
// room left passes, and later saves may still find it full.
void probeFolderWritable(const std::string& folder);

// How many PDFs lie directly in `folder` (0 when it cannot be listed): the image folder picker
// says how many it left out.
std::size_t countPdfsInFolder(const std::string& folder) noexcept;

}  // namespace files

// Registers AppService.ProbeFolderWritable(folder): only the folders of files the user handed over
// in this session (the folders outputs may be saved in) are probed.
void registerFolderProbe(MethodRegistry& registry, AppService& service);

}  // namespace quillan
