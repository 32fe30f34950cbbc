/*
 * Converts values between the script engine and the service's JSON form, in both directions, and
 * turns pending exceptions into text. Going in, a value is marshalled to JSON text and parsed by
 * the engine. Coming out, one converter object walks the result recursively: Convert handles a
 * single value and passes arrays and plain objects to ConvertObject, which calls Convert again for
 * their members. The walk shares one running count of text characters and one stack of enclosing
 * objects. Engine failures become an Error by way of TakeExceptionText, which also leaves the
 * context without a pending exception.
 */
#include "flow/js_convert.h"

#include <fmt/format.h>
#include <js/Array.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/GCVector.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cmath>
#include <ctime>

namespace vandrel::flow {
namespace {

constexpr int kMaxDepth = 1000;
constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53

// A Date's point in time as RFC 3339 text in the local time zone, with milliseconds when
// there are any (trailing zeros dropped).
std::string FormatDate(double ms) {
  // Rounding down rather than toward zero keeps the milliseconds in 0..999 for times before 1970:
  // -1500 ms gives -2 s and 500 ms.
  const double secs = std::floor(ms / 1000);
  const int millis = static_cast<int>(ms - secs * 1000);
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) {
    // Padding to three digits comes before the zeros are dropped: 50 ms becomes "050", then ".05".
    // The loop ends because a nonzero count has a nonzero digit.
    std::string frac = fmt::format("{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    // The sign is split off so that the division and remainder work on a positive number: -12600 s
    // gives "-03:30".
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    out +=
        fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  return out;
}

json::Value NumberToNative(double d) {
  // The range check makes the cast below well defined. Negative zero stays a double because an
  // integer would lose its sign.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafeInteger &&
      !(d == 0 && std::signbit(d))) {
    return static_cast<int64_t>(d);
  }
  return d;
}

// Takes `str`'s length from what is left of `budget` (0: unlimited); an error when the
// string does not fit. The length of a rope is known without flattening it.
Error SpendText(JSString* str, size_t max_text, size_t* spent) {
  if (max_text == 0) return {};
  *spent += JS_GetStringLength(str);
  // The count runs across calls and the limit itself is allowed: with a limit of 10, strings of 4
  // and 6 pass and one more character fails.
  if (*spent > max_text) {
    return Error(fmt::format("the result holds more than {} characters of text", max_text));
  }
  return {};
}

// Serves one conversion, since the count and the ancestors carry over from value to value. It
// keeps a reference to `stopped`, which must outlive it.
class NativeConverter {
 public:
  NativeConverter(JSContext* cx, const std::function<bool()>& stopped, size_t max_text)
      : cx_(cx), stopped_(stopped), max_text_(max_text), ancestors_(cx) {}

  Result<json::Value> Convert(JS::HandleValue v, int depth) {
    if (stopped_()) return Error("");
    if (v.isNullOrUndefined()) return json::Value(nullptr);
    if (v.isBoolean()) return json::Value(v.toBoolean());
    if (v.isInt32()) return json::Value(static_cast<int64_t>(v.toInt32()));
    if (v.isDouble()) return NumberToNative(v.toDouble());
    if (v.isString()) {
      if (Error err = SpendText(v.toString(), max_text_, &spent_)) return err;
      return json::Value(JsStringToUtf8(cx_, v.toString()));
    }
    if (v.isBigInt()) {
      JS::BigInt* bi = v.toBigInt();
      int64_t i = 0;
      if (JS::BigIntFits(bi, &i)) return json::Value(i);
      return json::Value(JS::BigIntToNumber(bi));
    }
    if (v.isSymbol()) return Error("a symbol has no value outside the script");
    if (!v.isObject()) return Error("unsupported value");
    JS::RootedObject obj(cx_, &v.toObject());
    // Must precede the object handling: a function is an object too, and would otherwise be
    // converted as its enumerable members.
    if (JS::IsCallable(obj)) return Error("a function has no value outside the script");

    bool is_date = false;
    if (!JS::ObjectIsDate(cx_, obj, &is_date)) return Error(TakeExceptionText(cx_));
    if (is_date) {
      double ms = 0;
      if (!js::DateGetMsecSinceEpoch(cx_, obj, &ms)) return Error(TakeExceptionText(cx_));
      // Returns before FormatDate, whose casts to integers are undefined for NaN.
      if (std::isnan(ms)) return json::Value(nullptr);
      return json::Value(FormatDate(ms));
    }

    if (depth >= kMaxDepth) return Error("the result is nested too deeply");
    // Only enclosing objects count as a cycle. An object that appears twice side by side, as in
    // [a, a], is converted twice.
    for (JSObject* a : ancestors_) {
      if (a == obj) return Error("cyclic object value");
    }
    if (!ancestors_.append(obj)) return Error("out of memory");
    Result<json::Value> r = ConvertObject(obj, depth);
    // Popped on failure as well, so the stack always matches the path to the current value.
    ancestors_.popBack();
    return r;
  }

