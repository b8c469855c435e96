// An unlinked temporary file for tests that append segments: the descriptor
// closes, and the file vanishes, when the object goes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace zorbet::test {

class ScratchFd {
 public:
  ScratchFd() {
    char path[] = "/tmp/zorbet-scratch-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) unlink(path);
  }
  ~ScratchFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScratchFd(const ScratchFd&) = delete;
  ScratchFd& operator=(const ScratchFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace zorbet::test
