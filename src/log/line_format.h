// The two line formats of the logger: text ("time=... level=info msg=... key=value") and JSON
// (one compact object per line). Both end each line with a line feed and write the time as
// local time with its zone offset ("2021-12-01T08:05:09+08:00", "Z" when the offset is zero).
//
// A caller's field named "time", "msg" or "level" would collide with the line's own members, so
// it is written as "fields.time", "fields.msg" or "fields.level".
//
// All functions are pure apart from reading the process's time zone, and may be called from any
// thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/quote.h"
#include "log/log.h"

namespace vandrel::log {

// One line before formatting. `fields` must outlive the record.
struct Record {
  std::chrono::system_clock::time_point time;
  int level = kInfo;
  std::string_view msg;
  const std::map<std::string, FieldValue>* fields = nullptr;
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" for other numbers.
std::string_view LevelName(int level);

// Local time of `time`, to the second, with the zone offset.
std::string FormatTime(std::chrono::system_clock::time_point time);

// Appends a text-format value: as it is when it holds only letters, digits and "-./@^_+" (the
// empty value included), otherwise in double quotes with backslash escapes for quotes,
// backslashes, non-printable characters and bytes that are not UTF-8.
void AppendTextValue(std::string& out, std::string_view value);

// The plain text of a field value as the text format shows it (before quoting).
std::string FieldText(const FieldValue& value);

// "time", "level", "msg" (left out when empty), then the other fields sorted by name.
std::string FormatText(const Record& record);

// "level", "msg", "time" and the other fields, all members sorted by name.
std::string FormatJSON(const Record& record);

}  // namespace vandrel::log
