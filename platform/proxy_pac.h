#pragma once
// Proxy auto-config scripts evaluated with pacparser.
#include <string>

namespace vader::platform {

struct PacResult {
  bool ok = false;
  // The script's answer as a proxy list "host:port;host:port"; DIRECT entries become empty
  // entries, so an answer of only DIRECT is the empty text.
  std::string proxyList;
  std::string error;
};

// Evaluates FindProxyForURL(url, host) of the script. Thread-safe (pacparser keeps one
// global engine, so calls are serialised).
PacResult EvaluatePac(const std::string& script, const std::string& url, const std::string& host);

// "PROXY a:1; DIRECT; SOCKS b:2" -> "a:1;;b:2" (SOCKS entries are given as socks5://b:2).
// Plain list formatting, defined with the static proxy list's parsing.
std::string PacAnswerToProxyList(const std::string& answer);

}  // namespace vader::platform
