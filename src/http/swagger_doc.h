// The API description document: a Swagger 2.0 text describing GET /columns and POST /debug,
// rendered from its fixed part (swagger.json, compiled in) and the variable values of
// SwaggerInfo. The document is
// registered under the name "swagger" in the process-wide document registry when the program
// starts; the viewer reads it from there.
//
// Thread safety: SwaggerInfo is constant; ReadDoc and the registry may be used from any thread
// (the registry is filled before main runs and only read afterwards).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::http {

struct SwaggerInfoProps {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

extern const SwaggerInfoProps SwaggerInfo;

// The document rendered with SwaggerInfo: JSON indented by four spaces, no final line break.
std::string ReadDoc();
// The document rendered with other values (each written as a JSON text).
std::string RenderDoc(const SwaggerInfoProps& info);

// The process-wide registry of description documents.
void RegisterDoc(std::string name, std::function<std::string()> read);
// The document registered under `name`; false when there is none.
bool ReadRegisteredDoc(std::string_view name, std::string* doc);

}  // namespace vandrel::http
