// How a request for a page file is answered from the embedded file tree. Kept free of Qt's
// scheme-job types so the decision can be tested on its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillan {

enum class EntryKind { Missing, File, Directory };

struct AssetAnswer {
  int status = 404;         // 200, 404 or 500
  std::string file;         // path inside the tree (no leading slash) when status is 200
};

// `kind(path)` tells what the tree holds at a clean relative path ("" is the root).
AssetAnswer resolveAsset(std::string_view requestPath, const std::function<EntryKind(const std::string&)>& kind);

// Removes "." and ".." segments and repeated slashes; never climbs above the root (which
// QDir::cleanPath does not promise: it keeps a leading "..").
std::string cleanPath(std::string_view path);

// The content type of a file by its extension, else by sniffing its first 512 bytes. (Qt's MIME
// database names types differently, e.g. "application/javascript" without a charset.)
std::string contentTypeFor(std::string_view fileName, std::string_view head);

}  // namespace quillan
