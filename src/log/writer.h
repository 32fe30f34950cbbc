// Writer: a destination for whole log lines (standard output, standard error, rotating files,
// or a buffer in tests). The logger hands each line, line feed included, to one Write call.
//
// Thread safety: implementations must accept Write from several threads at once; StreamWriter
// serialises its writes with a lock of its own.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/error.h"

namespace vandrel::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `line` completely or returns why it could not.
  virtual vandrel::Error Write(std::string_view line) = 0;
};

// Writes to a C stream (stdout or stderr) and flushes after every line, so that lines reach
// the console in the order they were written even when the process ends abruptly.
class StreamWriter : public Writer {
 public:
  // REQUIRES: `stream` stays open for the life of the writer.
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  vandrel::Error Write(std::string_view line) override;

 private:
  std::mutex mu_;
  std::FILE* const stream_;
};

// The process-wide writers of the two console streams.
std::shared_ptr<Writer> StandardOutput();
std::shared_ptr<Writer> StandardError();

}  // namespace vandrel::log
