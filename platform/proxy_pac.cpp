#include "platform/proxy_pac.h"

#include <pacparser.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>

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
  if (gPacErrors != nullptr && n > 0) gPacErrors->append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  return n;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string PacAnswerToProxyList(const std::string& answer) {
  std::string list;
  bool first = true;
  size_t start = 0;
  while (start < answer.size()) {
    auto end = answer.find(';', start);
    if (end == std::string::npos) end = answer.size();
    const std::string item = Trim(answer.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    std::string entry;
    const auto space = item.find_first_of(" \t");
    std::string kind = item.substr(0, space);
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string target = space == std::string::npos ? "" : Trim(item.substr(space));
    if (kind == "DIRECT") {
      entry = "";
    } else if (kind == "PROXY" || kind == "HTTP") {
      entry = target;
    } else if (kind == "HTTPS") {
      entry = "https://" + target;
    } else if (kind == "SOCKS" || kind == "SOCKS5") {
      entry = "socks5://" + target;
    } else if (kind == "SOCKS4") {
      entry = "socks4://" + target;
    } else {
      continue;  // unknown kinds are skipped
    }
    if (!first) list += ";";
    list += entry;
    first = false;
  }
  return list;
}

PacResult EvaluatePac(const std::string& script, const std::string& url, const std::string& host) {
  PacResult result;
  std::lock_guard lock(PacMutex());
  std::string errors;
  gPacErrors = &errors;
  pacparser_set_error_printer(&CollectErrors);
  struct Reset {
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
  const std::string text = answer;
  pacparser_cleanup();
  result.ok = true;
  result.proxyList = PacAnswerToProxyList(text);
  return result;
}

}  // namespace vader::platform
