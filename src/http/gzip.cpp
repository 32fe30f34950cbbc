// The response-compression layer: answers of the rest of the chain are gzip-compressed at the
// best level when the client accepts gzip and the path is not excluded.
#include <zlib.h>

#include <memory>
#include <set>

#include "http/middleware.h"

namespace vandrel::http {
namespace {

struct GzipRules {
  std::set<std::string> excluded_extensions;
  std::vector<std::string> excluded_paths;
};

// The extension of the last path segment, from its last "." (empty when it has none).
std::string_view Extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

std::string Compress(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

HandlerFunc GzipMiddleware(const GzipSettings& settings) {
  auto rules = std::make_shared<GzipRules>();
  // The configured list replaces the usual image extensions (.png, .gif, .jpeg, .jpg).
  rules->excluded_extensions.insert(settings.excluded_extensions.begin(),
                                    settings.excluded_extensions.end());
  rules->excluded_paths = settings.excluded_paths;

  return [rules](Request& r) {
    if (!Contains(r.GetHeader("Accept-Encoding"), "gzip") ||
        Contains(r.GetHeader("Connection"), "Upgrade") ||
        Contains(r.GetHeader("Content-Type"), "text/event-stream")) {
      return;
    }
    const std::string& path = r.Path();
    if (rules->excluded_extensions.count(std::string(Extension(path))) != 0) return;
    for (const auto& p : rules->excluded_paths) {
      if (path.compare(0, p.size(), p) == 0) return;
    }
    std::vector<std::string> vary_before;
    const auto range = r.ResponseHeader().equal_range(bhttp::field::vary);
    for (auto it = range.first; it != range.second; ++it) vary_before.emplace_back(it->value());
    r.ResponseHeader().set(bhttp::field::content_encoding, "gzip");
    r.ResponseHeader().set(bhttp::field::vary, "Accept-Encoding");
    try {
      r.Next();
    } catch (...) {
      // The fault-catching layer answers in plain text of its own: do not label it gzip.
      r.ResponseHeader().erase(bhttp::field::content_encoding);
      r.ResponseHeader().erase(bhttp::field::vary);
      for (const auto& v : vary_before) r.ResponseHeader().insert(bhttp::field::vary, v);
      throw;
    }
    // A length set by a handler described the plain body.
    r.ResponseHeader().erase(bhttp::field::content_length);
    const int status = r.status();
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (r.Written() && !bodiless) r.ReplaceResponseBody(Compress(r.ResponseBody()));
  };
}

}  // namespace vandrel::http