 private:
  Result<json::Value> ConvertObject(JS::HandleObject obj, int depth) {
    bool is_array = false;
    if (!JS::IsArrayObject(cx_, obj, &is_array)) return Error(TakeExceptionText(cx_));
    JS::RootedValue item(cx_);
    if (is_array) {
      uint32_t length = 0;
      if (!JS::GetArrayLength(cx_, obj, &length)) return Error(TakeExceptionText(cx_));
      json::Value out = json::Value::array();
      // The length is read once. Holes, and elements a getter removes meanwhile, normally read as
      // undefined and become null: [1,,2] gives [1,null,2].
      for (uint32_t i = 0; i < length; ++i) {
        if (!JS_GetElement(cx_, obj, i, &item)) return Error(TakeExceptionText(cx_));
        Result<json::Value> e = Convert(item, depth + 1);
        if (!e.ok()) return e;
        out.push_back(std::move(e).value());
      }
      return out;
    }
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    // Lists own enumerable members with string or index keys; symbol keys are left out. The list
    // is fixed before any getter below runs.
    if (!JS_Enumerate(cx_, obj, &ids)) return Error(TakeExceptionText(cx_));
    json::Value out = json::Value::object();
    JS::RootedValue key(cx_);
    for (size_t i = 0; i < ids.length(); ++i) {
      if (!JS_IdToValue(cx_, ids[i], &key) || !JS_GetPropertyById(cx_, obj, ids[i], &item)) {
        return Error(TakeExceptionText(cx_));
      }
      JS::RootedString name(cx_, JS::ToString(cx_, key));
      if (!name) return Error(TakeExceptionText(cx_));
      // Member names draw on the same limit as string values: { ab: 'cde' } spends 5.
      if (Error err = SpendText(name, max_text_, &spent_)) return err;
      Result<json::Value> e = Convert(item, depth + 1);
      if (!e.ok()) return e;
      out[JsStringToUtf8(cx_, name)] = std::move(e).value();
    }
    return out;
  }

  JSContext* cx_;
  const std::function<bool()>& stopped_;
  const size_t max_text_;
  size_t spent_ = 0;  // characters of the strings converted so far
  JS::RootedVector<JSObject*> ancestors_;  // the objects being converted, outermost first
};

}  // namespace

std::string JsStringToUtf8(JSContext* cx, JSString* str) {
  // Flattening a rope allocates its full length, which is why the conversions to native values and
  // text call SpendText first.
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return {};
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  const size_t n =
      JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(n);
  return out;
}

JSString* Utf8ToJsString(JSContext* cx, std::string_view text) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
}

bool JsonToJs(JSContext* cx, const json::Value& value, JS::MutableHandleValue out) {
  // The engine's own JSON reader builds the value fastest and defines members the way a
  // literal would (so even a member named "__proto__" is an ordinary own member).
  Result<std::string> text = json::Marshal(value);
  // A marshalling failure leaves no exception in the engine, so one is raised here to keep the
  // promise made to callers.
  if (!text.ok()) {
    JS_ReportErrorUTF8(cx, "%s", text.error().message().c_str());
    return false;
  }
  JS::RootedString str(cx, Utf8ToJsString(cx, *text));
  return str && JS_ParseJSON(cx, str, out);
}

Result<json::Value> JsToNative(JSContext* cx, JS::HandleValue value,
                               const std::function<bool()>& stopped, size_t max_text) {
  NativeConverter converter(cx, stopped, max_text);
  return converter.Convert(value, 0);
}

Result<std::string> JsToText(JSContext* cx, JS::HandleValue value, size_t max_text) {
  JS::RootedString str(cx, JS::ToString(cx, value));
  if (!str) return Error(TakeExceptionText(cx));
  size_t spent = 0;
  // Checked after ToString, which may run script code, but before the text is flattened and
  // copied.
  if (Error err = SpendText(str, max_text, &spent)) return err;
  return JsStringToUtf8(cx, str);
}

std::string TakeExceptionText(JSContext* cx) {
  // A script stopped by the interrupt callback leaves no exception. The empty text lets
  // Engine::Fail report the limit instead.
  if (!JS_IsExceptionPending(cx)) return {};
  JS::RootedValue exception(cx);
  if (!JS_GetPendingException(cx, &exception)) return {};
  // Cleared before ToString, which may run script code and must not start with an exception
  // pending. The rooted value keeps the exception alive.
  JS_ClearPendingException(cx);
  JS::RootedString str(cx, JS::ToString(cx, exception));
  if (!str) {
    // A value whose conversion throws in turn (a toString that throws, a symbol).
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  return JsStringToUtf8(cx, str);
}

}  // namespace vandrel::flow
