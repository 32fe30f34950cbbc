// Readers of the configuration file formats. Each turns the text of a file into a Node tree
// whose top level is a mapping (an empty document gives an empty mapping).
//   - JSON: numbers are read as doubles, as the platform's other services read them.
//   - YAML: the first document is read; unquoted scalars are typed as a YAML 1.2 reader types
//     them (null, true/false, integers with 0x/0o/0b or leading-0 octal prefixes and "_"
//     separators, decimals, .inf/.nan), and keep their text as written (Node::text); quoted
//     and block scalars are texts; "<<" merge keys are honoured.
//   - TOML: dates and times become their TOML text.
// The error texts are the parser's own (e.g. "invalid character 'x' looking for beginning of
// value", "yaml: line 2, column 3: end of map not found", "toml: line 1, column 5: ...").
// All functions are pure and may be called from any thread.
#pragma once

#include <string_view>

#include "common/error.h"
#include "config/tree.h"

namespace vandrel::config {

Result<Node> ReadJSON(std::string_view text);
Result<Node> ReadYAML(std::string_view text);
Result<Node> ReadTOML(std::string_view text);

}  // namespace vandrel::config
