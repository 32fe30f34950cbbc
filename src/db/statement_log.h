// The statement log of the write connections: one record per statement on standard output,
// apart from the service log. A record names the source line of the write, the elapsed time
// in milliseconds with three decimals, the affected rows and the statement with its values
// written in, in colour; a failed statement also shows the error. Connection settings never
// enter a record, so no password can show here.
//
// Thread safety: records may be written from any thread; each is handed to the writer in one
// call, so records of concurrent writes do not interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "common/error.h"
#include "log/writer.h"

namespace vandrel::db {

// Sends the records to `out` from now on; null selects standard output (the default).
// Tests capture the records with it, and benchmarks send them where they cost nothing.
void SetStatementLogOutput(std::shared_ptr<log::Writer> out);

// Records one executed statement. `rows` < 0 means unknown (written "-"); `err` set marks
// a failed statement.
void LogStatement(const std::source_location& where, std::chrono::nanoseconds elapsed, int64_t rows,
                  std::string_view explained, const Error& err);

// Records a remark about a write in one line (after the date and time), e.g. that a job's
// row was skipped because the job was written before.
void LogNote(const std::source_location& where, std::string_view text);

// Records a connection that could not be opened or pinged.
void LogOpenError(const std::source_location& where, const Error& err);

}  // namespace vandrel::db
