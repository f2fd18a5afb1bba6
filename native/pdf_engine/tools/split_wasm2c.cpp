// Splits the single C file that wasm2c writes for a large module into several translation units
// that compile in parallel and with far less memory per compiler:
//
//   <name>_shared.h     the generated preamble (helpers, macros) and a declaration of every function
//   <name>_module.c     type registration, data and element segments, exports, instantiate/free
//   <name>_part_NN.c    the function bodies, cut at function boundaries into parts of similar size
//
// Functions that wasm2c marks static become extern (hidden) so the parts can call each other.
// Files are only rewritten when their content changes, so an unchanged module is not recompiled.
//
// One rewrite makes the translated code faster without changing what it does: each function reads
// the linear memory's base address once, into a local, instead of before every access (a byte
// store could otherwise change it, as far as the C compiler knows). This relies on the runtime
// never moving a memory, which ours guarantees (a fixed reservation).
//
// usage: split_wasm2c <generated.c> <out-dir> <name> <part-count>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "split_wasm2c: " << message << "\n";
  std::exit(1);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(std::move(line));
  return lines;
}

void writeIfChanged(const fs::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == content) return;
    }
  }
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out << content;
    if (!out) fail("short write to " + tmp.string());
  }
  fs::rename(tmp, path);
}

// Index of the first line at or after `from` for which pred holds.
template <class Pred>
std::size_t findLine(const std::vector<std::string>& lines, std::size_t from, Pred pred, const char* what) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (pred(lines[i])) return i;
  }
  fail(std::string("landmark not found: ") + what);
}

// Drops a leading "static " so the declaration or definition gets external linkage.
std::string_view unstatic(std::string_view line) {
  constexpr std::string_view kStatic = "static ";
  return startsWith(line, kStatic) ? line.substr(kStatic.size()) : line;
}

// Memory accessors that take the base address instead of the memory object.
const char* const kBaseAccessors = R"(
#define DEFINE_LOAD_BASE(name, t1, t2, t3)                         \
  static inline t3 name##_b(const u8* base, u64 addr) {            \
    t1 result;                                                     \
    wasm_rt_memcpy(&result, base + addr, sizeof(t1));              \
    wasm_asm("" ::"r"(result));                                    \
    return (t3)(t2)result;                                         \
  }
#define DEFINE_STORE_BASE(name, t1, t2)                            \
  static inline void name##_b(u8* base, u64 addr, t2 value) {      \
    t1 wrapped = (t1)value;                                        \
    wasm_rt_memcpy(base + addr, &wrapped, sizeof(t1));             \
  }
DEFINE_LOAD_BASE(i32_load, u32, u32, u32)
DEFINE_LOAD_BASE(i64_load, u64, u64, u64)
DEFINE_LOAD_BASE(f32_load, f32, f32, f32)
DEFINE_LOAD_BASE(f64_load, f64, f64, f64)
DEFINE_LOAD_BASE(i32_load8_s, s8, s32, u32)
DEFINE_LOAD_BASE(i64_load8_s, s8, s64, u64)
DEFINE_LOAD_BASE(i32_load8_u, u8, u32, u32)
DEFINE_LOAD_BASE(i64_load8_u, u8, u64, u64)
DEFINE_LOAD_BASE(i32_load16_s, s16, s32, u32)
DEFINE_LOAD_BASE(i64_load16_s, s16, s64, u64)
DEFINE_LOAD_BASE(i32_load16_u, u16, u32, u32)
DEFINE_LOAD_BASE(i64_load16_u, u16, u64, u64)
DEFINE_LOAD_BASE(i64_load32_s, s32, s64, u64)
DEFINE_LOAD_BASE(i64_load32_u, u32, u64, u64)
DEFINE_STORE_BASE(i32_store, u32, u32)
DEFINE_STORE_BASE(i64_store, u64, u64)
DEFINE_STORE_BASE(f32_store, f32, f32)
DEFINE_STORE_BASE(f64_store, f64, f64)
DEFINE_STORE_BASE(i32_store8, u8, u32)
DEFINE_STORE_BASE(i32_store16, u16, u32)
DEFINE_STORE_BASE(i64_store8, u8, u64)
DEFINE_STORE_BASE(i64_store16, u16, u64)
DEFINE_STORE_BASE(i64_store32, u32, u64)
)";

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The accessor names DEFINE_LOAD/DEFINE_STORE produce, e.g. i32_load8_u or f64_store.
bool isAccessor(std::string_view name) {
  if (name.size() < 8) return false;
  const std::string_view type = name.substr(0, 3);
  if (type != "i32" && type != "i64" && type != "f32" && type != "f64") return false;
  std::string_view rest = name.substr(3);
  if (startsWith(rest, "_load")) {
    rest.remove_prefix(5);
  } else if (startsWith(rest, "_store")) {
    rest.remove_prefix(6);
  } else {
    return false;
  }
  for (std::string_view suffix : {"", "8", "16", "32", "8_s", "8_u", "16_s", "16_u", "32_s", "32_u"}) {
    if (rest == suffix) return true;
  }
  return false;
}

