// A clean-up function: releases what one start step set up. Empty means nothing to release.
#pragma once

#include <functional>

namespace vandrel {

using Cleanup = std::function<void()>;

}  // namespace vandrel
