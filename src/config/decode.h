// The lenient decoder that fills Config from a Node tree, the way the platform's other services
// decode their configuration (weakly typed input):
//   - keys match field names in any letter case; unknown keys are ignored; absent keys, null
//     values and empty mappings leave the field as it is;
//   - integer fields take integers, decimals (truncated toward zero), booleans (1/0) and texts in
//     integer-literal syntax ("8080", "0x1F"; an empty text is 0); a value that does not fit the
//     field is an error, never wrapped or clipped (a negative value for an unsigned field too);
//   - boolean fields take booleans, numbers (non-zero is true) and texts "1", "t", "true",
//     "TRUE", "True", "0", "f", ... (an empty text is false);
//   - text fields take texts, numbers in plain decimal notation, booleans as "1"/"0", and
//     unquoted YAML scalars as they are written;
//   - list fields take lists, and a single text split at "," (an empty text gives an empty
//     list); any other single value becomes a one-element list.
// Every field that cannot be converted is reported, and the errors are listed sorted:
//   1 error(s) decoding:
//
//   * cannot parse 'HTTP.Port' as int: strconv.ParseInt: parsing "abc": invalid syntax
// Pure; any thread may call it.
#pragma once

#include "common/error.h"
#include "config/config.h"
#include "config/tree.h"

namespace vandrel::config {

// REQUIRES: root.is_map()
Error DecodeConfig(const Node& root, Config& out);

}  // namespace vandrel::config
