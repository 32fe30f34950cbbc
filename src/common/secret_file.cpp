#include "common/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vandrel {
namespace {

std::string SystemError(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Closes the descriptor when the read is over, whichever way it ends.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadSecretFile(std::string_view setting, const std::string& path) {
  const std::string named = std::string(setting) + ": ";
  // Not blocking: opening a FIFO nobody writes to would wait for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error(named + "cannot read " + path + ": " + SystemError(errno));
  FileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(named + "cannot read " + path + ": " + SystemError(errno));
  if (!S_ISREG(st.st_mode)) return Error(named + path + " is not a regular file");
  const std::string too_large =
      named + path + " is larger than " + std::to_string(kMaxSecretFileBytes) + " bytes";
  if (static_cast<size_t>(st.st_size) > kMaxSecretFileBytes) return Error(too_large);
  // One byte more than allowed tells a file that grew since.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(named + "cannot read " + path + ": " + SystemError(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSecretFileBytes) return Error(too_large);
  text.resize(got);
  // Editors and `echo` end the file with a line end, which is not part of the secret.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) return Error(named + path + " is empty");
  return text;
}

Result<std::string> SecretFromValueOrFile(std::string_view value_setting, const std::string& value,
                                          std::string_view file_setting, const std::string& file) {
  if (file.empty()) return value;
  if (!value.empty()) {
    return Error(std::string(value_setting) + " and " + std::string(file_setting) +
                 " are both set: give the secret one way");
  }
  return ReadSecretFile(file_setting, file);
}

}  // namespace vandrel
