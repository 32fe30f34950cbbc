#include "flow/extra.h"

#include <fmt/format.h>

namespace vandrel::flow {

// Platform-backed lookups are not available yet: such a path fails like any variable that
// does not exist.
Result<json::PathResult> FindExtra(const Context& /*ctx*/, platform::Client* /*api*/,
                                   std::string_view path, std::string_view /*variables*/) {
  return Error(fmt::format("变量值[{}]不存在或格式不正确", path));
}

}  // namespace vandrel::flow
