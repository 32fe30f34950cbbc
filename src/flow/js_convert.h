// Conversions between JavaScript values and the service's values, for one engine context:
// JSON values into the runtime, results back out as native values or text, and the text of a
// pending exception.
//
// Thread safety: every function works on the given JSContext and must run on its thread.
// REQUIRES (all functions): the context is inside a realm.
#pragma once

#include <js/RootingAPI.h>
#include <js/TypeDecls.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "json/codec.h"

namespace vandrel::flow {

// The UTF-8 text of a string; unpaired surrogates become U+FFFD. Empty when out of memory
// (with an exception pending).
std::string JsStringToUtf8(JSContext* cx, JSString* str);

// A runtime string holding `text`, or null (with an exception pending).
JSString* Utf8ToJsString(JSContext* cx, std::string_view text);

// Turns a JSON value into a runtime value (objects become plain objects, lists arrays).
// False with an exception pending on failure.
bool JsonToJs(JSContext* cx, const json::Value& value, JS::MutableHandleValue out);

// The native form of a script result:
//   - numbers with an integral value of magnitude at most 2^53 become 64-bit integers,
//     other numbers (NaN, the infinities, -0, fractions) doubles;
//   - strings text, booleans booleans, null and undefined null;
//   - arrays lists, Date objects their point in time as RFC 3339 text in local time
//     ("2021-12-01T08:05:09.5+08:00"; null for an invalid date), other objects text-keyed
//     objects of their own enumerable members;
//   - BigInts integers (doubles beyond 64 bits).
// Functions, symbols, cycles and nesting deeper than 1000 levels fail with a reason.
// Getters and proxies may run script code. `stopped` is polled at every value; once it
// answers true the conversion fails with an empty reason, for the caller to fill in.
// `max_text` (0: no limit) bounds the characters of all strings in the result together; it
// is checked before a string is copied out, so a cheap script-side string (a rope of a
// huge repeat) never becomes a huge copy.
// On failure the error holds the reason (an exception's text; the exception is cleared).
// An empty reason means the engine stopped the script (see js_engine.h).
Result<json::Value> JsToNative(JSContext* cx, JS::HandleValue value,
                               const std::function<bool()>& stopped, size_t max_text = 0);

// The ECMAScript ToString of a value, as UTF-8, with `max_text` as above. On failure the
// error holds the exception's text (cleared), or is empty when the engine stopped the script.
Result<std::string> JsToText(JSContext* cx, JS::HandleValue value, size_t max_text = 0);

// The text of the pending exception (its ToString, e.g. "TypeError: c.a is null"), which
// is cleared. Empty when no exception is pending.
std::string TakeExceptionText(JSContext* cx);

}  // namespace vandrel::flow
