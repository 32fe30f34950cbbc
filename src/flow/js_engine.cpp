#include "flow/js_engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "flow/js_console.h"
#include "flow/js_convert.h"
#include "flow/js_libraries.h"
#include "flow/js_require.h"
#include "flow/js_watchdog.h"
#include "flow/script_settings.h"

namespace vandrel::flow {
namespace {

using namespace std::chrono_literals;

// Compiled handler programs kept per thread; the cache starts afresh when either figure
// would be passed. A compiled program takes several times its text, so the text counts too:
// 256 long expressions could otherwise hold hundreds of megabytes per thread. A program
// longer than kMaxCachedProgram is compiled for its evaluation only.
constexpr size_t kMaxCachedPrograms = 256;
constexpr size_t kMaxCachedProgramBytes = size_t{1} << 20;
constexpr size_t kMaxCachedProgram = size_t{64} << 10;

// How often a running evaluation is interrupted to look at memory growth.
constexpr std::chrono::milliseconds kTickInterval = 50ms;

// The names this service adds to every global. They are defined the first time a script
// looks them up (the way the engine defines its standard classes), so an evaluation pays only
// for what its script uses: most use none of them.
enum GlobalName { kMoment = 0, kLodash = 1, kConsole = 2, kRequire = 3 };
constexpr const char* kGlobalNames[] = {"moment", "_", "console", "require"};
constexpr const char* kLibraryFile[] = {"moment.js", "lodash.min.js"};

// The global name `id` stands for, or -1.
int OwnGlobalName(jsid id) {
  if (!id.isString()) return -1;
  JSLinearString* name = JS_ASSERT_STRING_IS_LINEAR(id.toString());
  for (int i = 0; i < 4; ++i) {
    if (JS_LinearStringEqualsAscii(name, kGlobalNames[i])) return i;
  }
  return -1;
}

// ---- Calls that leave the library as they found it ----
//
// Loading moment or Lodash into a global costs far more than the rest of an evaluation (a
// moment evaluation: about a millisecond, nearly all of it the library's own set-up code).
// A few expression shapes make one call into a library and nothing else, and for moment
// 2.29.1 and Lodash 4.17.15 (the pinned versions) such a call leaves the library in a state
// that no later call can tell from the one it was loaded in. An evaluation of such a shape
// still runs in a fresh global, but takes the library from a copy its thread loaded before
// and keeps (see Engine::shared_). The shapes, with the argument coming from the argument
// object as the template wrote it:
//
//   moment(c["path"]).format('literal')   the member a number
//     moment(number) builds a new moment object from a new Date; of the library's own state
//     it reads the global locale and the configuration hooks, and toggles a flag that it
//     sets back before it returns. format(text) reads the locale's names and writes two
//     things: the compiled form of the format text into a cache keyed by that text (the
//     entry is a function of the key alone; for a key that names a member of
//     Object.prototype it is that member itself), and the lastIndex of a global pattern,
//     which it sets back to 0. Format texts holding "L" or "l" (the locale's long formats, which
//     the locale caches in its own lower-case entries) or "N" or "y" (the era tokens, which rewrite
//     the locale's era table on first use) are left to the general way, as are backslashes.
//   _.sum|max|min|mean|head|first|last(c["path"])   any member
//     these only read their argument and Lodash's own functions; what they do to an object
//     argument (its length, its elements, converting them) happens in the fresh global.
//
// Anything else (blanks between the tokens aside) takes the general way: the library is
// loaded into the evaluation's own global. An evaluation that fails or is stopped while using the
// copy may have left it half-way, so the copy is dropped; it is also renewed after kMaxSharedUses
// evaluations, which bounds the format cache.

// The text HandlerWrapper (script.h) builds around an expression.
constexpr std::string_view kHandlerHead = "function handler(c) { return ";
constexpr std::string_view kHandlerTail = " }";
constexpr size_t kMaxSharedUses = 4096;
// The versions whose code the reasoning above was checked against, by `version` property; a
// kept copy of any other version is never used.
constexpr const char* kVersionProperty[] = {"version", "VERSION"};
constexpr const char* kCheckedVersion[] = {"2.29.1", "4.17.15"};

struct SharedCall {
  GlobalName library;
  std::string path;     // the member of the argument object the call is given
  bool number = false;  // the member must be a number
};

// Reads the tokens of an expression, skipping blanks between them.
class ExpressionReader {
 public:
  explicit ExpressionReader(std::string_view text) : rest_(text) {}

