// CapturedLog: a log::Writer that keeps every line written to it, for tests that check what the
// service logs (the process log, the statement log) instead of printing it. DiscardLog throws
// the lines away, for tests that only need a log to be set. Header-only.
//
// Thread safety: Write and the accessors may be called from any thread at once; one mutex
// guards the kept lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "log/writer.h"

namespace vandrel::testing {

class CapturedLog : public log::Writer {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }

  // The lines written so far, in order, each as it was written (with its line end, if any).
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines written so far, joined as they were written.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }
  // Whether some line contains `what`.
  bool Contains(std::string_view what) const {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  }
  // How often `what` occurs in the joined text (occurrences may overlap).
  size_t Count(std::string_view what) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class DiscardLog : public log::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

}  // namespace vandrel::testing
