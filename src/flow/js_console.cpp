/*
 * Builds the `console` and `util` objects that scripts see in the SpiderMonkey engine. The three
 * console functions share ConsoleWrite, which finds its ConsoleOutput in a reserved slot of the
 * called function, lets Format turn the arguments into text and writes one prefixed line. Format
 * expands the % directives and hands values to Inspector, which renders them recursively.
 * util.format and util.inspect use the same two without a size limit and return the text as a
 * JavaScript string. A false or null result means failure and is passed straight up to the engine
 * or the caller.
 */
#include "flow/js_console.h"

#include <fmt/format.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/GCVector.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>
#include <js/Symbol.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/quote.h"
#include "flow/js_convert.h"

namespace vandrel::flow {
namespace {

// Objects nested deeper than this are shown as [Object] / [Array], as Node does by default.
constexpr int kInspectDepth = 2;

// The largest size_t, so the comparisons of a text's size with its limit never stop the rendering.
constexpr size_t kNoLimit = static_cast<size_t>(-1);

// The UTF-8 text of at most `max_chars` characters of `str`: a line that is cut anyway need
// not copy all of a huge string first.
std::string StringHead(JSContext* cx, JSString* str, size_t max_chars) {
  // The length counts UTF-16 units while callers think in bytes. A unit takes at least one byte in
  // UTF-8, so a head of `max_chars` units still fills the bytes asked for.
  if (JS_GetStringLength(str) <= max_chars) return JsStringToUtf8(cx, str);
  JS::RootedString whole(cx, str);
  // Allocating the head can trigger a collection, hence the rooted `whole`. A failed allocation is
  // cleared and gives an empty text, so it does not surface as an exception in the script.
  JSString* head = JS_NewDependentString(cx, whole, 0, max_chars);
  if (!head) {
    JS_ClearPendingException(cx);
    return {};
  }
  return JsStringToUtf8(cx, head);
}

// Room left in `out` before it reaches `max` bytes.
size_t Room(const std::string& out, size_t max) { return out.size() < max ? max - out.size() : 0; }

// Decides whether a property name is shown without quotes. Only ASCII letters, digits, '_' and '$'
// count, and a digit may not come first: a1 stays bare, while 1a and b-c are quoted.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (!AppendBackslashEscape(out, c, '\'', "nrt")) out += c;
  }
  return out + "'";
}

// A number as JavaScript writes it, with -0 kept visible.
bool NumberText(JSContext* cx, double d, std::string& out) {
  // -0 == 0 holds in C++, so only the sign bit tells them apart; JavaScript's own conversion would
  // write "0".
  if (d == 0 && std::signbit(d)) {
    out += "-0";
    return true;
  }
  JS::RootedValue v(cx, JS::NumberValue(d));
  Result<std::string> s = JsToText(cx, v);
  if (!s.ok()) return false;
  out += *s;
  return true;
}

// Calls global[name](arg) and appends the result's text; used for parseInt / parseFloat.
bool CallGlobalText(JSContext* cx, const char* name, JS::HandleValue arg, std::string& out) {
  // The function is looked up on the global at call time, so a script that has replaced it gets
  // its own version called. That is why the result may be something other than a number.
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedValue r(cx);
  if (!JS_CallFunctionName(cx, global, name, JS::HandleValueArray(arg), &r)) return false;
  if (r.isNumber()) return NumberText(cx, r.toNumber(), out);
  Result<std::string> s = JsToText(cx, r);
  if (!s.ok()) return false;
  out += *s;
  return true;
}

// Node's util.inspect, single-line. Once the text has reached `max` bytes the rest is left
// out (the caller cuts the text there anyway).
class Inspector {
 public:
  explicit Inspector(JSContext* cx, size_t max = kNoLimit) : cx_(cx), max_(max), seen_(cx) {}

