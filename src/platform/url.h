// URL building for the platform's services: scheme "://" host "/" path, then "?" and the
// query when there is one. Paths are percent-encoded the way URL paths are (a blank, "?" or "#"
// is escaped). An identifier inserted into a path (an id, a table name) is escaped as one
// path segment, "/" included, so that what arrives with a job cannot reach another resource
// by adding segments. The query is form-encoded (blank as "+", everything but letters, digits
// and "-", "_", ".", "~" escaped) with its parameters in ascending order of name.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vandrel::platform {

// Query parameters by name; a std::map keeps them in ascending order of name.
using QueryParams = std::map<std::string, std::string>;

// `path` percent-encoded as a URL path ("/" kept as the separator).
std::string PathEscape(std::string_view path);

// `text` percent-encoded as one path segment ("/" escaped as %2F).
std::string SegmentEscape(std::string_view text);

// `text` form-encoded as a query name or value.
std::string QueryEscape(std::string_view text);

// "name=value" pairs joined by "&", names in ascending order; empty for no parameters.
std::string EncodeQuery(const QueryParams& params);

// The whole URL around an already escaped path. One "/" separates host and path (a path that
// begins with "/" does not get a second one).
std::string BuildURL(std::string_view scheme, std::string_view host, std::string_view escaped_path,
                     const QueryParams& params);

}  // namespace vandrel::platform
