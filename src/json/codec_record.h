// Record encoding and decoding for the shared JSON codec (included by json/codec.h).
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vandrel::json {
namespace internal {

// Having kJsonName is what makes a type a record. For types without it, int included, void_t
// removes the specialization below and the answer is false.
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::kJsonName)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Matches maps with std::string keys in the default order, so Encode, which simply iterates,
// writes the keys ascending.
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// The type names the platform's decoders use in their messages.
template <class T>
std::string TypeName() {
  // Containers build their name from the inside: an optional list of int gives "*[]int". A type
  // outside this list must have kJsonName, or the code does not compile.
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, Value>) return "interface {}";
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else return std::string(T::kJsonName);
}

std::string KindName(const Value& v);
Error TypeError(const Value& v, std::string_view type, std::string_view record,
                std::string_view path);
bool NameMatches(std::string_view field, std::string_view member);

// ---- Decoding ----

template <class T>
Error DecodeInto(const Value& v, T& out, std::string_view record, const std::string& path);

// Loops over the members of the value, not over the fields, which is why absent fields stay as
// they are and unknown members drop out. A failure stops the loop, but fields decoded before it
// keep their new values.
template <class R>
Error DecodeRecordFields(const Value& v, R& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, R::kJsonName, R::kJsonName, path);
  for (const auto& item : v.items()) {
    // Named references rather than structured bindings: clang 14 cannot capture those.
    const std::string& member = item.key();
    const Value& mv = item.value();
    // An exact name wins over a match in another letter case.
    bool exact = false;
    // A first pass just looks for an exact name. With fields "ID" and "id", the member "id" would
    // otherwise land in "ID", which also matches when case is ignored.
    out.Visit([&](std::string_view name, auto&&... f) {
      if (name == member) exact = true;
      (void)sizeof...(f);
    });
    Error err;
    bool done = false;
    out.Visit([&](std::string_view name, auto& field, auto&&...) {
      // Visit cannot be left early, so done turns the remaining calls into no-ops. Among fields
      // that differ only in case, the first declared one gets the member.
      if (done) return;
      if (exact ? name != member : !NameMatches(name, member)) return;
      done = true;
      const std::string sub = path.empty() ? std::string(name) : path + "." + std::string(name);
      err = DecodeInto(mv, field, R::kJsonName, sub);
    });
    if (err) return err;
  }
  return {};
}

// The static type of the field selects the rule at compile time. record and path serve the error
// messages only.
template <class T>
Error DecodeInto(const Value& v, T& out, std::string_view record, const std::string& path) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (IsRecord<T>::value) {
    return DecodeRecordFields(v, out, path);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Decoding into a fresh value means that old contents are not merged in, and that out stays
    // unchanged on failure.
    typename T::value_type inner{};
    if (Error err = DecodeInto(v, inner, record, path)) return err;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return TypeError(v, TypeName<T>(), record, path);
    // Filled aside and moved in at the end, so a bad element leaves the old list intact.
    T items;
    items.reserve(v.size());
    for (const auto& e : v) {
      // Starts from a default value, which a null element leaves alone: [1,null] gives a list of
      // int with 1 and 0.
      typename T::value_type item{};
      if (Error err = DecodeInto(e, item, record, path)) return err;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeError(v, TypeName<T>(), record, path);
    for (const auto& [k, e] : v.items()) {
      typename T::mapped_type item{};
      if (Error err = DecodeInto(e, item, record, path)) return err;
      // Unlike a list, a map is merged into: keys missing from v survive, and entries read before
      // a failure remain.
      out[k] = std::move(item);
    }
    return {};
  } else {
    if (v.is_null()) return {};  // null leaves a plain field as it is
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, "string", record, path);
      out = v.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return TypeError(v, "bool", record, path);
      out = v.template get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(v, TypeName<T>(), record, path);
      out = v.template get<double>();
    } else {
      static_assert(std::is_integral_v<T>, "unsupported record field type");
      if (!v.is_number()) return TypeError(v, TypeName<T>(), record, path);
      // True for unsigned numbers too, hence the second test inside.
      if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
          const uint64_t u = v.template get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return TypeError(v, TypeName<T>(), record, path);
          }
          out = static_cast<T>(u);
        } else {
          const int64_t i = v.template get<int64_t>();
          // Negative numbers are compared as signed and positive ones as unsigned. Casting the
          // maximum of uint64_t to int64_t would make it -1 and refuse valid numbers.
          if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              (i > 0 && static_cast<uint64_t>(i) >
                            static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
            return TypeError(v, TypeName<T>(), record, path);
          }
          out = static_cast<T>(i);
        }
      } else {
        const double d = v.template get<double>();
        // Takes 3.0 but not 3.5; NaN fails the first test. The maximum of int64_t, 2^63 - 1,
        // rounds to 2^63 as a double, so the upper test uses >= against maximum + 1. The cast
        // below would be undefined for a value out of range.
        if (d != std::floor(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
          return TypeError(v, TypeName<T>(), record, path);
        }
        out = static_cast<T>(d);
      }
    }
    return {};
  }
}

