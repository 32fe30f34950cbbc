#include "flow/js_libraries.h"

// Provided by the embedded copies of the npm files (see CMakeLists.txt).
extern "C" const char vandrel_moment_js[];
extern "C" const char vandrel_moment_js_end[];
extern "C" const char vandrel_lodash_js[];
extern "C" const char vandrel_lodash_js_end[];

namespace vandrel::flow {

std::string_view Moment() {
  return {vandrel_moment_js, static_cast<size_t>(vandrel_moment_js_end - vandrel_moment_js)};
}

std::string_view Lodash() {
  return {vandrel_lodash_js, static_cast<size_t>(vandrel_lodash_js_end - vandrel_lodash_js)};
}

}  // namespace vandrel::flow