  // Appends the rendering of `v`; `nested` quotes strings.
  bool Inspect(JS::HandleValue v, int depth, bool nested, std::string& out) {
    if (v.isUndefined()) return Append(out, "undefined");
    if (v.isNull()) return Append(out, "null");
    if (v.isBoolean()) return Append(out, v.toBoolean() ? "true" : "false");
    if (v.isNumber()) return NumberText(cx_, v.toNumber(), out);
    if (v.isString()) {
      // Only the room left is copied from the string. Nested strings get quotes, so ['a'] shows as
      // [ 'a' ] while a top-level 'a' stays a.
      std::string s = StringHead(cx_, v.toString(), Room(out, max_));
      out += nested ? SingleQuoted(s) : s;
      return true;
    }
    if (v.isBigInt()) {
      Result<std::string> s = JsToText(cx_, v);
      if (!s.ok()) return false;
      out += *s + "n";
      return true;
    }
    if (v.isSymbol()) {
      JS::RootedSymbol sym(cx_, v.toSymbol());
      JSString* desc = JS::GetSymbolDescription(sym);
      out += "Symbol(" + (desc ? JsStringToUtf8(cx_, desc) : std::string()) + ")";
      return true;
    }
    // The primitive kinds have all returned above, so the value is an object here and toObject()
    // is valid.
    JS::RootedObject obj(cx_, &v.toObject());
    if (JS::IsCallable(obj)) {
      // A callable object need not be a JSFunction: a proxy around a function makes this call
      // report an error, which is cleared below, and the value is shown as anonymous.
      JSFunction* fun = JS_ValueToFunction(cx_, v);
      JSString* id = fun ? JS_GetFunctionDisplayId(fun) : nullptr;
      if (!fun) JS_ClearPendingException(cx_);
      out += id ? "[Function: " + JsStringToUtf8(cx_, id) + "]" : "[Function (anonymous)]";
      return true;
    }
    bool is_date = false;
    if (!JS::ObjectIsDate(cx_, obj, &is_date)) return false;
    if (is_date) {
      double ms = 0;
      if (!js::DateGetMsecSinceEpoch(cx_, obj, &ms)) return false;
      // Must come before the call below, since toISOString throws a RangeError for an invalid
      // date.
      if (std::isnan(ms)) return Append(out, "Invalid Date");
      JS::RootedValue iso(cx_);
      if (!JS_CallFunctionName(cx_, obj, "toISOString", JS::HandleValueArray::empty(), &iso)) {
        return false;
      }
      Result<std::string> s = JsToText(cx_, iso);
      if (!s.ok()) return false;
      out += *s;
      return true;
    }
    js::ESClass cls = js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx_, obj, &cls)) return false;
    if (cls == js::ESClass::Error || cls == js::ESClass::RegExp) {
      // An error shows its stack when it has one, a regular expression its source.
      JS::RootedValue stack(cx_);
      if (cls == js::ESClass::Error && JS_GetProperty(cx_, obj, "stack", &stack) &&
          stack.isString() && JS_GetStringLength(stack.toString()) > 0) {
        // SpiderMonkey's stack text holds only the frames, so the error's own text, such as
        // "TypeError: x", is put in front of it.
        Result<std::string> head = JsToText(cx_, v);
        if (!head.ok()) return false;
        out += *head + "\n" + JsStringToUtf8(cx_, stack.toString());
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return true;
      }
      Result<std::string> s = JsToText(cx_, v);
      if (!s.ok()) return false;
      out += *s;
      return true;
    }
    // `seen_` holds only the objects now being rendered, from the outermost inwards. An object met
    // inside itself is therefore circular, while one that appears twice side by side is rendered
    // twice.
    for (JSObject* s : seen_) {
      if (s == obj) return Append(out, "[Circular]");
    }
    bool is_array = false;
    if (!JS::IsArrayObject(cx_, obj, &is_array)) return false;
    // Depths 0 to 2 are written out: {a: {b: {c: {}}}} gives { a: { b: { c: [Object] } } }. This
    // bounds the recursion and keeps `seen_` short.
    if (depth > kInspectDepth) return Append(out, is_array ? "[Array]" : "[Object]");
    if (!seen_.append(obj)) return false;
    const bool ok = is_array ? InspectArray(obj, depth, out) : InspectObject(obj, depth, out);
    // Runs on failure too, so each append is matched by one removal and `seen_` stays the current
    // chain.
    seen_.popBack();
    return ok;
  }

 private:
  static bool Append(std::string& out, std::string_view s) {
    out += s;
    return true;
  }

  bool InspectArray(JS::HandleObject obj, int depth, std::string& out) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx_, obj, &length)) return false;
    if (length == 0) return Append(out, "[]");
    out += "[ ";
    JS::RootedValue item(cx_);
    // `out` is the whole text so far, not this array's share, so nested values draw on one common
    // limit. The closing bracket is still added after a stop. Holes read as undefined.
    for (uint32_t i = 0; i < length && out.size() < max_; ++i) {
      if (i > 0) out += ", ";
      if (!JS_GetElement(cx_, obj, i, &item) || !Inspect(item, depth + 1, true, out)) {
        return false;
      }
    }
    out += " ]";
    return true;
  }

  bool InspectObject(JS::HandleObject obj, int depth, std::string& out) {
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    // Lists the object's own enumerable string keys, without symbols or inherited ones. A Map
    // therefore shows as {}, as its entries are not properties.
    if (!JS_Enumerate(cx_, obj, &ids)) return false;
    if (ids.empty()) return Append(out, "{}");
    out += "{ ";
    JS::RootedValue key(cx_), item(cx_);
    for (size_t i = 0; i < ids.length() && out.size() < max_; ++i) {
      if (i > 0) out += ", ";
      if (!JS_IdToValue(cx_, ids[i], &key)) return false;
      Result<std::string> name = JsToText(cx_, key);
      if (!name.ok()) return false;
      out += IsIdentifier(*name) ? *name : SingleQuoted(*name);
      out += ": ";
      // Reading a property may run a getter of the script, and what it throws ends the rendering.
      if (!JS_GetPropertyById(cx_, obj, ids[i], &item) || !Inspect(item, depth + 1, true, out)) {
        return false;
      }
    }
    out += " }";
    return true;
  }

  JSContext* cx_;
  const size_t max_;
  JS::RootedVector<JSObject*> seen_;  // objects being rendered, to spot cycles
};

