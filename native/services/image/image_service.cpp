#include "services/image/image_service.h"

namespace quillan {

Json ImageService::prepareImage(const std::string& path) {
  // One preparation at a time, in the order they were asked for: two images are never decoded
  // or encoded at once, and the file is read only when its turn comes.
  const image::SerialGate::Turn turn = gate_.enter();
  image::PreparedImage prepared = image::prepareImageBytes(path, readFile_(path));
  const std::size_t size = prepared.bytes.size();
  const std::string handle = store_.put(std::move(prepared.bytes));
  return Json{{"handle", handle}, {"size", size},           {"name", prepared.name},
              {"type", prepared.type}, {"width", prepared.width}, {"height", prepared.height}};
}

void registerImageService(MethodRegistry& registry, ImageService& service) {
  registry.add("main.ImageService.PrepareImage", 1,
               [&service](const Json& args) -> Json { return service.prepareImage(argString(args, 0)); });
  registry.add("main.ImageService.ReleaseHandle", 1, [&service](const Json& args) -> Json {
    // Releasing what is already gone is not an error: the page may release after a batch ended.
    if (!args.empty() && args[0].is_string()) service.releaseHandle(args[0].get<std::string>());
    return nullptr;
  });
  registry.add("main.ImageService.ReleaseAllHandles", 0, [&service](const Json&) -> Json {
    service.releaseAllHandles();
    return nullptr;
  });
}

}  // namespace quillan
