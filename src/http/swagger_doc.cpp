#include "http/swagger_doc.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/codec.h"

// The document without the values SwaggerInfo gives, compiled in by the build from
// swagger.json (cmake/embed.cmake): the members those values fill hold empty texts there, in
// their places; the schemes are not in it.
extern "C" const char vandrel_swagger_json[], vandrel_swagger_json_end[];

namespace vandrel::http {
namespace {

// Keeps the members in the order the file writes them.
using Document = nlohmann::ordered_json;

const Document& FixedPart() {
  static const Document* doc = new Document(Document::parse(std::string_view(
      vandrel_swagger_json, static_cast<size_t>(vandrel_swagger_json_end - vandrel_swagger_json))));
  return *doc;
}

std::string Marshal(const std::vector<std::string>& list) {
  if (list.empty()) return "null";
  auto text = json::Marshal(json::Value(list));
  return text.ok() ? *text : "null";
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::function<std::string()>, std::less<>> docs;
};

Registry& Docs() {
  static Registry* registry = new Registry;
  return *registry;
}

// The service's document is registered before main runs.
[[maybe_unused]] const bool registered = [] {
  RegisterDoc("swagger", ReadDoc);
  return true;
}();

}  // namespace

const SwaggerInfoProps SwaggerInfo{"",
                                   "",
                                   "/vandrel",
                                   {"http", "https"},
                                   "流程引擎数据库网关节点",
                                   "流程引擎数据库网关节点接口文档"};

std::string RenderDoc(const SwaggerInfoProps& info) {
  Document doc = FixedPart();
  doc["info"]["description"] = info.Description;
  doc["info"]["title"] = info.Title;
  doc["info"]["version"] = info.Version;
  doc["host"] = info.Host;
  doc["basePath"] = info.BasePath;
  // Four spaces a level, no final line break. The schemes lead the document on one line, as
  // the codec writes a list ("null" for none).
  const std::string rest = doc.dump(4, ' ', false, Document::error_handler_t::replace);
  return "{\n    \"schemes\": " + Marshal(info.Schemes) + "," + rest.substr(1);
}

std::string ReadDoc() { return RenderDoc(SwaggerInfo); }

void RegisterDoc(std::string name, std::function<std::string()> read) {
  Registry& r = Docs();
  std::lock_guard lock(r.mu);
  r.docs.insert_or_assign(std::move(name), std::move(read));
}

bool ReadRegisteredDoc(std::string_view name, std::string* doc) {
  Registry& r = Docs();
  std::function<std::string()> read;
  {
    std::lock_guard lock(r.mu);
    const auto it = r.docs.find(name);
    if (it == r.docs.end()) return false;
    read = it->second;
  }
  *doc = read();
  return true;
}

}  // namespace vandrel::http