// Appends the rendering of an argument that is not consumed by a directive: text as it is,
// anything else inspected.
bool AppendPlain(JSContext* cx, JS::HandleValue v, std::string& out, size_t max) {
  return Inspector(cx, max).Inspect(v, 0, false, out);
}

// util.format(format, ...args). Arguments after the text has reached `max` bytes are left
// out, and so is most of a string that would take it beyond (the caller cuts it there).
bool Format(JSContext* cx, const JS::CallArgs& args, std::string& out, size_t max = kNoLimit) {
  unsigned next = 0;
  if (args.length() > 0 && args[0].isString()) {
    const std::string format = StringHead(cx, args[0].toString(), max);
    next = 1;
    // A lone string is not scanned for directives, so "100%%" keeps both percent signs.
    if (args.length() == 1) {
      out += format;
      return true;
    }
    JS::RootedValue arg(cx);
    size_t i = 0;
    // Stops one short of the end so that format[i + 1] is valid. The last character is added after
    // the loop unless a directive used it: "%d!" leaves the "!", "a%d" leaves nothing.
    for (; i + 1 < format.size(); ++i) {
      if (format[i] != '%') {
        out += format[i];
        continue;
      }
      const char d = format[i + 1];
      if (d == '%') {
        out += '%';
        ++i;
        continue;
      }
      const bool known = d == 's' || d == 'd' || d == 'i' || d == 'f' || d == 'j' || d == 'o' ||
                         d == 'O' || d == 'c';
      // An unknown directive consumes no argument: ("%x", 1) gives "%x 1". A known one without an
      // argument left stays as written: ("%d %d", 1) gives "1 %d".
      if (!known || next >= args.length()) {
        out += '%';
        continue;  // the directive's letter follows as plain text
      }
      arg = args[next++];
      ++i;
      switch (d) {
        case 's':
          if (arg.isBigInt() || arg.isObject() || arg.isSymbol() || arg.isNumber()) {
            // Starting at kInspectDepth leaves room for one level only, so {a: {}} gives { a:
            // [Object] } under %s.
            if (!Inspector(cx, max).Inspect(arg, kInspectDepth, false, out)) return false;
          } else if (!AppendPlain(cx, arg, out, max)) {
            return false;
          }
          break;
        case 'd':
          if (arg.isBigInt()) {
            if (!Inspector(cx, max).Inspect(arg, 0, false, out)) return false;
          } else if (arg.isSymbol()) {
            // Converting a symbol to a number throws a TypeError, so it is answered here without
            // trying.
            out += "NaN";
          } else {
            double n = 0;
            if (!JS::ToNumber(cx, arg, &n) || !NumberText(cx, n, out)) return false;
          }
          break;
        case 'i':
        case 'f':
          if (arg.isSymbol()) {
            out += "NaN";
          } else if (arg.isBigInt() && d == 'i') {
            // Inspecting keeps the "n" suffix, so 5n stays "5n". Under %f a BigInt goes through
            // parseFloat and gives "5".
            if (!Inspector(cx, max).Inspect(arg, 0, false, out)) return false;
          } else if (!CallGlobalText(cx, d == 'i' ? "parseInt" : "parseFloat", arg, out)) {
            return false;
          }
          break;
        case 'j': {
          std::u16string json;
          auto write = [](const char16_t* buf, uint32_t len, void* data) {
            static_cast<std::u16string*>(data)->append(buf, len);
            return true;
          };
          // JS_Stringify takes its value through a mutable handle, so it works on a copy.
          JS::RootedValue copy(cx, arg);
          if (!JS_Stringify(cx, &copy, nullptr, JS::UndefinedHandleValue, write, &json)) {
            // A cycle is shown, anything else thrown is the script's own error.
            JS::RootedValue exc(cx);
            JS_GetPendingException(cx, &exc);
            Result<std::string> text = JsToText(cx, exc);
            // The match relies on the engine's wording, "cyclic object value". With another
            // message the exception stays pending and false is returned.
            if (!text.ok() || text->find("cyclic") == std::string::npos) return false;
            JS_ClearPendingException(cx);
            out += "[Circular]";
            break;
          }
          if (json.empty()) {
            out += "undefined";
          } else {
            JS::RootedString s(cx, JS_NewUCStringCopyN(cx, json.data(), json.size()));
            if (!s) return false;
            out += JsStringToUtf8(cx, s);
          }
          break;
        }
        case 'o':
        case 'O':
          // `nested` is true, so a top-level string is quoted here, unlike under %s.
          if (!Inspector(cx, max).Inspect(arg, 0, true, out)) return false;
          break;
        case 'c':
          break;  // CSS styles mean nothing on a terminal
      }
    }
    if (i < format.size()) out += format[i];
  }
  for (; next < args.length() && out.size() < max; ++next) {
    // Without a format string the first argument gets no space: (1, 2) gives "1 2". After a format
    // string `next` is at least 1, so even an empty one is followed by a space.
    if (!out.empty() || next > 0) out += ' ';
    if (!AppendPlain(cx, args[next], out, max)) return false;
  }
  return true;
}

