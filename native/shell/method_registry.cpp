/*
 * Builds and runs the table of native methods the page may call. add hashes the qualified name
 * with fnv1a32 and passes it to addWithId, which stores the NativeMethod under that id; replace
 * and addHook also find their entry by hashing a name. invoke looks the id up, parses the JSON
 * text into an argument array of the declared length, runs each hook's before, then the handler,
 * then each hook's after with the result. The arg helpers each read one entry of that array by
 * type and throw NativeError naming the argument's one-based position.
 */
#include "shell/method_registry.h"

#include <string>

namespace quillan {

void MethodRegistry::add(std::string qualifiedName, std::size_t argCount, std::function<Json(const Json&)> handler,
                         CallThread thread) {
  std::uint32_t id = fnv1a32(qualifiedName);
  addWithId(id, std::move(qualifiedName), argCount, std::move(handler), thread);
}

void MethodRegistry::addWithId(std::uint32_t id, std::string name, std::size_t argCount,
                               std::function<Json(const Json&)> handler, CallThread thread) {
  // Checking first keeps the existing entry: a name added twice, or two names that hash alike,
  // fail here instead of one silently overwriting the other.
  if (methods_.count(id)) throw std::logic_error("duplicate native method id for " + name);
  methods_[id] = NativeMethod{std::move(name), id, argCount, thread, std::move(handler)};
}

void MethodRegistry::replace(std::string_view qualifiedName, std::function<Json(const Json&)> handler) {
  auto it = methods_.find(fnv1a32(qualifiedName));
  // Only the handler is swapped; the name, argument count and thread stay as first registered.
  if (it == methods_.end()) throw std::logic_error("no native method " + std::string(qualifiedName));
  it->second.handler = std::move(handler);
}

void MethodRegistry::addHook(std::string_view qualifiedName, std::function<void(const Json&)> before,
                             std::function<void(const Json&, const Json&)> after) {
  // Hooks live in a multimap, so several can guard one id, and they may be added before the method
  // itself exists; nothing checks them against methods_.
  hooks_.emplace(fnv1a32(qualifiedName), Hook{std::move(before), std::move(after)});
}

const NativeMethod* MethodRegistry::find(std::uint32_t id) const {
  auto it = methods_.find(id);
  return it == methods_.end() ? nullptr : &it->second;
}

namespace {
Json parseArgs(const NativeMethod& m, std::string_view argsJson) {
  Json args;
  if (argsJson.empty()) {
    // Empty text means no arguments, which passes the count check only when argCount is 0.
    args = Json::array();
  } else {
    // With exceptions off, malformed text yields a discarded value instead of a parse_error, so
    // the message can name the method.
    args = Json::parse(argsJson.begin(), argsJson.end(), nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) throw NativeError("invalid arguments for " + m.qualifiedName + ": malformed JSON");
    if (args.is_null()) args = Json::array();
    if (!args.is_array()) throw NativeError("invalid arguments for " + m.qualifiedName + ": expected a JSON array");
  }
  // For example, argCount 2 with "[1]" throws "… expects 2 arguments, got 1".
  if (args.size() != m.argCount) {
    throw NativeError(m.qualifiedName + " expects " + std::to_string(m.argCount) + " argument" +
                      (m.argCount == 1 ? "" : "s") + ", got " + std::to_string(args.size()));
  }
  return args;
}
}  // namespace

Json MethodRegistry::invoke(std::uint32_t id, std::string_view argsJson) const {
  const NativeMethod* m = find(id);
  if (!m) throw NativeError("unknown method id " + std::to_string(id));
  Json args = parseArgs(*m, argsJson);
  auto [first, last] = hooks_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    // A before hook that throws ends the call here: the handler and every after hook are skipped.
    if (it->second.before) it->second.before(args);
  }
  Json result = m->handler(args);
  for (auto it = first; it != last; ++it) {
    // A handler that throws also skips these, so after only ever sees a real result.
    if (it->second.after) it->second.after(args, result);
  }
  return result;
}

namespace {
[[noreturn]] void wrongType(std::size_t i, const char* want, const Json& got) {
  throw NativeError("argument " + std::to_string(i + 1) + ": expected " + want + ", got " + got.type_name());
}
}  // namespace

std::string argString(const Json& args, std::size_t i) {
  const Json& v = args.at(i);
  // Null reads as empty text, so the page may pass null for "no text".
  if (v.is_null()) return {};
  if (!v.is_string()) wrongType(i, "text", v);
  return v.get<std::string>();
}

bool argBool(const Json& args, std::size_t i) {
  const Json& v = args.at(i);
  if (!v.is_boolean()) wrongType(i, "boolean", v);
  return v.get<bool>();
}

std::int64_t argInt(const Json& args, std::size_t i) {
  const Json& v = args.at(i);
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  // Whole floats are accepted: 3.0 returns 3, while 3.5 fails the round-trip comparison and falls
  // through to the type error.
  if (v.is_number_float()) {
    double d = v.get<double>();
    auto n = static_cast<std::int64_t>(d);
    if (static_cast<double>(n) == d) return n;
  }
  wrongType(i, "integer", v);
}

std::map<std::string, std::string> argStringMap(const Json& args, std::size_t i) {
  const Json& v = args.at(i);
  std::map<std::string, std::string> out;
  // Null gives an empty map.
  if (v.is_null()) return out;
  if (!v.is_object()) wrongType(i, "object of texts", v);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The error names the argument's position, not the offending key.
    if (!it.value().is_string()) wrongType(i, "object of texts", it.value());
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace quillan