  bool Take(std::string_view token) {
    SkipBlanks();
    if (!rest_.starts_with(token)) return false;
    rest_.remove_prefix(token.size());
    return true;
  }
  std::string_view Name() {
    SkipBlanks();
    size_t n = 0;
    while (n < rest_.size() && (std::isalnum(static_cast<unsigned char>(rest_[n])) ||
                                rest_[n] == '_' || rest_[n] == '$')) {
      ++n;
    }
    const std::string_view name = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return name;
  }
  // A string literal in single or double quotes whose characters are all printable, none a
  // backslash, the quote or one of `refused`; its text.
  std::optional<std::string_view> Quoted(std::string_view refused) {
    SkipBlanks();
    if (rest_.empty() || (rest_[0] != '\'' && rest_[0] != '"')) return std::nullopt;
    const char quote = rest_[0];
    for (size_t i = 1; i < rest_.size(); ++i) {
      const unsigned char ch = static_cast<unsigned char>(rest_[i]);
      if (ch == static_cast<unsigned char>(quote)) {
        const std::string_view text = rest_.substr(1, i - 1);
        rest_.remove_prefix(i + 1);
        return text;
      }
      if (ch < 0x20 || ch == 0x7f || ch == '\\' || refused.find(ch) != std::string_view::npos) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // c["path"], as the template rewriting writes a variable; the path.
  std::optional<std::string> Argument() {
    if (Name() != "c" || !Take("[")) return std::nullopt;
    std::optional<std::string_view> path = Quoted("");
    if (!path || !Take("]")) return std::nullopt;
    return std::string(*path);
  }
  bool AtEnd() {
    SkipBlanks();
    return rest_.empty();
  }

 private:
  void SkipBlanks() {
    while (!rest_.empty() && (rest_[0] == ' ' || rest_[0] == '\t')) rest_.remove_prefix(1);
  }
  std::string_view rest_;
};

std::optional<SharedCall> RecognizeSharedCall(std::string_view program) {
  if (!program.starts_with(kHandlerHead) || !program.ends_with(kHandlerTail) ||
      program.size() < kHandlerHead.size() + kHandlerTail.size()) {
    return std::nullopt;
  }
  ExpressionReader r(program.substr(kHandlerHead.size(),
                                    program.size() - kHandlerHead.size() - kHandlerTail.size()));
  const std::string_view library = r.Name();
  if (library == "moment") {
    if (!r.Take("(")) return std::nullopt;
    std::optional<std::string> path = r.Argument();
    if (!path || !r.Take(")") || !r.Take(".") || r.Name() != "format" || !r.Take("(") ||
        !r.Quoted("LlNy") || !r.Take(")") || !r.AtEnd()) {
      return std::nullopt;
    }
    return SharedCall{kMoment, std::move(*path), true};
  }
  if (library == "_") {
    if (!r.Take(".")) return std::nullopt;
    const std::string_view fn = r.Name();
    if (fn != "sum" && fn != "max" && fn != "min" && fn != "mean" && fn != "head" &&
        fn != "first" && fn != "last") {
      return std::nullopt;
    }
    std::optional<std::string> path;
    if (!r.Take("(") || !(path = r.Argument()) || !r.Take(")") || !r.AtEnd()) {
      return std::nullopt;
    }
    return SharedCall{kLodash, std::move(*path), false};
  }
  return std::nullopt;
}

// Whether `args` are what the shape `call` was checked for: the one argument object, its
// member a number where the shape needs one.
bool ArgumentsFit(const SharedCall& call, const std::vector<json::Value>& args) {
  if (args.size() != 1 || !args[0].is_object()) return false;
  const auto it = args[0].find(call.path);
  return it != args[0].end() && (!call.number || it->is_number());
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved);

bool MayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybe_global) {
  return JS_MayResolveStandardClass(names, id, maybe_global) || OwnGlobalName(id) >= 0;
}

const JSClassOps kGlobalClassOps = {
    nullptr,                         // addProperty
    nullptr,                         // delProperty
    nullptr,                         // enumerate
    JS_NewEnumerateStandardClasses,  // newEnumerate
    ResolveGlobal,                   // resolve
    MayResolveGlobal,                // mayResolve
    nullptr,                         // finalize
    nullptr,                         // call
    nullptr,                         // construct
    JS_GlobalObjectTraceHook,        // trace
};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalClassOps, nullptr, nullptr,
                              nullptr};

// The engine library's process-wide state. JS_ShutDown may only run once every context is
// destroyed: a thread still running at exit keeps its context, and the library is then left
// to the operating system.
struct EngineProcess {
  bool initialized = false;
  std::atomic<int> live_contexts{0};
  ~EngineProcess() {
    if (initialized && live_contexts.load() == 0) JS_ShutDown();
  }
};

EngineProcess& Process() {
  static EngineProcess process;
  return process;
}

// The process's resident memory in bytes (0 when unknown).
size_t ResidentBytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long total = 0, resident = 0;
  if (sscanf(buf, "%lu %lu", &total, &resident) != 2) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// How much of the thread's stack scripts may use. The rest is left to the service's own
// frames and to native code the engine calls, so deep recursion in a script ends in a
// "too much recursion" error rather than a crash.
size_t StackQuota() {
  size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (size == 0) size = size_t{1} << 20;
  return size / 4 * 3;
}

// The engine heap gets half of the memory limit. A script that fills the heap with objects
// is then stopped as out of memory (see HeapStaysFull) before the process has grown by the
// whole limit, and the growth check is left for memory outside the heap (the characters of
// strings, the elements of arrays), which the heap limit does not count.
uint32_t HeapLimit(const ScriptSettings& s) {
  if (s.memory_limit_bytes == 0) return JS::DefaultHeapMaxBytes;
  return static_cast<uint32_t>(std::min<size_t>(s.memory_limit_bytes / 2, UINT32_MAX));
}

enum class Stop : int { kNone, kTimeout, kMemory, kHeapFull };

// Runs promise jobs' error reports in the right realm. An exception that a promise job
// leaves unhandled is dropped: the script's result is what counts.
class EnvironmentPreparer : public js::ScriptEnvironmentPreparer {
 public:
  explicit EnvironmentPreparer(JSContext* cx) : cx_(cx) {}
  void invoke(JS::HandleObject global, Closure& closure) override {
    JSAutoRealm realm(cx_, global);
    if (!closure(cx_)) JS_ClearPendingException(cx_);
  }