// ---- Encoding ----

template <class T>
bool IsEmpty(const T& v) {
  // An optional is empty only when it holds nothing, so a present 0 is still written. A generic
  // Value counts as empty only when null, not when it is "" or [].
  if constexpr (std::is_same_v<T, Value>) return v.is_null();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;  // records are never empty
}

// The counterpart of DecodeInto, appending to out. After an error out holds partial text, which
// MarshalRecord discards.
template <class T>
Error Encode(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    // Marshal sorts the members of a generic value, even inside a record whose own fields keep
    // their declaration order.
    auto text = Marshal(v);
    if (!text.ok()) return text.error();
    out += *text;
  } else if constexpr (IsRecord<T>::value) {
    out += '{';
    bool first = true;
    Error err;
    // Decoding writes through the same Visit, so it need not be const. The cast makes it callable
    // here, and the const field parameter keeps this lambda from changing the record.
    const_cast<T&>(v).Visit([&](std::string_view name, const auto& field, auto&&... opts) {
      if (err) return;
      // Any extra argument counts as the option; its type is not looked at.
      if constexpr (sizeof...(opts) > 0) {
        if (IsEmpty(field)) return;
      }
      if (!first) out += ',';
      // Cleared only once a field is really written, so omitted leading fields leave no stray
      // comma.
      first = false;
      AppendQuoted(out, name);
      out += ':';
      err = Encode(out, field);
    });
    if (err) return err;
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return Encode(out, *v);
  } else if constexpr (IsVector<T>::value) {
    // An absent (empty) list is written as null, as the platform's services expect.
    if (v.empty()) {
      out += "null";
      return {};
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (Error err = Encode(out, v[i])) return err;
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    // An empty map is written as {}, whereas an empty list becomes null.
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, k);
      out += ':';
      if (Error err = Encode(out, e)) return err;
    }
    out += '}';
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return Error("json: unsupported value: " + std::to_string(v));
    out += FormatFloat(v);
  } else {
    static_assert(std::is_integral_v<T>, "unsupported record field type");
    out += std::to_string(v);
  }
  return {};
}

}  // namespace internal

template <class T>
Result<std::string> MarshalRecord(const T& record) {
  std::string out;
  if (Error err = internal::Encode(out, record)) return err;
  return out;
}

// The empty path marks the top level, so a wrong type there is reported against "Go value" rather
// than a field.
template <class T>
Error DecodeRecord(const Value& value, T& record) {
  return internal::DecodeRecordFields(value, record, "");
}

// The whole text is parsed before the record is touched, so a syntax error leaves it unchanged. A
// type error may leave it partly filled.
template <class T>
Error UnmarshalRecord(std::string_view text, T& record) {
  auto value = Unmarshal(text);
  if (!value.ok()) return value.error();
  return DecodeRecord(*value, record);
}

template <class T>
Error CopyByJson(T& dst, const Value* src) {
  if (src == nullptr || src->is_null()) return Error("src cannot be nil");
  // Most values read back from their text exactly as they are: they are decoded directly.
  if (internal::SameAfterText(*src)) {
    if (Error err = DecodeRecord(*src, dst)) {
      return Error("unable to unmarshal into dst: " + err.message());
    }
    return {};
  }
  // The longer way applies what the text would do to the value: 9007199254740993 arrives as
  // 9007199254740992, bad UTF-8 as U+FFFD, and NaN fails in Marshal.
  auto text = Marshal(*src);
  if (!text.ok()) return Error("unable to marshal src: " + text.error().message());
  if (Error err = UnmarshalRecord(*text, dst)) {
    return Error("unable to unmarshal into dst: " + err.message());
  }
  return {};
}

}  // namespace vandrel::json
