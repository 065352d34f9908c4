// Cost of replacing a state file atomically against a plain truncate-and-write with fsync.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_report.h"
#include "platform/atomic_file.h"

// Times 200 rounds of each way on the same 4096-byte payload, one file per way, in a folder made
// for this run and removed at the end.
int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "vader-bench-XXXXXX").string();
  // Replaces the X characters in place, so dir can only be built from tmpl afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir(tmpl);
  const std::string payload(4096, 'x');
  constexpr int kRounds = 200;

  const double baseline = vader::bench::MicrosPerCall(kRounds, [&](int) {
    int fd = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed round aborts rather than entering the mean.
    if (fd < 0 || ::write(fd, payload.data(), payload.size()) < 0) std::abort();
    ::fsync(fd);
    ::close(fd);
  });
  const double atomic = vader::bench::MicrosPerCall(kRounds, [&](int) {
    if (!vader::platform::WriteFileAtomic(dir / "atomic", payload)) std::abort();
  });
  vader::bench::Report("atomic_write_4k_us", atomic, baseline);
  fs::remove_all(dir);
  return 0;
}