// Rewrites "i32_load(&instance->w2c_memory, " into "i32_load_b(w2c_mb, ".
std::string useMemoryBase(std::string_view line, std::size_t& rewrites) {
  constexpr std::string_view kArg = "(&instance->w2c_memory, ";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = line.find(kArg, from);
    if (at == std::string_view::npos) break;
    std::size_t start = at;
    while (start > 0 && isIdentChar(line[start - 1])) --start;
    out.append(line.substr(from, at - from));
    if (isAccessor(line.substr(start, at - start))) {
      out += "_b(w2c_mb, ";
      ++rewrites;
    } else {
      out.append(kArg);
    }
    from = at + kArg.size();
  }
  out.append(line.substr(from));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: split_wasm2c <generated.c> <out-dir> <name> <part-count>");
  const fs::path input = argv[1];
  const fs::path outDir = argv[2];
  const std::string name = argv[3];
  const int partCount = std::atoi(argv[4]);
  if (partCount < 1 || partCount > 256) fail("part count must be between 1 and 256");

  const std::vector<std::string> lines = readLines(input);

  // Landmarks of wasm2c 1.0.x output, in file order.
  const std::size_t iModuleFlag = findLine(lines, 0, [](const std::string& l) {
    return l == "static bool s_module_initialized = false;";
  }, "s_module_initialized");
  const std::size_t iFuncTypes = findLine(lines, iModuleFlag, [](const std::string& l) {
    return startsWith(l, "static u32 func_types[");
  }, "func_types");
  const std::size_t iInitTypes = findLine(lines, iFuncTypes, [](const std::string& l) {
    return l == "static void init_func_types(void) {";
  }, "init_func_types");
  const std::size_t iInitTypesEnd = findLine(lines, iInitTypes, [](const std::string& l) { return l == "}"; },
                                             "end of init_func_types");
  const std::size_t iGlobals = findLine(lines, iInitTypesEnd, [](const std::string& l) {
    return startsWith(l, "static void init_globals(");
  }, "init_globals");
  const std::size_t iElemInstances = findLine(lines, iGlobals, [](const std::string& l) {
    return startsWith(l, "static void init_elem_instances(");
  }, "init_elem_instances");
  const std::size_t iElemInstancesEnd = findLine(lines, iElemInstances, [](const std::string& l) { return l == "}"; },
                                                 "end of init_elem_instances");
  const std::size_t iFunctions = findLine(lines, iElemInstancesEnd + 1, [](const std::string& l) {
    return startsWith(l, "static ");
  }, "first function");
  const std::size_t iExports = findLine(lines, iFunctions, [](const std::string& l) {
    return startsWith(l, "/* export: ");
  }, "exports");

  const std::string guard = name + "_SHARED_H_";
  const std::string banner = "/* Generated by split_wasm2c from " + input.filename().string() + ". Do not edit. */\n";

  // ---- shared header -----------------------------------------------------------------------
  std::string header;
  header += banner;
  header += "#ifndef " + guard + "\n#define " + guard + "\n";
  for (std::size_t i = 0; i < iModuleFlag; ++i) {
    header += lines[i];
    header += '\n';
  }
  header += kBaseAccessors;
  header += "#if defined(__GNUC__)\n#pragma GCC visibility push(hidden)\n#endif\n";
  {
    // "static u32 func_types[N];" becomes one shared, prefixed array.
    std::string decl(unstatic(lines[iFuncTypes]));
    header += "#define func_types " + name + "_func_types\n";
    header += "extern " + decl + "\n";
  }
  for (std::size_t i = iInitTypesEnd + 1; i < iGlobals; ++i) {
    if (lines[i].empty()) continue;
    header += unstatic(lines[i]);
    header += '\n';
  }
  header += "#if defined(__GNUC__)\n#pragma GCC visibility pop\n#endif\n";
  header += "#endif\n";

  const std::string include = "#include \"" + name + "_shared.h\"\n";

  // ---- module unit -------------------------------------------------------------------------
  std::string module;
  module += banner;
  module += include;
  module += lines[iModuleFlag] + "\n";
  module += std::string(unstatic(lines[iFuncTypes])) + "\n";
  for (std::size_t i = iInitTypes; i <= iInitTypesEnd; ++i) module += lines[i] + "\n";
  for (std::size_t i = iGlobals; i < iFunctions; ++i) module += lines[i] + "\n";
  for (std::size_t i = iExports; i < lines.size(); ++i) module += lines[i] + "\n";

  // ---- function parts ----------------------------------------------------------------------
  // Each function: its definition line(s) up to the one ending in ") {", then the body to "}".
  struct Function {
    std::size_t first;      // definition line
    std::size_t bodyStart;  // first line after the definition
    std::size_t end;        // the closing "}" line
  };
  std::vector<Function> functions;
  for (std::size_t i = iFunctions; i < iExports; ++i) {
    if (!startsWith(lines[i], "static ")) continue;
    std::size_t open = i;
    while (open < iExports && !(lines[open].size() >= 3 && lines[open].compare(lines[open].size() - 3, 3, ") {") == 0)) ++open;
    std::size_t close = open + 1;
    while (close < iExports && lines[close] != "}") ++close;
    if (open >= iExports || close >= iExports) fail("unterminated function at line " + std::to_string(i + 1));
    functions.push_back({i, open + 1, close});
    i = close;
  }

  std::size_t rewrites = 0;
  std::vector<std::string> texts;
  texts.reserve(functions.size());
  for (const Function& f : functions) {
    std::string text(unstatic(lines[f.first]));
    text += '\n';
    for (std::size_t i = f.first + 1; i < f.bodyStart; ++i) text += lines[i] + "\n";
    text += "  u8* const w2c_mb = instance->w2c_memory.data;\n";
    for (std::size_t i = f.bodyStart; i <= f.end; ++i) text += useMemoryBase(lines[i], rewrites) + "\n";
    texts.push_back(std::move(text));
  }
  if (rewrites == 0) fail("no memory accesses found to rewrite");

  std::size_t totalBytes = 0;
  for (const std::string& t : texts) totalBytes += t.size();
  const std::size_t target = totalBytes / static_cast<std::size_t>(partCount) + 1;

  std::vector<std::string> parts(static_cast<std::size_t>(partCount));
  std::size_t part = 0;
  for (std::string& t : texts) {
    if (!parts[part].empty() && parts[part].size() >= target && part + 1 < parts.size()) ++part;
    std::string& out = parts[part];
    if (out.empty()) out = banner + include;
    out += t;
    out += '\n';
  }

  fs::create_directories(outDir);
  writeIfChanged(outDir / (name + "_shared.h"), header);
  writeIfChanged(outDir / (name + "_module.c"), module);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_part_%02zu.c", p);
    // A part can stay empty for a tiny module; it still has to exist for the build.
    writeIfChanged(outDir / (name + suffix), parts[p].empty() ? banner + include : parts[p]);
  }
  return 0;
}