 private:
  JSContext* cx_;
};

// One thread's engine context. Owned by the thread (t_engine) and used only on it, except
// for stop_, which the watchdog thread sets, and the interrupt request it makes.
class Engine {
 public:
  // The calling thread's engine, created on first use with `settings`; null with `error` set
  // on failure.
  static Engine* ForThisThread(const ScriptSettings& settings, std::string& error);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<json::Value> Run(const ScriptSettings& settings, std::string_view program,
                          const std::vector<json::Value>& args, ScriptForm form);
  size_t shared_evaluations() const { return shared_evaluations_; }

 private:
  Engine() = default;
  bool Start(const ScriptSettings& settings, std::string& error);

  Result<json::Value> Evaluate(JS::HandleObject global, std::string_view program,
                               const std::vector<json::Value>& args, ScriptForm form);
  // Defines the service's global `name` on `global`; see ResolveGlobal.
  bool DefineGlobal(JS::HandleObject global, GlobalName name, bool* resolved);
  // The thread's kept copy of library `name` (loaded into shared_ on first use), or null when
  // it is not the version the shared calls were checked against. False with an exception
  // pending on failure.
  bool SharedLibrary(GlobalName name, JS::MutableHandleObject library);
  // The compiled form of a handler program, from the thread's cache or compiled now. Null
  // with an exception pending when it does not compile.
  RefPtr<JS::Stencil> CompiledProgram(std::string_view program, const JS::CompileOptions& options);
  bool RunLibrary(GlobalName id);
  // The error "<prefix><reason>", the reason being the pending exception's text or, for a
  // stopped script, the limit it ran into.
  Error Fail(std::string_view prefix, std::string reason = {});
  std::string StopReason() const;

