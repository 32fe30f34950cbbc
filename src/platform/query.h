// The query of the platform's query operations. A query value (Query) is any value the shared
// codec can write: as a rule a QueryOption record, else a generic JSON value, another record,
// a list or a text-keyed map. It travels JSON-encoded in the query parameter "query" (or as
// the body of PostLatest and PostQuery).
//
// Plain values; safe to share once built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/codec.h"

namespace vandrel::platform {

// One key/value pair of an aggregation stage, written as {"Key": ..., "Value": ...}.
struct PipelineElement {
  static constexpr std::string_view kJsonName = "E";
  std::string Key;
  json::Value Value;

  template <class V>
  void Visit(V&& v) {
    v("Key", Key);
    v("Value", Value);
  }
};

// An aggregation stage: its pairs in order.
using PipelineStage = std::vector<PipelineElement>;

// The query record of the platform's query services. Filter, Project, Sort and Pipeline are
// MongoDB documents (filter, projection, sort, aggregation pipeline) that the services apply;
// the client gives no member a meaning of its own. Members that are absent or empty are left
// out of the JSON.
struct QueryOption {
  static constexpr std::string_view kJsonName = "QueryOption";
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int> Sort;
  std::map<std::string, json::Value> Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  std::map<std::string, json::Value> Project;
  std::map<std::string, json::Value> GroupFields;
  std::map<std::string, json::Value> GroupBy;
  std::optional<bool> HasForeignKey;
  std::vector<json::Value> QueryLookupList;
  std::optional<bool> SortFirst;
  std::vector<PipelineStage> Pipeline;

  template <class V>
  void Visit(V&& v) {
    v("limit", Limit, json::kOmitEmpty);
    v("skip", Skip, json::kOmitEmpty);
    v("sort", Sort, json::kOmitEmpty);
    v("filter", Filter, json::kOmitEmpty);
    v("withCount", WithCount, json::kOmitEmpty);
    v("withoutBody", WithoutBody, json::kOmitEmpty);
    v("project", Project, json::kOmitEmpty);
    v("groupFields", GroupFields, json::kOmitEmpty);
    v("groupBy", GroupBy, json::kOmitEmpty);
    v("hasForeignKey", HasForeignKey, json::kOmitEmpty);
    v("queryLookupList", QueryLookupList, json::kOmitEmpty);
    v("sortFirst", SortFirst, json::kOmitEmpty);
    v("pipeline", Pipeline, json::kOmitEmpty);
  }
};

// A query value, kept as a copy and encoded when the request is made.
class Query {
 public:
  template <class T>
  Query(const T& value)  // NOLINT: implicit on purpose
      : encode_([value] { return json::MarshalRecord(value); }) {}
  Query(const json::Value& value)  // NOLINT
      : encode_([value] { return json::Marshal(value); }) {}

  // The JSON text. Errors: the encoder's (e.g. "json: unsupported value: NaN").
  Result<std::string> Encode() const { return encode_(); }

 private:
  std::function<Result<std::string>()> encode_;
};

}  // namespace vandrel::platform
