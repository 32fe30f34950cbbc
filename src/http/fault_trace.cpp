#include "http/fault_trace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#if VANDREL_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

// The C++ runtime's entry point for raising an exception, in the spelling the compiler
// declares it with implicitly (the type argument is a std::type_info*).
extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*));
extern "C" char* __cxa_demangle(const char* mangled, char* out, size_t* length, int* status);

namespace vandrel::http {
namespace {

constexpr int kMaxFrames = 64;

struct ThreadTrace {
  int armed = 0;
  int count = 0;
  void* frames[kMaxFrames];
  void* thrower = nullptr;  // the return address into the code that raised the exception
};
thread_local ThreadTrace trace;

using ThrowFn = void (*)(void*, void*, void (*)(void*));

ThrowFn RealThrow() {
  static const ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The function name without its parameter list and qualifiers: "ns::Type::Method".
std::string ShortName(std::string name) {
  while (true) {
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, " const") == 0) {
      name.resize(name.size() - 6);
      continue;
    }
    break;
  }
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  return name;
}

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

struct Frame {
  uintptr_t pc = 0;
  std::string file;
  int line = 0;
  std::string function;
};

#if VANDREL_HAVE_LIBBACKTRACE
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}
#endif

// One or more frames for one code address (inlined calls expand to several).
std::vector<Frame> Resolve(uintptr_t pc) {
  std::vector<Frame> out;
  // A return address points after the call; look up the call itself.
  const uintptr_t lookup = pc - 1;
#if VANDREL_HAVE_LIBBACKTRACE
  backtrace_pcinfo(
      State(), lookup,
      [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
        auto* frames = static_cast<std::vector<Frame>*>(data);
        if (file != nullptr || function != nullptr) {
          frames->push_back(Frame{0, file ? file : "", line, function ? Demangle(function) : ""});
        }
        return 0;
      },
      [](void*, const char*, int) {}, &out);
#endif
  for (Frame& f : out) f.pc = pc;
  // No line: no debug information, or code of an inline function or template that several
  // translation units define (the linker keeps one copy, but every unit's debug information
  // still claims its address range, and libbacktrace can then find no line for it).
  // The frame then shows the binary and, where it can be found, the symbol.
  if (out.empty()) {
    Frame f;
    f.pc = pc;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0) {
      if (info.dli_fname != nullptr) f.file = info.dli_fname;
      if (info.dli_sname != nullptr) f.function = Demangle(info.dli_sname);
    }
#if VANDREL_HAVE_LIBBACKTRACE
    if (f.function.empty()) {
      backtrace_syminfo(
          State(), lookup,
          [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
            if (symname != nullptr) static_cast<Frame*>(data)->function = Demangle(symname);
          },
          [](void*, const char*, int) {}, &f);
    }
#endif
    out.push_back(std::move(f));
  }
  return out;
}

// The text of line `line` (1-based) of `file`, or nothing when the file cannot be read.
// `*found` tells whether the line exists.
bool SourceLine(const std::string& file, int line, std::string* text, bool* found) {
  std::ifstream in(file);
  if (!in) return false;
  std::string s;
  *found = false;
  for (int n = 1; std::getline(in, s); ++n) {
    if (n == line) {
      *text = Trim(s);
      *found = true;
      break;
    }
  }
  return true;
}

}  // namespace

FaultScope::FaultScope() {
  ++trace.armed;
  trace.count = 0;
}

FaultScope::~FaultScope() { --trace.armed; }

std::string FaultScope::StackText() const {
  std::string out;
  // The stack starts at the code that raised the exception. Frames before it are the
  // recording hook and, under a sanitizer, the sanitizer's own wrapper of backtrace().
  int first = 1;
  for (int i = 0; i < trace.count; ++i) {
    if (trace.frames[i] == trace.thrower) {
      first = i;
      break;
    }
  }
  for (int i = first; i < trace.count; ++i) {
    for (const Frame& f : Resolve(reinterpret_cast<uintptr_t>(trace.frames[i]))) {
      out += fmt::format("{}:{} (0x{:x})\n", f.file.empty() ? "???" : f.file, f.line, f.pc);
      std::string text;
      bool found = false;
      if (!f.file.empty() && f.line > 0 && SourceLine(f.file, f.line, &text, &found)) {
        const std::string name = f.function.empty() ? "???" : ShortName(f.function);
        out += fmt::format("\t{}: {}\n", name, found ? text : "???");
      }
    }
  }
  return out;
}

}  // namespace vandrel::http

extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using vandrel::http::trace;
  if (trace.armed > 0) {
    trace.count = backtrace(trace.frames, vandrel::http::kMaxFrames);
    trace.thrower = __builtin_return_address(0);
  }
  vandrel::http::RealThrow()(object, type, destroy);
  __builtin_unreachable();
}