  // False once the running evaluation is to be stopped: the watchdog's deadline passed,
  // memory grew too far since the first check (which sets the baseline), or the engine heap
  // stayed full across collections.
  bool WithinLimits();
  bool HeapStaysFull();
  static bool OnInterrupt(JSContext* cx);
  // Collects all of the engine's garbage and resets the growth baseline. With `give_back`
  // the heap is also compacted and the freed memory handed back to the operating system;
  // without, it is kept for the next globals.
  void Collect(bool give_back);
  friend bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id,
                            bool* resolved);

  JSContext* cx_ = nullptr;
  std::unique_ptr<EnvironmentPreparer> preparer_;
  // A global that lives as long as the context; every evaluation's global is created in its
  // zone, so one collector sees all of them.
  std::unique_ptr<JS::PersistentRootedObject> zone_anchor_;
  RefPtr<JS::Stencil> libraries_[2];  // compiled on first use
  bool loading_[2] = {false, false};  // a library is running in the current global
  // The global that holds the copies of the libraries that evaluations of the shapes above
  // (RecognizeSharedCall) take instead of loading their own; no other code ever runs in it.
  // Those evaluations' globals are made in its compartment, so they use its objects
  // directly. Made on first use; dropped as said above.
  std::unique_ptr<JS::PersistentRootedObject> shared_;
  size_t shared_uses_ = 0;  // evaluations that used shared_ since it was made
  // The library the running evaluation takes from shared_, or -1.
  int sharing_ = -1;
  bool sharing_refused_ = false;   // a kept copy was of an unchecked version
  size_t shared_evaluations_ = 0;  // evaluations that took a library from shared_
  // Handler programs compiled before. A node's settings hold the same expressions job after
  // job, and compiling costs more than everything else an evaluation without libraries does;
  // each evaluation still gets new functions from the compiled form.
  std::map<std::string, RefPtr<JS::Stencil>, std::less<>> programs_;
  size_t program_bytes_ = 0;  // the texts of programs_
  std::unique_ptr<Watchdog> watchdog_;
  // Where the consoles of this engine's globals write; held to the limit per evaluation.
  ConsoleOutput console_output_;

