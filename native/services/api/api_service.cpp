/*
 * Exposes the relay to the shell: registering binds two method names, each taking five positional
 * arguments, to the relay's JSON and multipart calls. Each relay Response comes back as a JSON
 * object of status and body. For multipart calls, the file list in argument 4 is read into
 * FileParts here. A part takes its bytes from the shared byte store by handle, or keeps its Base64
 * text for the multipart builder to decode.
 */
#include "services/api/api_service.h"

#include "common/text.h"

namespace quillan {

namespace {

Json toJson(const relay::Response& r) {
  // The body is handed over as text; bytes that are not UTF-8 are replaced when written out.
  return Json{{"status", r.status}, {"body", r.body}};
}

// A missing key and a null value both read as empty text, so a part with no handle falls back to
// dataBase64. Any other non-text value fails the call and names the file's index, counted from 0.
std::string fileField(const Json& file, const char* key, std::size_t index) {
  auto it = file.find(key);
  if (it == file.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw NativeError("argument 4: file " + std::to_string(index) + ": " + key + " must be text");
  }
  return it->get<std::string>();
}

}  // namespace

std::vector<relay::FilePart> filePartsFromArgs(const Json& args, std::size_t i, const ByteStore& store) {
  const Json& v = args.at(i);
  std::vector<relay::FilePart> files;
  // A null argument means no files, not an error.
  if (v.is_null()) return files;
  if (!v.is_array()) throw NativeError("argument " + std::to_string(i + 1) + ": expected a list of files");
  std::size_t n = 0;
  for (const Json& f : v) {
    if (!f.is_object()) throw NativeError("argument " + std::to_string(i + 1) + ": expected a list of files");
    relay::FilePart part{fileField(f, "fieldName", n), fileField(f, "fileName", n), {}, nullptr};
    const std::string handle = fileField(f, "handle", n);
    if (handle.empty()) {
      part.dataBase64 = fileField(f, "dataBase64", n);
    } else {
      try {
        part.bytes = store.get(handle);
      } catch (const NativeError&) {
        throw NativeError("file " + quoteText(part.fieldName) +
                          ": unknown handle (its bytes were released or never held)");
      }
    }
    files.push_back(std::move(part));
    ++n;
  }
  return files;
}

void registerAPIService(MethodRegistry& registry, APIService& service) {
  registry.add("main.APIService.DoJSON", 5, [&service](const Json& args) -> Json {
    return toJson(service.relay().doJSON(argString(args, 0), argString(args, 1), argStringMap(args, 2),
                                         argString(args, 3), argInt(args, 4)));
  });
  registry.add("main.APIService.DoMultipart", 5, [&service](const Json& args) -> Json {
    return toJson(service.relay().doMultipart(argString(args, 0), argStringMap(args, 1), argStringMap(args, 2),
                                              filePartsFromArgs(args, 3, sharedByteStore()), argInt(args, 4)));
  });
}

}  // namespace quillan
