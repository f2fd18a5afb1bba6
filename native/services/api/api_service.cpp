#include "services/api/api_service.h"

namespace quillan {

namespace {

Json toJson(const relay::Response& r) {
  // The body is handed over as text; bytes that are not UTF-8 are replaced when written out.
  return Json{{"status", r.status}, {"body", r.body}};
}

std::string fileField(const Json& file, const char* key, std::size_t index) {
  auto it = file.find(key);
  if (it == file.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw NativeError("argument 4: file " + std::to_string(index) + ": " + key + " must be text");
  }
  return it->get<std::string>();
}

std::vector<relay::FilePart> argFiles(const Json& args, std::size_t i) {
  const Json& v = args.at(i);
  std::vector<relay::FilePart> files;
  if (v.is_null()) return files;
  if (!v.is_array()) throw NativeError("argument " + std::to_string(i + 1) + ": expected a list of files");
  std::size_t n = 0;
  for (const Json& f : v) {
    if (!f.is_object()) throw NativeError("argument " + std::to_string(i + 1) + ": expected a list of files");
    files.push_back({fileField(f, "fieldName", n), fileField(f, "fileName", n), fileField(f, "dataBase64", n)});
    ++n;
  }
  return files;
}

}  // namespace

void registerAPIService(MethodRegistry& registry, APIService& service) {
  registry.add("main.APIService.DoJSON", 5, [&service](const Json& args) -> Json {
    return toJson(service.relay().doJSON(argString(args, 0), argString(args, 1), argStringMap(args, 2),
                                         argString(args, 3), argInt(args, 4)));
  });
  registry.add("main.APIService.DoMultipart", 5, [&service](const Json& args) -> Json {
    return toJson(service.relay().doMultipart(argString(args, 0), argStringMap(args, 1), argStringMap(args, 2),
                                              argFiles(args, 3), argInt(args, 4)));
  });
}

}  // namespace quillan