  // The running evaluation's limits; the memory baseline is taken at the first check.
  ScriptSettings settings_;
  uint32_t heap_limit_ = 0;
  bool watching_ = false;
  size_t resident_baseline_ = 0;
  // How many checks in a row found the heap nearly full with a full collection since the
  // check before, and the number of full collections at the last check.
  int heap_full_checks_ = 0;
  uint32_t heap_full_collections_ = 0;
  std::atomic<Stop> stop_{Stop::kNone};
  // The engine heap's size after the last collection Collect made.
  size_t heap_after_collect_ = 0;
};

thread_local std::unique_ptr<Engine> t_engine;

Engine* Engine::ForThisThread(const ScriptSettings& settings, std::string& error) {
  if (t_engine) return t_engine.get();
  if (!InitScriptEngine()) {
    error = "cannot initialise the JavaScript engine";
    return nullptr;
  }
  std::unique_ptr<Engine> engine(new Engine());
  if (!engine->Start(settings, error)) return nullptr;
  t_engine = std::move(engine);
  return t_engine.get();
}

bool Engine::Start(const ScriptSettings& settings, std::string& error) {
  settings_ = settings;
  heap_limit_ = HeapLimit(settings_);
  cx_ = JS_NewContext(heap_limit_);
  if (!cx_) {
    error = "cannot create a JavaScript context";
    return false;
  }
  Process().live_contexts.fetch_add(1);
  JS_SetContextPrivate(cx_, this);
  JS_SetNativeStackQuota(cx_, StackQuota());
  preparer_ = std::make_unique<EnvironmentPreparer>(cx_);
  // The job queue must be in place before the self-hosted code is set up.
  if (!js::UseInternalJobQueues(cx_) || !JS::InitSelfHostedCode(cx_)) {
    error = "cannot set up the JavaScript context";
    return false;
  }
  js::SetScriptEnvironmentPreparer(cx_, preparer_.get());
  JS_AddInterruptCallback(cx_, &Engine::OnInterrupt);
  // Library code runs once per global, so compiling its functions with the baseline JIT in
  // every global costs more than it saves (lodash: about a fifth of its load time). For the
  // same reason a function moves to the baseline interpreter only after 100 calls or loop
  // turns rather than 10: each one that moves gets its own inline caches in every global,
  // which the dozens of helpers that moment's set-up calls a few dozen times each never
  // repay (a moment evaluation on four threads: a fifth less CPU and a fifth less garbage).
  // The options are process-wide; every engine sets the same values.
  JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, 1000);
  JS_SetGlobalJitCompilerOption(cx_, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER, 100);
  JS::RealmOptions options;
  JSObject* anchor =
      JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (!anchor) {
    error = "cannot create a JavaScript global";
    return false;
  }
  zone_anchor_ = std::make_unique<JS::PersistentRootedObject>(cx_, anchor);
  heap_after_collect_ = JS_GetGCParameter(cx_, JSGC_BYTES);
  watchdog_ = std::make_unique<Watchdog>(
      kTickInterval, [this] { JS_RequestInterruptCallback(cx_); },
      [this] {
        stop_.store(Stop::kTimeout);
        JS_RequestInterruptCallback(cx_);
      });
  return true;
}

Engine::~Engine() {
  watchdog_.reset();  // no interrupt requests from here on
  for (RefPtr<JS::Stencil>& lib : libraries_) lib = nullptr;
  programs_.clear();
  shared_.reset();
  zone_anchor_.reset();
  if (cx_) {
    JS_DestroyContext(cx_);
    Process().live_contexts.fetch_sub(1);
  }
}

bool Engine::OnInterrupt(JSContext* cx) {
  return static_cast<Engine*>(JS_GetContextPrivate(cx))->WithinLimits();
}

bool Engine::HeapStaysFull() {
  const uint32_t heap = JS_GetGCParameter(cx_, JSGC_BYTES);
  const uint32_t collections = JS_GetGCParameter(cx_, JSGC_MAJOR_GC_NUMBER);
  if (heap < heap_limit_ / 10 * 9) {
    heap_full_checks_ = 0;
  } else if (heap_full_checks_ == 0 || collections != heap_full_collections_) {
    // A script whose garbage refills the heap quickly after one collection can look full
    // once; live objects look full at every check, however often the collector runs.
    ++heap_full_checks_;
  }
  heap_full_collections_ = collections;
  return heap_full_checks_ > 2;
}

bool Engine::WithinLimits() {
  if (stop_.load() != Stop::kNone) return false;
  // A script whose live objects fill the heap does not run out of memory in the engine: it
  // collects again and again, each time freeing just enough for a few more objects, until
  // its time runs out. Still full after a full collection means the script needs more than
  // the heap holds, and it fails as running out of memory would.
  if (watching_ && HeapStaysFull()) {
    stop_.store(Stop::kHeapFull);
    return false;
  }
  if (watching_ && settings_.memory_limit_bytes > 0) {
    const size_t resident = ResidentBytes();
    if (resident_baseline_ == 0) {
      resident_baseline_ = resident;
    } else if (resident > resident_baseline_ + settings_.memory_limit_bytes) {
      stop_.store(Stop::kMemory);
      return false;
    }
  }
  return true;
}

std::string Engine::StopReason() const {
  switch (stop_.load()) {
    case Stop::kTimeout:
      return fmt::format("script ran longer than {} ms and was stopped", settings_.timeout.count());
    case Stop::kMemory:
      return fmt::format("script used more than {} MiB of memory and was stopped",
                         settings_.memory_limit_bytes >> 20);
    case Stop::kHeapFull:
      return "out of memory";
    case Stop::kNone:
      break;
  }
  return "script was stopped";
}

