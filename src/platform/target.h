// Target: where a JSON answer of the platform goes, the caller's own value, passed by
// reference (so a call cannot be made without one). A generic json::Value takes the answer as
// it is (objects as text-keyed maps, lists, every number a double); a record (see
// json/codec.h) or a list of records is filled by the codec's record rules (member names
// matched without regard to case, unknown members ignored).
//
// A Target refers to the caller's value: it must not outlive it, and one value must not be
// the target of two calls at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "json/codec.h"

namespace vandrel::platform {

class Target {
 public:
  Target(json::Value& value)  // NOLINT: implicit on purpose
      : decode_([&value](json::Value v) {
          value = std::move(v);
          return Error();
        }) {}

  template <class T, class = std::void_t<decltype(T::kJsonName)>>
  Target(T& record)  // NOLINT
      : decode_([&record](json::Value v) { return json::DecodeRecord(v, record); }) {}

  template <class T>
  Target(std::vector<T>& list)  // NOLINT
      : decode_([&list](json::Value v) { return DecodeList(v, list); }) {}

  // Decodes the JSON text `body` into the target. Errors: the decoder's message.
  Error Decode(std::string_view body) const {
    Result<json::Value> v = json::Unmarshal(body);
    if (!v.ok()) return v.error();
    return decode_(std::move(v).value());
  }

 private:
  template <class T>
  static Error DecodeList(const json::Value& v, std::vector<T>& list) {
    if (v.is_null()) {
      list.clear();
      return {};
    }
    if (!v.is_array()) {
      return Error("json: cannot unmarshal " + std::string(v.type_name()) +
                   " into Go value of type []" + std::string(ElementName<T>()));
    }
    std::vector<T> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if constexpr (std::is_same_v<T, json::Value>) {
        out[i] = v[i];
      } else {
        if (Error err = json::DecodeRecord(v[i], out[i])) return err;
      }
    }
    list = std::move(out);
    return {};
  }

  template <class T>
  static std::string_view ElementName() {
    if constexpr (std::is_same_v<T, json::Value>) {
      return "interface {}";
    } else {
      return T::kJsonName;
    }
  }

  std::function<Error(json::Value)> decode_;
};

}  // namespace vandrel::platform
