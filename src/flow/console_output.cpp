#include "flow/console_output.h"

#include <fmt/format.h>

#include <ctime>

namespace vandrel::flow {
namespace {

// Cuts `line` back to at most `max` bytes without splitting a UTF-8 character.
std::string_view Utf8Head(std::string_view line, size_t max) {
  if (line.size() <= max) return line;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

}  // namespace

std::string ConsoleLinePrefix() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[32];
  strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  return prefix;
}

void ConsoleOutput::Reset(size_t limit) {
  limit_ = limit;
  written_ = 0;
  cut_ = false;
}

void ConsoleOutput::Write(std::string_view line) {
  if (cut_) return;
  if (line.size() <= limit_ - written_) {
    fwrite(line.data(), 1, line.size(), stream_);
    written_ += line.size();
    return;
  }
  // The head that fits and the line saying where the output was cut go out in one write,
  // so that concurrent scripts' lines do not come between them.
  std::string text;
  const size_t room = limit_ - written_;
  if (room > 0) {
    text = Utf8Head(line, room - 1);
    text += '\n';
  }
  text += fmt::format("{}console output cut at {} bytes\n", ConsoleLinePrefix(), limit_);
  fwrite(text.data(), 1, text.size(), stream_);
  written_ = limit_;
  cut_ = true;
}

}  // namespace vandrel::flow