Error Engine::Fail(std::string_view prefix, std::string reason) {
  if (reason.empty()) reason = TakeExceptionText(cx_);
  if (reason.empty() || stop_.load() != Stop::kNone) {
    // A stopped script leaves no exception; whatever it was doing, the limit is the cause.
    JS_ClearPendingException(cx_);
    reason = StopReason();
  }
  return Error(std::string(prefix) + reason);
}

bool Engine::RunLibrary(GlobalName id) {
  JS::CompileOptions options(cx_);
  options.setFileAndLine(kLibraryFile[id], 1);
  // Fully parsed once per thread, so that no global has to parse the inner functions again.
  options.setForceFullParse();
  if (!libraries_[id]) {
    const std::string_view source = id == kMoment ? Moment() : Lodash();
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx_, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
      return false;
    }
    libraries_[id] = JS::CompileGlobalScriptToStencil(cx_, options, text);
    if (!libraries_[id]) return false;
  }
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, instantiate, libraries_[id]));
  JS::RootedValue ignored(cx_);
  return script && JS_ExecuteScript(cx_, script, &ignored);
}

RefPtr<JS::Stencil> Engine::CompiledProgram(std::string_view program,
                                            const JS::CompileOptions& options) {
  auto it = programs_.find(program);
  if (it != programs_.end()) return it->second;
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx_, program.data(), program.size(), JS::SourceOwnership::Borrowed)) {
    return nullptr;
  }
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx_, options, text);
  if (!stencil) return nullptr;
  if (program.size() > kMaxCachedProgram) return stencil;
  if (programs_.size() >= kMaxCachedPrograms ||
      program_bytes_ + program.size() > kMaxCachedProgramBytes) {
    programs_.clear();
    program_bytes_ = 0;
  }
  programs_.emplace(std::string(program), stencil);
  program_bytes_ += program.size();
  return stencil;
}

bool ResolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  if (!JS_ResolveStandardClass(cx, global, id, resolved)) return false;
  if (*resolved) return true;
  const int name = OwnGlobalName(id);
  if (name < 0) return true;
  Engine* self = static_cast<Engine*>(JS_GetContextPrivate(cx));
  return self->DefineGlobal(global, static_cast<GlobalName>(name), resolved);
}

bool Engine::DefineGlobal(JS::HandleObject global, GlobalName name, bool* resolved) {
  *resolved = false;
  switch (name) {
    case kMoment:
    case kLodash: {
      if (sharing_ == name && global != shared_->get()) {
        JS::RootedObject library(cx_);
        if (!SharedLibrary(name, &library)) return false;
        if (library) {
          // As the library itself would: a plain global property.
          *resolved = JS_WrapObject(cx_, &library) &&
                      JS_DefineProperty(cx_, global, kGlobalNames[name], library, JSPROP_ENUMERATE);
          return *resolved;
        }
        sharing_ = -1;  // this evaluation loads its own, as all later ones will
      }
      // While a library runs, its own name is left undefined: the library assigns it (and
      // Lodash first reads the old value of `_`).
      if (loading_[name]) return true;
      loading_[name] = true;
      const bool ran = RunLibrary(name);
      loading_[name] = false;
      if (!ran) return false;
      bool defined = false;
      if (!JS_AlreadyHasOwnProperty(cx_, global, kGlobalNames[name], &defined)) return false;
      *resolved = defined;
      return true;
    }
    case kConsole: {
      JS::RootedObject console(cx_, NewConsole(cx_, &console_output_));
      *resolved = console && JS_DefineProperty(cx_, global, "console", console, 0);
      return *resolved;
    }
    case kRequire:
      *resolved = DefineRequire(cx_, global, settings_.module_root);
      return *resolved;
  }
  return true;
}