bool ConsoleWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // Read before the return value is set: both live in the same slot.
  ConsoleOutput* output =
      static_cast<ConsoleOutput*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  args.rval().setUndefined();
  // Once the output is cut, a script logging in a loop costs no formatting either.
  if (output->cut()) return true;
  const std::string prefix = ConsoleLinePrefix();
  // The text is formatted only a little beyond the room left: the line is cut there.
  const size_t room = output->room();
  std::string text;
  // With a room of 100 and a prefix of 20 the limit is 81, so a text that reaches it makes the
  // line longer than the room. When the prefix alone fills the room, the limit is 1.
  if (!Format(cx, args, text, room > prefix.size() ? room - prefix.size() + 1 : 1)) return false;
  output->Write(prefix + text + "\n");
  return true;
}

bool UtilFormat(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  if (!Format(cx, args, text)) return false;
  JSString* s = Utf8ToJsString(cx, text);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

bool UtilInspect(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  // args.get(0) is undefined when the script passes no argument, so inspect() returns "undefined".
  // Further arguments are ignored.
  if (!Inspector(cx).Inspect(args.get(0), 0, true, text)) return false;
  JSString* s = Utf8ToJsString(cx, text);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// JS_FS_END must stay last, as JS_DefineFunctions walks the table until it meets it.
const JSFunctionSpec kUtilFunctions[] = {
    JS_FN("format", UtilFormat, 1, JSPROP_ENUMERATE),
    JS_FN("inspect", UtilInspect, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

JSObject* NewModule(JSContext* cx, const JSFunctionSpec* functions) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj || !JS_DefineFunctions(cx, obj, functions)) return nullptr;
  // The root ends with this function, so the caller must root the returned object before anything
  // else can allocate.
  return obj;
}

}  // namespace

// `output` is stored as a bare pointer and not owned, so it must outlive every call a script can
// make to these functions.
JSObject* NewConsole(JSContext* cx, ConsoleOutput* output) {
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console) return nullptr;
  for (const char* name : {"log", "warn", "error"}) {
    // Only a function defined this way has the reserved slots that ConsoleWrite reads. The three
    // names differ in nothing else, so warn and error write just as log does.
    JSFunction* fn =
        js::DefineFunctionWithReserved(cx, console, name, ConsoleWrite, 0, JSPROP_ENUMERATE);
    if (!fn) return nullptr;
    js::SetFunctionNativeReserved(JS_GetFunctionObject(fn), 0, JS::PrivateValue(output));
  }
  return console;
}

JSObject* NewUtil(JSContext* cx) { return NewModule(cx, kUtilFunctions); }

}  // namespace vandrel::flow
