#include "log/writer.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace vandrel::log {

vandrel::Error StreamWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() ||
      std::fflush(stream_) != 0) {
    const int err = errno;
    std::clearerr(stream_);
    return vandrel::Error(std::string("write to console stream: ") + std::strerror(err));
  }
  return {};
}

// Never destroyed: other threads may still log while static objects are torn down at exit.
std::shared_ptr<Writer> StandardOutput() {
  static auto* const writer = new std::shared_ptr<Writer>(std::make_shared<StreamWriter>(stdout));
  return *writer;
}

std::shared_ptr<Writer> StandardError() {
  static auto* const writer = new std::shared_ptr<Writer>(std::make_shared<StreamWriter>(stderr));
  return *writer;
}

}  // namespace vandrel::log
