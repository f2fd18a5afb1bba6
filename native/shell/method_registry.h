// The table of native methods the page may call, keyed by the 32-bit FNV-1a id of
// "main.<Service>.<Method>". Services add their methods here at start-up; the bridge
// looks calls up by id, checks the argument count and runs the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillan {

using Json = nlohmann::json;

constexpr std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// An error whose text reaches the page unchanged as the failed call's message.
class NativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CallThread {
  Pool,  // any worker thread; calls overlap
  Gui,   // the GUI thread (native dialogs)
};

struct NativeMethod {
  std::string qualifiedName;  // e.g. "main.AppService.SaveFileUnique"
  std::uint32_t id = 0;
  std::size_t argCount = 0;
  CallThread thread = CallThread::Pool;
  // Receives the argument array (already checked to have argCount entries). Returns the
  // JSON result (null for "nothing"). Throws NativeError (or any std::exception) to fail.
  std::function<Json(const Json& args)> handler;
};

class MethodRegistry {
 public:
  // Registers a method under fnv1a32(qualifiedName); a duplicate id is a programming error.
  void add(std::string qualifiedName, std::size_t argCount, std::function<Json(const Json&)> handler,
           CallThread thread = CallThread::Pool);
  // Registers a method under an explicit id (the log service's entry points have ids of their own).
  void addWithId(std::uint32_t id, std::string name, std::size_t argCount,
                 std::function<Json(const Json&)> handler, CallThread thread = CallThread::Pool);
  // Replaces the handler of a registered method (used when a service fills in a placeholder).
  void replace(std::string_view qualifiedName, std::function<Json(const Json&)> handler);

  // Runs `before` ahead of every call of the named method (it throws to refuse the call) and
  // `after` once the call succeeded. Lets one service guard another's method, whichever of the
  // two registers first.
  void addHook(std::string_view qualifiedName, std::function<void(const Json& args)> before,
               std::function<void(const Json& args, const Json& result)> after = nullptr);

  const NativeMethod* find(std::uint32_t id) const;
  const std::map<std::uint32_t, NativeMethod>& all() const { return methods_; }

  // Parses argsJson, checks it against the method and runs the handler on the calling thread.
  // Throws NativeError with a clear message for an unknown id, malformed JSON or a wrong count.
  Json invoke(std::uint32_t id, std::string_view argsJson) const;

 private:
  struct Hook {
    std::function<void(const Json&)> before;
    std::function<void(const Json&, const Json&)> after;
  };
  std::map<std::uint32_t, NativeMethod> methods_;
  std::multimap<std::uint32_t, Hook> hooks_;
};

// Typed argument access with a clear error for the wrong JSON type.
std::string argString(const Json& args, std::size_t i);
bool argBool(const Json& args, std::size_t i);
std::int64_t argInt(const Json& args, std::size_t i);
std::map<std::string, std::string> argStringMap(const Json& args, std::size_t i);

// Sends named events to the page ("oauth-callback", "window:close-requested"). Safe to call
// from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emitEvent(const std::string& name, const Json& data) = 0;
};

}  // namespace quillan
