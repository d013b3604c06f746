// A file descriptor that closes itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace plugin_host {

// Declaring the moves removes the copies, so a descriptor has one owner; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check, moving an object onto itself would close its descriptor and leave -1.
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // The caller must close what this returns.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace plugin_host
