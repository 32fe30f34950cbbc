/*
 * Formats each record as one complete string, date prefix first, then location and details in
 * colour, and hands it to the current writer through Write. The output pointer is the only state
 * that changes; output_mu guards it and is held to read or replace it, not during the write.
 */
#include "db/statement_log.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace vandrel::db {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";

std::mutex output_mu;
// Null until an output is set; callers hold output_mu while they use the reference.
std::shared_ptr<log::Writer>& Output() {
  static std::shared_ptr<log::Writer> out;
  return out;
}

// The returned copy keeps the writer alive for the record in progress, even if
// SetStatementLogOutput replaces it meanwhile.
std::shared_ptr<log::Writer> CurrentOutput() {
  std::lock_guard lock(output_mu);
  if (!Output()) return log::StandardOutput();
  return Output();
}

// Every record starts on a fresh line of its own, with the local date and time.
std::string Prefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own tm; plain localtime may share one buffer between threads.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return fmt::format("\r\n{} ", stamp);
}

std::string Location(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

void Write(std::string record) {
  record += '\n';
  (void)CurrentOutput()->Write(record);  // a console that cannot be written loses the record
}

}  // namespace

void SetStatementLogOutput(std::shared_ptr<log::Writer> out) {
  std::lock_guard lock(output_mu);
  Output() = std::move(out);
}

void LogStatement(const std::source_location& where, std::chrono::nanoseconds elapsed, int64_t rows,
                  std::string_view explained, const Error& err) {
  // The conversion to double keeps the fraction: 1,234,567 ns becomes 1.234567 and prints as
  // 1.235ms.
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  // Zero is a known count and prints as 0.
  const std::string shown_rows = rows < 0 ? std::string("-") : std::to_string(rows);
  std::string record = Prefix();
  if (err) {
    // The reset before the line break ends the error's colour; the one before the statement leaves
    // its text in the default colour.
    record += fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRedBold, Location(where),
                          kMagentaBold, err.message(), kReset, kYellow, ms, kBlueBold, shown_rows,
                          kReset, explained);
  } else {
    record += fmt::format("{}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kGreen, Location(where), kReset,
                          kYellow, ms, kBlueBold, shown_rows, kReset, explained);
  }
  Write(std::move(record));
}

void LogNote(const std::source_location& where, std::string_view text) {
  Write(Prefix() + fmt::format("{}{} {}{}", kYellow, Location(where), text, kReset));
}

void LogOpenError(const std::source_location& where, const Error& err) {
  Write(Prefix() + fmt::format("{}{}\n{}{}[error] {}failed to initialize database, got error {}",
                               kMagenta, Location(where), kReset, kRed, kReset, err.message()));
}

}  // namespace vandrel::db
