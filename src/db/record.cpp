#include "db/record.h"

#include <cmath>

namespace vandrel::db {

namespace {

// A whole number that a 64-bit integer holds exactly binds as one: the same value, but text
// and JSON columns of MySQL then read "9007199254740992" rather than the double's
// "9.007199254740992e15", and SQL Server's "123456789" rather than "1.23457e+008".
Param NumberParam(double number) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::trunc(number) == number && number >= -kLimit && number < kLimit) {
    return static_cast<int64_t>(number);
  }
  return number;
}

}  // namespace

Param MappingParam(const json::Value& value, bool key) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return NumberParam(value.get<double>());
  if (value.is_boolean()) return key ? Param(value.get<bool>()) : Param();
  if (value.is_object() || value.is_array()) {
    // The codec fails only for NaN and infinities, which no decoded value holds.
    auto text = json::Marshal(value);
    return text.ok() ? Param(std::move(*text)) : Param(value.dump());
  }
  return Param();
}

Result<Record> BuildRecord(const std::vector<DBClientSettingTag>& tags, const MappingNote& note) {
  const auto tell = [&note](std::string_view text) {
    if (note) note(text);
  };
  Record record;
  for (const DBClientSettingTag& tag : tags) {
    if (tag.DestField.empty()) {
      tell("目标字段为空");
      return Error("目标字段为空");
    }
    if (tag.SrcField.is_null()) {
      tell("数据字段为空");
      return Error("数据字段为空");
    }
    Param value = MappingParam(tag.SrcField, tag.IsPrimaryKey);
    if (tag.IsPrimaryKey) {
      record.key_column = tag.DestField;
      record.key_value = std::move(value);
    } else if (std::holds_alternative<std::monostate>(value)) {
      tell("未知的数据类型");
    } else {
      record.row[tag.DestField] = std::move(value);
    }
  }
  return record;
}

std::optional<Dialect> DialectOf(std::string_view driver_name) {
  if (driver_name == "mysql") return Dialect::kMySQL;
  if (driver_name == "postgres") return Dialect::kPostgres;
  if (driver_name == "sqlserver") return Dialect::kSQLServer;
  return std::nullopt;
}

Result<Statement> BuildWrite(Dialect dialect, std::string_view send_type, std::string_view table,
                             const Record& record) {
  if (send_type == "insert") return BuildInsert(dialect, table, record.row);
  if (send_type == "update") {
    // Without a key mapping the key column is empty and the database rejects the statement.
    return BuildUpsert(dialect, table, record.row, record.key_column, record.key_value);
  }
  return Error("未支持的数据发送模式:" + std::string(send_type));
}

}  // namespace vandrel::db
