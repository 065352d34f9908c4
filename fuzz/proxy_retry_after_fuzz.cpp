// Proxy settings and answers (bypass rules, static lists, PAC answers, URLs) and the
// Retry-After value of a rate-limited answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/proxy_config.h"
#include "platform/proxy_pac.h"
#include "sdk/net/retry_worker.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // "<bypass list>\n<host>"; without a line break the text is both.
  const size_t cut = text.find('\n');
  const std::string list = cut == std::string::npos ? text : text.substr(0, cut);
  const std::string host = cut == std::string::npos ? text : text.substr(cut + 1);
  (void)vader::platform::ProxyBypassed(list, host);
  (void)vader::platform::SelectStaticProxy(list, "http");
  (void)vader::platform::SelectStaticProxy(list, "https");
  (void)vader::platform::SplitUrl(text);
  (void)vader::platform::PacAnswerToProxyList(text);

  using Clock = vader::RetryWorker::Clock;
  const Clock::time_point now{std::chrono::hours(24)};
  const auto systemNow = std::chrono::system_clock::time_point{} + std::chrono::seconds(1796000000);
  const auto until = vader::RetryWorker::ParseRetryAfter(text, now, systemNow);
  // A hold never reaches further than the longest one the worker accepts.
  FUZZ_CHECK(until - now <= vader::RetryWorker::kMaxRetryAfter);
  return 0;
}
