// Records of the platform's answers that this service reads with a type of its own. Every
// other answer is read as a generic JSON value.
#pragma once

#include <string>
#include <string_view>

#include "json/codec.h"

namespace vandrel::platform {

// A system variable of a project: FindSystemVariableQuery answers a list of them.
struct SystemVariable {
  static constexpr std::string_view kJsonName = "SystemVariable";
  std::string Uid;
  std::string Type;
  json::Value Value;  // any JSON value, null included

  template <class V>
  void Visit(V&& v) {
    v("uid", Uid);
    v("type", Type);
    v("value", Value);
  }
};

}  // namespace vandrel::platform
