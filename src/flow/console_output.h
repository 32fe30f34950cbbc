// The console output of one script engine, held to a limit per evaluation: a script that
// logs in a loop would otherwise write gigabytes to standard error before its time runs out.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace vandrel::flow {

// Where one engine's console writes: standard error, at most `limit` bytes (date prefixes
// and line feeds included) from Reset to the next Reset. The line that reaches the limit is
// written as far as it fits (ending in a line feed, cut at a character boundary), then one
// line "<date> console output cut at <limit> bytes", and nothing more until the next Reset.
//
// Thread safety: none; it belongs to one engine and is used on that engine's thread.
class ConsoleOutput {
 public:
  explicit ConsoleOutput(FILE* stream = stderr) : stream_(stream) {}
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Starts the output of a new evaluation.
  void Reset(size_t limit);
  // Bytes a next line may still take; 0 once the output has been cut.
  size_t room() const { return cut_ ? 0 : limit_ - written_; }
  bool cut() const { return cut_; }
  // Writes `line` (a whole line, ending in a line feed) as far as the limit allows.
  void Write(std::string_view line);

 private:
  FILE* const stream_;
  size_t limit_ = 0;
  size_t written_ = 0;
  bool cut_ = false;
};

// The local date and time as the console prefixes lines: "2021/12/01 08:05:09 ".
std::string ConsoleLinePrefix();

}  // namespace vandrel::flow