bool Engine::SharedLibrary(GlobalName name, JS::MutableHandleObject library) {
  JS::RootedObject shared(cx_, shared_->get());
  JSAutoRealm realm(cx_, shared);
  // Read in the kept global, the name loads the library there the first time.
  JS::RootedValue value(cx_);
  if (!JS_GetProperty(cx_, shared, kGlobalNames[name], &value)) return false;
  if (!value.isObject()) {
    JS_ReportErrorASCII(cx_, "%s did not load", kLibraryFile[name]);
    return false;
  }
  JS::RootedObject object(cx_, &value.toObject());
  JS::RootedValue version(cx_);
  if (!JS_GetProperty(cx_, object, kVersionProperty[name], &version)) return false;
  bool checked = false;
  if (version.isString() &&
      !JS_StringEqualsAscii(cx_, version.toString(), kCheckedVersion[name], &checked)) {
    return false;
  }
  if (!checked) {
    sharing_refused_ = true;
    return true;
  }
  library.set(object);
  return true;
}

Result<json::Value> Engine::Evaluate(JS::HandleObject global, std::string_view program,
                                     const std::vector<json::Value>& args, ScriptForm form) {
  JS::CompileOptions options(cx_);
  options.setFileAndLine("", 1);
  RefPtr<JS::Stencil> stencil = CompiledProgram(program, options);
  if (!stencil) return Fail("脚本执行错误,");
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, instantiate, stencil));
  JS::RootedValue ignored(cx_);
  if (!script || !JS_ExecuteScript(cx_, script, &ignored)) return Fail("脚本执行错误,");

  JS::RootedValue handler(cx_);
  if (!JS_GetProperty(cx_, global, "handler", &handler) || !handler.isObject() ||
      !JS::IsCallable(&handler.toObject())) {
    if (stop_.load() != Stop::kNone) return Fail("脚本执行错误,");
    JS_ClearPendingException(cx_);
    return Error("脚本函数获取错误");
  }

  JS::RootedValueVector argv(cx_);
  JS::RootedValue arg(cx_);
  for (const json::Value& a : args) {
    if (!JsonToJs(cx_, a, &arg) || !argv.append(arg)) return Fail("脚本函数执行错误,");
  }
  JS::RootedValue result(cx_);
  if (!JS::Call(cx_, JS::UndefinedHandleValue, handler, argv, &result)) {
    return Fail("脚本函数执行错误,");
  }
  // Promise reactions the script queued run now, so none is left for a later evaluation.
  js::RunJobs(cx_);

  // Converting runs little or no script code, so the conversion looks at the limits itself:
  // the deadline at every value, memory every few thousand values.
  size_t converted = 0;
  const std::function<bool()> stopped = [this, &converted] {
    return stop_.load() != Stop::kNone || (++converted % 4096 == 0 && !WithinLimits());
  };
  if (stopped()) return Fail("脚本函数执行错误,");
  // A result's text is copied several times on its way into the row (UTF-8, the resolved
  // settings, the statement), so its characters are held to an eighth of the memory limit.
  // The check comes before any copy: a script can make a huge string cheaply (a repeat is a
  // rope), and only copying it out would cost the memory.
  const size_t max_text = settings_.memory_limit_bytes / 8;
  if (form == ScriptForm::kText) {
    Result<std::string> t = JsToText(cx_, result, max_text);
    if (!t.ok()) return Fail("脚本函数执行错误,", t.error().message());
    return json::Value(std::move(t).value());
  }
  Result<json::Value> v = JsToNative(cx_, result, stopped, max_text);
  if (!v.ok()) return Fail("脚本函数执行错误,", v.error().message());
  return v;
}

