#pragma once
// A full disk as one process meets it: while the object lives, every file write of the process
// beyond `bytes` fails (RLIMIT_FSIZE, with SIGXFSZ ignored so the write reports EFBIG instead
// of ending the process). Pipes and sockets are not affected.
#include <signal.h>
#include <sys/resource.h>

namespace vader::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
};

}  // namespace vader::test
