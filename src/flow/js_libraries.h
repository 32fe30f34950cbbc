// The two JavaScript libraries every script can use: moment.js 2.29.1 (readable universal
// module build, defines the global `moment`) and Lodash 4.17.15 (minified build, defines the
// global `_`). Their texts are compiled into the binary from the pinned npm packages.
//
// The texts are immutable; read them from any thread.
#pragma once

#include <string_view>

namespace vandrel::flow {

std::string_view Moment();
std::string_view Lodash();

}  // namespace vandrel::flow
