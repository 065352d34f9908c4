/*
 * Runs a PAC script through pacparser to find the proxies for one URL. EvaluatePac sets up the
 * engine, parses, asks and tears down under a single lock, as the engine and its error hook are
 * process-wide. CollectErrors gathers messages for the failing step.
 */
#include "platform/proxy_pac.h"

#include <pacparser.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/proxy_config.h"

namespace vader::platform {

namespace {

std::mutex& PacMutex() {
  static std::mutex m;
  return m;
}

// pacparser reports through a printf-like hook; keep its text for our own error.
thread_local std::string* gPacErrors = nullptr;

int CollectErrors(const char* fmt, va_list args) {
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  // vsnprintf returns the untruncated length, so a 600-character message is capped at the 511
  // actually stored.
  if (gPacErrors != nullptr && n > 0) gPacErrors->append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  return n;
}

}  // namespace

PacResult EvaluatePac(const std::string& script, const std::string& url, const std::string& host) {
  PacResult result;
  std::lock_guard lock(PacMutex());
  std::string errors;
  gPacErrors = &errors;
  pacparser_set_error_printer(&CollectErrors);
  struct Reset {
    // The hook stays installed after return, so the pointer to the local string must be cleared.
    ~Reset() { gPacErrors = nullptr; }
  } reset;
  if (pacparser_init() == 0) {
    result.error = "pacparser_init failed: " + Trim(errors);
    return result;
  }
  if (pacparser_parse_pac_string(script.c_str()) == 0) {
    result.error = "PAC script could not be parsed: " + Trim(errors);
    pacparser_cleanup();
    return result;
  }
  const char* answer = pacparser_find_proxy(url.c_str(), host.c_str());
  if (answer == nullptr) {
    result.error = "FindProxyForURL failed: " + Trim(errors);
    pacparser_cleanup();
    return result;
  }
  // The text is copied first because cleanup destroys the engine that owns it.
  const std::string text = answer;
  pacparser_cleanup();
  result.ok = true;
  result.proxyList = PacAnswerToProxyList(text);
  return result;
}

}  // namespace vader::platform
