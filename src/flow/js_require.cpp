/*
 * Loads CommonJS modules from disk for one script evaluation. A call to a require function turns
 * the name into a canonical file path, looks that path up in a registry object, and on a miss
 * reads the file, registers a module object and then runs or parses the source. Each module run
 * gets a require function of its own that carries the module's directory but points at the same
 * registry, so nested calls share loaded modules. The registry also carries the root path, which
 * DefineRequire must store before any file lookup.
 */
#include "flow/js_require.h"

#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/GCVector.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "flow/js_console.h"
#include "flow/js_convert.h"
#include "json/codec.h"
#include "json/path.h"

namespace vandrel::flow {
namespace {

namespace fs = std::filesystem;

// Reserved slots of every require function.
constexpr size_t kSlotDir = 0;       // directory that relative names start from
// Every require function of one evaluation holds the same object here, which is what makes the
// module cache common to them.
constexpr size_t kSlotRegistry = 1;  // per-evaluation object: loaded modules and the root

// Registry members besides the loaded modules (keyed by absolute file name, which always
// begins with "/").
constexpr const char* kRootKey = ":root";
// Holds the util object after its first use, so repeated calls return the same object.
constexpr const char* kUtilKey = ":util";

// Compares whole path components, not text prefixes: with root /m, /m/a/b.js gives a/b.js and
// passes, while /mx/b.js gives ../mx/b.js and fails. An empty result means no relative path
// exists, as between an absolute and a relative path. The test is purely lexical, so both paths
// must already be canonical.
bool Inside(const fs::path& file, const fs::path& root) {
  const fs::path rel = file.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The canonical form of `p` when it names a regular file inside `root`.
std::optional<fs::path> RegularFileInside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  // Links are resolved before the root check, so a link inside the root that leads outside is
  // judged by its target. A path that doesn't exist fails here through ec.
  const fs::path real = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(real, ec) || !Inside(real, root)) return std::nullopt;
  return real;
}

// An empty file yields an empty string; nullopt means that the file could not be opened.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tries candidates in order and returns the first regular file inside the root. `hops` limits how
// many package.json "main" entries may be followed, which ends the recursion even if a package
// names itself.
std::optional<fs::path> ResolveFileOrDir(const fs::path& p, const fs::path& root, int hops) {
  for (const char* ext : {"", ".js", ".json"}) {
    fs::path f = p;
    // Appends to the whole name instead of replacing an extension, so a.b is tried as a.b, a.b.js
    // and a.b.json.
    f += ext;
    if (auto r = RegularFileInside(f, root)) return r;
  }
  if (hops > 0) {
    if (auto pkg = RegularFileInside(p / "package.json", root)) {
      if (std::optional<std::string> text = ReadFile(*pkg)) {
        const json::PathResult main = json::GetPath(*text, "main");
        if (main.kind == json::PathKind::kString && !main.str.empty()) {
          // An absolute "main" replaces p under the path operator, but the result still has to
          // pass the root check. If it leads nowhere, the index files below are tried.
          if (auto r = ResolveFileOrDir(p / main.str, root, hops - 1)) return r;
        }
      }
    }
  }
  for (const char* index : {"index.js", "index.json"}) {
    if (auto r = RegularFileInside(p / index, root)) return r;
  }
  return std::nullopt;
}

std::optional<fs::path> Resolve(const std::string& name, const fs::path& dir,
                                const fs::path& root) {
  if (root.empty() || name.empty()) return std::nullopt;
  fs::path candidate;
  if (name == "." || name == ".." || name.starts_with("./") || name.starts_with("../")) {
    candidate = dir / name;
  } else if (name.starts_with("/")) {
    candidate = name;
  } else {
    // Only the root's node_modules is searched, whatever the requiring directory: with root /m,
    // a/b becomes /m/node_modules/a/b.
    candidate = root / "node_modules" / name;
  }
  // One hop lets a "main" name a directory, whose index files are then tried but whose own
  // package.json is not.
  return ResolveFileOrDir(candidate.lexically_normal(), root, 1);
}

// Declared ahead because the functions call in a circle: Require runs RunModule, which calls
// MakeRequire, which needs Require's address.
bool Require(JSContext* cx, unsigned argc, JS::Value* vp);

JSObject* MakeRequire(JSContext* cx, JS::HandleObject registry, const std::string& dir) {
  JSFunction* fun = js::NewFunctionWithReserved(cx, Require, 1, 0, "require");
  if (!fun) return nullptr;
  JS::RootedObject obj(cx, JS_GetFunctionObject(fun));
  JS::RootedString dir_str(cx, Utf8ToJsString(cx, dir));
  if (!dir_str) return nullptr;
  js::SetFunctionNativeReserved(obj, kSlotDir, JS::StringValue(dir_str));
  js::SetFunctionNativeReserved(obj, kSlotRegistry, JS::ObjectValue(*registry));
  return obj;
}

bool ReportNotFound(JSContext* cx, const std::string& name) {
  JS_ReportErrorUTF8(cx, "Cannot find module '%s'", name.c_str());
  return false;
}

// Runs a .js module file and leaves its exports in `exports_out`.
bool RunModule(JSContext* cx, JS::HandleObject registry, const fs::path& file,
               const std::string& source, JS::HandleObject module,
               JS::MutableHandleValue exports_out) {
  static const char* const kParams[] = {"exports", "require", "module", "__filename", "__dirname"};
  const std::string filename = file.string();
  const std::string dirname = file.parent_path().string();
  JS::CompileOptions options(cx);
  options.setFileAndLine(filename.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  // Borrowed means the text is not copied, so `source` must outlive the compilation.
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedObjectVector env(cx);
  // The count 5 must match kParams, and argv below must keep the same order.
  JS::RootedFunction fun(cx, JS::CompileFunction(cx, env, options, "module", 5, kParams, text));
  if (!fun) return false;

  JS::RootedValue exports(cx);
  JS::RootedObject require(cx, MakeRequire(cx, registry, dirname));
  JS::RootedString fname(cx, Utf8ToJsString(cx, filename));
  JS::RootedString dname(cx, Utf8ToJsString(cx, dirname));
  if (!require || !fname || !dname || !JS_GetProperty(cx, module, "exports", &exports)) {
    return false;
  }
  JS::RootedValueArray<5> argv(cx);
  argv[0].set(exports);
  argv[1].setObject(*require);
  argv[2].setObject(*module);
  argv[3].setString(fname);
  argv[4].setString(dname);
  JS::RootedValue this_value(cx, exports), ignored(cx);
  JS::RootedValue fval(cx, JS::ObjectValue(*JS_GetFunctionObject(fun)));
  if (!JS::Call(cx, this_value, fval, argv, &ignored)) return false;
  // Read again after the call, because a module may have replaced module.exports with another
  // value.
  return JS_GetProperty(cx, module, "exports", exports_out);
}

bool Require(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject callee(cx, &args.callee());
  JS::RootedObject registry(cx, &js::GetFunctionNativeReserved(callee, kSlotRegistry).toObject());
  // A missing argument converts to the name "undefined"; a value whose conversion throws ends the
  // call with that exception.
  JS::RootedString name_str(cx, JS::ToString(cx, args.get(0)));
  if (!name_str) return false;
  const std::string name = JsStringToUtf8(cx, name_str);

  if (name == "console") {
    JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
    return JS_GetProperty(cx, global, "console", args.rval());
  }
  if (name == "util") {
    if (!JS_GetProperty(cx, registry, kUtilKey, args.rval())) return false;
    if (args.rval().isObject()) return true;
    JS::RootedObject util(cx, NewUtil(cx));
    if (!util) return false;
    args.rval().setObject(*util);
    return JS_DefineProperty(cx, registry, kUtilKey, util, 0);
  }

  JS::RootedValue root_value(cx);
  if (!JS_GetProperty(cx, registry, kRootKey, &root_value)) return false;
  const fs::path root = root_value.isString() ? JsStringToUtf8(cx, root_value.toString()) : "";
  const fs::path dir =
      JsStringToUtf8(cx, js::GetFunctionNativeReserved(callee, kSlotDir).toString());
  const std::optional<fs::path> file = Resolve(name, dir, root);
  if (!file) return ReportNotFound(cx, name);

  // A module that is loading or loaded answers with its exports as they stand, which is how
  // CommonJS resolves cycles.
  const std::string filename = file->string();
  // Keyed by the canonical file, so ./a and ./a.js share one module when both resolve to the same
  // file.
  JS::RootedString key(cx, Utf8ToJsString(cx, filename));
  JS::RootedId key_id(cx);
  if (!key || !JS_StringToId(cx, key, &key_id)) return false;
  JS::RootedValue cached(cx);
  if (!JS_GetPropertyById(cx, registry, key_id, &cached)) return false;
  // Tests the module wrapper, not its exports, so a JSON file holding just 5 or null is cached
  // too.
  if (cached.isObject()) {
    JS::RootedObject module(cx, &cached.toObject());
    return JS_GetProperty(cx, module, "exports", args.rval());
  }

  const std::optional<std::string> source = ReadFile(*file);
  if (!source) return ReportNotFound(cx, name);
  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  // The module is registered before its code runs, so a cycle finds the unfinished module instead
  // of loading it again. Its registry entry isn't permanent, which the delete on failure relies
  // on.
  if (!module || !exports || !JS_DefineProperty(cx, module, "exports", exports, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, module, "id", key, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, module, "filename", key, JSPROP_ENUMERATE) ||
      !JS_DefinePropertyById(cx, registry, key_id, module, 0)) {
    return false;
  }
  bool ok;
  if (file->extension() == ".json") {
    JS::RootedString text(cx, Utf8ToJsString(cx, *source));
    JS::RootedValue parsed(cx);
    ok = text && JS_ParseJSON(cx, text, &parsed) && JS_SetProperty(cx, module, "exports", parsed) &&
         JS_GetProperty(cx, module, "exports", args.rval());
  } else {
    ok = RunModule(cx, registry, *file, *source, module, args.rval());
  }
  if (!ok) {
    // A module that failed is forgotten, so a later require tries again.
    JS::ObjectOpResult ignored;
    // Sets the pending exception aside during the delete and restores it on leaving the block, so
    // the caller still sees the module's own error.
    JS::AutoSaveExceptionState saved(cx);
    JS_DeletePropertyById(cx, registry, key_id, ignored);
  }
  return ok;
}

}  // namespace

bool DefineRequire(JSContext* cx, JS::HandleObject global, const std::string& module_root) {
  // Without a prototype, a key that isn't set reads as undefined rather than as something
  // inherited from Object.prototype.
  JS::RootedObject registry(cx, JS_NewObjectWithGivenProto(cx, nullptr, nullptr));
  if (!registry) return false;
  std::string root_text;
  if (!module_root.empty()) {
    std::error_code ec;
    // The root must be canonical because resolved files are compared with it component by
    // component. If this fails, the root text stays empty and Resolve rejects every file name.
    const fs::path root = fs::weakly_canonical(fs::absolute(module_root, ec), ec);
    root_text = ec ? std::string() : root.string();
  }
  JS::RootedString root_str(cx, Utf8ToJsString(cx, root_text));
  if (!root_str || !JS_DefineProperty(cx, registry, kRootKey, root_str, 0)) return false;
  JS::RootedObject require(cx, MakeRequire(cx, registry, root_text));
  return require && JS_DefineProperty(cx, global, "require", require, 0);
}

}  // namespace vandrel::flow
