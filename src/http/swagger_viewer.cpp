/*
 * Answers requests for the API document viewer from memory. The embedded files are declared as
 * pairs of begin and end symbols and gathered in one constant table with their names and content
 * types. The handler reduces the request path to its last segment, has doc.json rendered through
 * the document registry, and looks up other names in the table. A further file needs both a symbol
 * declaration and a table row.
 */
#include "http/swagger_viewer.h"

#include <string_view>

#include "http/swagger_doc.h"

// The viewer files, compiled in by the build (cmake/embed.cmake).
#define VANDREL_EMBEDDED(sym) extern "C" const char sym[], sym##_end[];
VANDREL_EMBEDDED(vandrel_swagger_index_html)
VANDREL_EMBEDDED(vandrel_swagger_favicon_16x16_png)
VANDREL_EMBEDDED(vandrel_swagger_favicon_32x32_png)
VANDREL_EMBEDDED(vandrel_swagger_oauth2_redirect_html)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_css)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_css_map)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_js)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_js_map)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_bundle_js)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_bundle_js_map)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_standalone_preset_js)
VANDREL_EMBEDDED(vandrel_swagger_swagger_ui_standalone_preset_js_map)
#undef VANDREL_EMBEDDED

namespace vandrel::http {
namespace {

// The content is the range from begin up to, but not including, end, so it needs no terminating
// zero.
struct ViewerFile {
  std::string_view name;
  std::string_view content_type;
  const char* begin;
  const char* end;
};

#define VANDREL_FILE(name, type, sym) \
  { name, type, sym, sym##_end }
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kCSS = "text/css; charset=utf-8";
constexpr std::string_view kJS = "application/javascript";
constexpr std::string_view kPNG = "image/png";
constexpr std::string_view kMap = "application/json";

// Names are compared exactly, case included. No row has an empty name, so a path ending in a slash
// gets the 404.
const ViewerFile kFiles[] = {
    VANDREL_FILE("index.html", kHTML, vandrel_swagger_index_html),
    VANDREL_FILE("favicon-16x16.png", kPNG, vandrel_swagger_favicon_16x16_png),
    VANDREL_FILE("favicon-32x32.png", kPNG, vandrel_swagger_favicon_32x32_png),
    VANDREL_FILE("oauth2-redirect.html", kHTML, vandrel_swagger_oauth2_redirect_html),
    VANDREL_FILE("swagger-ui.css", kCSS, vandrel_swagger_swagger_ui_css),
    VANDREL_FILE("swagger-ui.css.map", kMap, vandrel_swagger_swagger_ui_css_map),
    VANDREL_FILE("swagger-ui.js", kJS, vandrel_swagger_swagger_ui_js),
    VANDREL_FILE("swagger-ui.js.map", kMap, vandrel_swagger_swagger_ui_js_map),
    VANDREL_FILE("swagger-ui-bundle.js", kJS, vandrel_swagger_swagger_ui_bundle_js),
    VANDREL_FILE("swagger-ui-bundle.js.map", kMap, vandrel_swagger_swagger_ui_bundle_js_map),
    VANDREL_FILE("swagger-ui-standalone-preset.js", kJS,
                 vandrel_swagger_swagger_ui_standalone_preset_js),
    VANDREL_FILE("swagger-ui-standalone-preset.js.map", kMap,
                 vandrel_swagger_swagger_ui_standalone_preset_js_map),
};
#undef VANDREL_FILE

}  // namespace

HandlerFunc SwaggerHandler() {
  return [](Request& r) {
    const std::string& param = r.Param();
    // Directories before the last slash are ignored: "/index.html" and "/a/index.html" both give
    // "index.html", and a text without a slash is used whole.
    const size_t slash = param.rfind('/');
    const std::string_view name =
        std::string_view(param).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == "doc.json") {
      std::string doc;
      // The document is rendered anew on each request; when none is registered, control falls
      // through to the 404 below.
      if (ReadRegisteredDoc("swagger", &doc)) {
        r.Write(200, "application/json; charset=utf-8", std::move(doc));
        return;
      }
    } else {
      for (const ViewerFile& f : kFiles) {
        if (f.name == name) {
          // Building the string from both ends keeps zero bytes, which a PNG contains.
          r.Write(200, f.content_type, std::string(f.begin, f.end));
          return;
        }
      }
    }
    r.Write(404, "text/plain; charset=utf-8", "404 page not found");
  };
}

}  // namespace vandrel::http
