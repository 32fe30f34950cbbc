// SilentListener: a TCP listener on a free loopback port that accepts connections and never
// answers, the way a frozen host, a fail-over in progress or a firewall that drops packets looks
// to a client. In kSilent mode nothing is read either (what the client sends sits in the socket
// buffers); in kReadForever mode everything the client sends is read and thrown away. The
// accepted connections stay open until the listener is destroyed. Header-only.
//
// Thread safety: port() may be read from any thread; the listener serves from a thread of its
// own, stopped and joined by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vandrel::testing {

class SilentListener {
 public:
  enum class Mode { kSilent, kReadForever };

  explicit SilentListener(Mode mode = Mode::kSilent) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd_);
      throw std::runtime_error("bind or listen failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) close(fd);
    for (int fd : gone_) close(fd);
    close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return count_; }

 private:
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      if (mode_ == Mode::kReadForever) {
        for (int fd : accepted_) fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          accepted_.push_back(c);
          ++count_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        // Thrown away; a peer that has gone is no longer watched.
        if (read(fds[i].fd, buf, sizeof buf) <= 0) {
          std::erase(accepted_, fds[i].fd);
          gone_.push_back(fds[i].fd);
        }
      }
    }
  }

  const Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  // Touched by the serving thread until it is joined.
  std::vector<int> accepted_;
  std::vector<int> gone_;
  std::thread thread_;
};

}  // namespace vandrel::testing
