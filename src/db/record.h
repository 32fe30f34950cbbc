// The row a node writes, built from its field mappings, and the statement that writes it in
// the node's mode. The table write runs the statement; the preview endpoint only shows it.
// Pure functions, no connection involved, safe from any thread.
//
// Values: a text is written as a text and a number as a number: a whole number as a 64-bit
// integer, any other as a double (numbers arrive as doubles, so a whole number beyond 2^53
// arrives rounded, as the job's variables hold it: 2^53 + 1 is written as 2^53). An object or a
// list is written as its JSON text in the shared codec's form (members sorted, <>& escaped),
// so it lands in a text or JSON column as that JSON. true and false have no column value: such
// a mapping is left out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/settings.h"
#include "db/statement.h"

namespace vandrel::db {

struct Record {
  Row row;                 // the mapped columns; a key mapping's column only when also mapped
  std::string key_column;  // the last key mapping's column; empty when there is none
  Param key_value;         // its value; null when there is no key mapping
};

// Told each text the table write logs about a mapping, in order: "未知的数据类型" for a mapping
// left out, and the text of the error that ends the building.
using MappingNote = std::function<void(std::string_view)>;

// The record of `tags`, in list order; a later mapping to the same column replaces the value,
// a later key mapping the key. Fails with "目标字段为空" (a mapping without column) or
// "数据字段为空" (a mapping whose value is absent or null), key mappings included; the first
// failing mapping ends it. `note` may be empty.
Result<Record> BuildRecord(const std::vector<DBClientSettingTag>& tags,
                           const MappingNote& note = {});

// The value a mapping binds: a text, a number (int64_t when whole, else double), or an
// object's or list's JSON text;
// for a key also true or false. Nothing (std::monostate) for true and false in a plain
// mapping, which leaves it out.
Param MappingParam(const json::Value& value, bool key);

// The dialect of a kind the table write writes ("mysql", "postgres", "sqlserver"); nothing
// for the others.
std::optional<Dialect> DialectOf(std::string_view driver_name);

// The statement that writes `record` into `table` in `send_type` mode: "insert" (the row,
// without the key) or "update" (the row and the key, updating the row's other columns of a
// row with the same key). Fails with "未支持的数据发送模式:<mode>" for any other mode, and as
// the statement builders do (an empty row, a NUL in a name).
Result<Statement> BuildWrite(Dialect dialect, std::string_view send_type, std::string_view table,
                             const Record& record);

}  // namespace vandrel::db
