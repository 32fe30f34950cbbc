#include "http/swagger_doc.h"

#include <map>
#include <mutex>

#include "json/codec.h"

namespace vandrel::http {
namespace {

// Placeholders: {{marshal .Schemes}}, {{escape .Description}}, {{.Title}}, {{.Version}},
// {{.Host}}, {{.BasePath}}.
constexpr std::string_view kTemplate = R"DOC({
    "schemes": {{marshal .Schemes}},
    "swagger": "2.0",
    "info": {
        "description": "{{escape .Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/columns": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "tags": [
                    "流程引擎数据库网关节点"
                ],
                "summary": "获取表字段",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "type": "string",
                        "description": "数据库类型",
                        "name": "driverName",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "数据库地址",
                        "name": "host",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "integer",
                        "description": "数据库端口",
                        "name": "port",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "用户名",
                        "name": "username",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "密码",
                        "name": "password",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "数据库名",
                        "name": "dbName",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "表名",
                        "name": "tableName",
                        "in": "query",
                        "required": true
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "type": "array",
                            "items": {
                                "type": "string"
                            }
                        }
                    },
                    "400": {
                        "description": "{error:{code:0,message:数据错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "403": {
                        "description": "数据源不在允许范围内 (HTTP.AllowedDatabaseHosts, HTTP.AllowedSqliteDirs)",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/debug": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "tags": [
                    "流程引擎数据库网关节点"
                ],
                "summary": "检查数据库配置是否能ping通",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "description": "数据库配置",
                        "name": "setting",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/entity.DBClientSettings"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/entity.StatusResult"
                        }
                    },
                    "400": {
                        "description": "{error:{code:0,message:数据错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "403": {
                        "description": "数据源不在允许范围内 (HTTP.AllowedDatabaseHosts, HTTP.AllowedSqliteDirs)",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        },
        "/preview": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "tags": [
                    "流程引擎数据库网关节点"
                ],
                "summary": "预览节点将写入的数据和语句(不写入)",
                "description": "按任务的步骤解析配置中的模版(平台变量#$…保持原样并列入warnings)、生成记录和语句,不写入数据库。失败时返回任务将得到的错误信息。unknownColumns 来自数据源的表结构,无法在短时间内读取时为空并在warnings中说明。",
                "parameters": [
                    {
                        "type": "string",
                        "description": "项目ID, 默认default",
                        "name": "x-request-project",
                        "in": "header"
                    },
                    {
                        "description": "节点配置与流程变量",
                        "name": "preview",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/entity.PreviewRequest"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/entity.PreviewResult"
                        }
                    },
                    "400": {
                        "description": "{error:{code:0,message:数据错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "401": {
                        "description": "{error:{code:0,message:未授权}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "429": {
                        "description": "{error:{code:0,message:请求过于频繁}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    },
                    "500": {
                        "description": "{error:{code:0,message:服务器错误}}",
                        "schema": {
                            "$ref": "#/definitions/entity.ErrorResult"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "entity.DBClientSettingTag": {
            "type": "object",
            "properties": {
                "destField": {
                    "type": "string"
                },
                "isPrimaryKey": {
                    "type": "boolean"
                },
                "srcField": {
                    "type": "object"
                }
            }
        },
        "entity.DBClientSettings": {
            "type": "object",
            "properties": {
                "dbName": {
                    "type": "string"
                },
                "driverName": {
                    "type": "string"
                },
                "filepath": {
                    "type": "string"
                },
                "host": {
                    "type": "string"
                },
                "password": {
                    "type": "string"
                },
                "port": {
                    "type": "integer"
                },
                "sendType": {
                    "type": "string"
                },
                "serverName": {
                    "type": "string"
                },
                "tableName": {
                    "type": "string"
                },
                "tags": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/entity.DBClientSettingTag"
                    }
                },
                "timeout": {
                    "type": "integer"
                },
                "username": {
                    "type": "string"
                }
            }
        },
        "entity.ErrorItem": {
            "type": "object",
            "properties": {
                "code": {
                    "description": "错误码",
                    "type": "integer"
                },
                "message": {
                    "description": "错误信息",
                    "type": "string"
                }
            }
        },
        "entity.ErrorResult": {
            "type": "object",
            "properties": {
                "error": {
                    "description": "错误项",
                    "$ref": "#/definitions/entity.ErrorItem"
                }
            }
        },
        "entity.PreviewRequest": {
            "type": "object",
            "properties": {
                "config": {
                    "description": "节点配置(对象, 或任务头config的JSON文本)",
                    "type": "object"
                },
                "variables": {
                    "description": "流程变量",
                    "type": "object"
                }
            }
        },
        "entity.PreviewResult": {
            "type": "object",
            "properties": {
                "data": {
                    "description": "将写入的记录(字段名到值)",
                    "type": "object"
                },
                "sql": {
                    "description": "将执行的语句(值已代入, 与语句日志相同)",
                    "type": "string"
                },
                "unknownColumns": {
                    "description": "表中不存在的字段",
                    "type": "array",
                    "items": {
                        "type": "string"
                    }
                },
                "warnings": {
                    "description": "提示: 未解析的平台变量、不写入的映射、未能检查的表结构等",
                    "type": "array",
                    "items": {
                        "type": "string"
                    }
                }
            }
        },
        "entity.StatusResult": {
            "type": "object",
            "properties": {
                "status": {
                    "description": "状态(OK)",
                    "type": "string"
                }
            }
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {
            "type": "apiKey",
            "name": "Authorization",
            "in": "header"
        }
    }
})DOC";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Tabs become \t and double quotes \" (an already escaped \\" becomes \\\"), so that the text
// stands inside a JSON string.
std::string Escape(std::string s) {
  ReplaceAll(s, "\t", "\\t");
  ReplaceAll(s, "\"", "\\\"");
  ReplaceAll(s, "\\\\\"", "\\\\\\\"");
  return s;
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
  std::string description = info.Description;
  ReplaceAll(description, "\n", "\\n");
  // Each value is put in at the position of its placeholder in the template, so that a value
  // that happens to look like a placeholder stays as it is.
  const std::pair<std::string_view, std::string> values[] = {
      {"{{marshal .Schemes}}", Marshal(info.Schemes)},
      {"{{escape .Description}}", Escape(description)},
      {"{{.Title}}", info.Title},
      {"{{.Version}}", info.Version},
      {"{{.Host}}", info.Host},
      {"{{.BasePath}}", info.BasePath},
  };
  std::string out;
  out.reserve(kTemplate.size() + 256);
  size_t pos = 0;
  while (pos < kTemplate.size()) {
    const size_t open = kTemplate.find("{{", pos);
    if (open == std::string_view::npos) break;
    bool matched = false;
    for (const auto& [placeholder, value] : values) {
      if (kTemplate.compare(open, placeholder.size(), placeholder) == 0) {
        out.append(kTemplate.substr(pos, open - pos));
        out += value;
        pos = open + placeholder.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out.append(kTemplate.substr(pos, open + 2 - pos));
      pos = open + 2;
    }
  }
  out.append(kTemplate.substr(pos));
  return out;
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