Result<json::Value> Engine::Run(const ScriptSettings& settings, std::string_view program,
                                const std::vector<json::Value>& args, ScriptForm form) {
  settings_ = settings;
  if (HeapLimit(settings_) != heap_limit_) {
    heap_limit_ = HeapLimit(settings_);
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, heap_limit_);
  }
  Result<json::Value> result = Error("");
  const std::optional<SharedCall> call = RecognizeSharedCall(program);
  sharing_ = !sharing_refused_ && call && ArgumentsFit(*call, args) ? call->library : -1;
  if (sharing_ >= 0 && !shared_) {
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentInExistingZone(*zone_anchor_);
    JSObject* shared =
        JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
    if (shared) {
      shared_ = std::make_unique<JS::PersistentRootedObject>(cx_, shared);
      shared_uses_ = 0;
    } else {
      JS_ClearPendingException(cx_);
      sharing_ = -1;
    }
  }
  {
    JS::RealmOptions options;
    if (sharing_ >= 0) {
      options.creationOptions().setExistingCompartment(shared_->get());
    } else {
      options.creationOptions().setNewCompartmentInExistingZone(*zone_anchor_);
    }
    JS::RootedObject global(
        cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options));
    if (!global) {
      sharing_ = -1;
      return Fail("脚本执行错误,");
    }
    JSAutoRealm realm(cx_, global);
    resident_baseline_ = 0;
    heap_full_checks_ = 0;
    console_output_.Reset(settings_.console_limit_bytes);
    watching_ = true;
    watchdog_->Arm(settings_.timeout);
    result = Evaluate(global, program, args, form);
    watchdog_->Disarm();
    watching_ = false;
    JS_ClearPendingException(cx_);
  }
  // The watchdog may have fired just after the script ended; its request then finds
  // nothing to stop.
  const bool stopped = stop_.exchange(Stop::kNone) != Stop::kNone;
  if (sharing_ >= 0) {
    ++shared_evaluations_;
    if (!result.ok() || stopped || ++shared_uses_ >= kMaxSharedUses) shared_.reset();
    sharing_ = -1;
  }
  if (sharing_refused_) shared_.reset();
  // Left to its own triggers, the collector lets every thread's engine hold tens of megabytes
  // of dead globals and their malloc'd data: four handler threads with moment templates
  // settled at about 270 MB. Each global that loaded a library leaves megabytes behind, so
  // once the heap has grown by collect_growth_bytes the engine collects everything. The freed
  // memory stays with the engine and the allocator for the next globals: handing it back
  // after each such collection made the next globals fault it in afresh, a fifth of the cost
  // of a moment evaluation, while the process peaked no lower.
  // Asking after every evaluation (JS_MaybeGC) would empty the nursery each time and cost
  // Lodash a third more. After a stop or running out of memory the heap may be full of the
  // runaway script's garbage, far more than a library evaluation uses: that is collected at
  // once and the memory handed back.
  if (stopped || (!result.ok() && result.error().message().ends_with("out of memory"))) {
    Collect(true);
  } else if (settings_.collect_growth_bytes > 0 &&
             JS_GetGCParameter(cx_, JSGC_BYTES) >
                 heap_after_collect_ + settings_.collect_growth_bytes) {
    Collect(false);
  }
  return result;
}

void Engine::Collect(bool give_back) {
  // A shrinking collection also drops compiled code and unused chunks of the heap.
  JS::PrepareForFullGC(cx_);
  JS::NonIncrementalGC(cx_, give_back ? JS::GCOptions::Shrink : JS::GCOptions::Normal,
                       JS::GCReason::API);
  heap_after_collect_ = JS_GetGCParameter(cx_, JSGC_BYTES);
  // Most of what a global holds outside the heap is malloc'd (script data, property tables,
  // object slots); freed, it stays in the allocator's arenas, which otherwise kept about half
  // of it resident.
  if (give_back) malloc_trim(0);
}

}  // namespace

bool InitScriptEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    EngineProcess& process = Process();  // constructed first, so destroyed after JS use
    process.initialized = JS_Init();
  });
  return Process().initialized;
}

size_t SharedLibraryEvaluations() { return t_engine ? t_engine->shared_evaluations() : 0; }

Result<json::Value> RunScript(const ScriptSettings& settings, std::string_view program,
                              const std::vector<json::Value>& args, ScriptForm form) {
  std::string error;
  Engine* engine = Engine::ForThisThread(settings, error);
  if (!engine) return Error("脚本执行错误," + error);
  return engine->Run(settings, program, args, form);
}

}  // namespace vandrel::flow
