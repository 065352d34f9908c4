/*
 * Works out the proxy settings from GNOME or the environment and interprets the lists they
 * contain. ReadSystemProxyConfig fills a ProxyConfig by running gsettings through RunProcess, or
 * from environment variables when that yields nothing. The other public functions work on plain
 * strings: SplitUrl extracts a host, ProxyBypassed tests a host against a bypass list, and
 * SelectStaticProxy picks the entry for a scheme. PacAnswerToProxyList turns a PAC script's answer
 * into a semicolon-separated list. The GNOME cache, guarded by a mutex, is the only state kept
 * between calls.
 */
#include "platform/proxy_config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/process.h"
#include "platform/proxy_pac.h"

namespace vader::platform {

// Text made only of white space gives "". The casts matter because isspace is undefined for
// negative char values.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An empty variable counts as unset, so an empty lower-case one still lets the upper-case one
// through. Either name may be null to leave it out.
std::optional<std::string> Env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

// "http://user@host:8080/" -> "user@host:8080": the resolver's entries carry no scheme.
std::string ProxyEntryFromUrl(const std::string& value) {
  std::string v = Trim(value);
  const auto scheme = v.find("://");
  if (scheme != std::string::npos) {
    const std::string s = Lower(v.substr(0, scheme));
    v = v.substr(scheme + 3);
    // Non-HTTP proxies keep their scheme so libcurl speaks the right protocol.
    if (s != "http") v = s + "://" + v;
  }
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// One gsettings value, quotes removed; nullopt when the tool fails.
std::optional<std::string> GSetting(const std::string& schema, const std::string& key) {
  // Each call starts a process and may take up to two seconds, which is why ReadGnomeProxyConfig
  // caches the whole result.
  const auto r = RunProcess({"gsettings", "get", schema, key}, std::chrono::milliseconds(2000));
  if (!r.started || r.timedOut || !r.status.Success()) return std::nullopt;
  std::string v = Trim(r.output);
  // Strings are printed in single quotes and numbers are not, so 'manual' becomes manual and 8080
  // stays as it is.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

// Besides the desktop name, one of the two session variables must exist, since gsettings needs the
// user's session to reach the settings.
bool GnomeSession() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr || Lower(desktop).find("gnome") == std::string::npos) return false;
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || std::getenv("XDG_RUNTIME_DIR") != nullptr;
}

std::optional<ProxyConfig> ReadGnomeUncached() {
  const auto mode = GSetting("org.gnome.system.proxy", "mode");
  // Only a failed mode read gives nullopt. A mode other than "auto" or "manual" returns an empty
  // config, which still counts as an answer.
  if (!mode) return std::nullopt;
  ProxyConfig config;
  if (*mode == "auto") {
    const auto url = GSetting("org.gnome.system.proxy", "autoconfig-url");
    if (url && !url->empty()) {
      config.autoConfigUrl = *url;
    } else {
      config.autoDetect = true;  // GNOME's "automatic" without a URL means WPAD
    }
  } else if (*mode == "manual") {
    std::vector<std::string> entries;
    for (const char* scheme : {"http", "https"}) {
      const std::string schema = std::string("org.gnome.system.proxy.") + scheme;
      const auto host = GSetting(schema, "host");
      const auto port = GSetting(schema, "port");
      // Port 0 means no proxy is set for this scheme. Otherwise host "p" and port "8080" give
      // "http=p:8080".
      if (host && !host->empty() && port && *port != "0") entries.push_back(std::string(scheme) + "=" + *host + ":" + *port);
    }
    if (!entries.empty()) {
      std::string list;
      for (const auto& e : entries) list += (list.empty() ? "" : ";") + e;
      config.proxy = list;
    }
    // ['localhost', '127.0.0.0/8'] -> "localhost;127.0.0.0/8"
    if (auto ignore = GSetting("org.gnome.system.proxy", "ignore-hosts")) {
      std::string list;
      std::string cur;
      bool inQuote = false;
      // Only text between quotes is collected, so brackets, commas and blanks outside them drop
      // out; each closing quote ends one entry.
      for (char c : *ignore) {
        if (c == '\'') {
          if (inQuote && !cur.empty()) list += (list.empty() ? "" : ";") + cur;
          cur.clear();
          inQuote = !inQuote;
        } else if (inQuote) {
          cur += c;
        }
      }
      if (!list.empty()) config.proxyBypass = list;
    }
  }
  return config;
}

// "a.b.c.d/n" with n a decimal 0 to 32. A malformed entry ("10.0.0.0/abc", "10.0.0.0/",
// "x/0x20") matches nothing and is logged; reading its prefix as 0 would exempt every host.
bool MatchesCidr(const std::string& entry, const std::string& host) {
  const auto slash = entry.find('/');
  if (slash == std::string::npos) return false;
  in_addr net{}, addr{};
  const std::string prefix = entry.substr(slash + 1);
  // The length and digit checks come before stoi, so it never sees text it would throw on.
  const bool prefixOk = !prefix.empty() && prefix.size() <= 2 &&
                        std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        std::stoi(prefix) <= 32;
  if (!prefixOk || inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) != 1) {
    spdlog::warn("Ignoring malformed proxy bypass entry: '{}'", entry);
    return false;
  }
  // A host name is not resolved here; only a literal IPv4 address can match a range.
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  const int bits = std::stoi(prefix);
  const uint32_t mask = bits == 0 ? 0 : htonl(~uint32_t{0} << (32 - bits));
  return (net.s_addr & mask) == (addr.s_addr & mask);
}

// Greedy matching that goes back only to the latest '*'. The whole text must match, not just a
// part.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  // '*' matches any run of characters.
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing; its place and the text position are kept for a retry.
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      // On a mismatch the star takes one more character and matching resumes after it. With "*.b"
      // and "a.x.b" it grows to "a", then "a.", then "a.x", where ".b" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<ProxyConfig> ReadGnomeProxyConfig() {
  if (!GnomeSession()) return std::nullopt;
  // The desktop's settings change rarely; one read serves for a few seconds so a burst of
  // requests does not start a process each.
  static std::mutex mutex;
  static std::optional<ProxyConfig> cached;
  static std::chrono::steady_clock::time_point readAt;
  // The lock is held during the read, so callers arriving together wait for one result instead of
  // each starting gsettings.
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  // A failed read leaves the cache empty, so the next call tries again at once.
  if (cached && now - readAt < std::chrono::seconds(5)) return cached;
  cached = ReadGnomeUncached();
  readAt = now;
  return cached;
}

ProxyConfig ReadEnvironmentProxyConfig() {
  ProxyConfig config;
  const auto https = Env("https_proxy", "HTTPS_PROXY");
  const auto http = Env("http_proxy", nullptr);  // HTTP_PROXY is not trusted (CGI "Proxy:" header)
  const auto all = Env("all_proxy", "ALL_PROXY");
  // The scheme's own variable wins over all_proxy, which fills in for whichever of the two is
  // missing.
  const std::string httpEntry = http ? ProxyEntryFromUrl(*http) : all ? ProxyEntryFromUrl(*all) : "";
  const std::string httpsEntry = https ? ProxyEntryFromUrl(*https) : all ? ProxyEntryFromUrl(*all) : "";
  // Equal entries become one without a scheme, which SelectStaticProxy returns for any scheme.
  // With all_proxy alone set, this is the branch taken.
  if (!httpEntry.empty() && httpEntry == httpsEntry) {
    config.proxy = httpEntry;
  } else if (!httpEntry.empty() || !httpsEntry.empty()) {
    std::string list;
    if (!httpEntry.empty()) list = "http=" + httpEntry;
    if (!httpsEntry.empty()) list += (list.empty() ? "" : ";") + ("https=" + httpsEntry);
    config.proxy = list;
  }
  if (const auto noProxy = Env("no_proxy", "NO_PROXY")) config.proxyBypass = *noProxy;
  return config;
}

ProxyConfig ReadSystemProxyConfig() {
  // GNOME's answer wins even when it is empty: with its proxy turned off, the environment
  // variables are not consulted.
  if (auto gnome = ReadGnomeProxyConfig()) return *gnome;
  return ReadEnvironmentProxyConfig();
}

// For "http=a:1;b:2", scheme "http" gives "a:1" and "https" gives "b:2". An exact scheme entry
// wins wherever it stands in the list.
std::string SelectStaticProxy(const std::string& proxyList, const std::string& scheme) {
  std::string fallback;
  size_t start = 0;
  while (start <= proxyList.size()) {
    auto end = proxyList.find_first_of("; ", start);
    if (end == std::string::npos) end = proxyList.size();
    const std::string entry = Trim(proxyList.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      if (fallback.empty()) fallback = entry;
    } else if (Lower(entry.substr(0, eq)) == Lower(scheme)) {
      return entry.substr(eq + 1);
    }
  }
  return fallback;
}

std::string PacAnswerToProxyList(const std::string& answer) {
  std::string list;
  // An empty list cannot show whether an entry was already written, because DIRECT is written as
  // an empty entry. The flag makes "DIRECT; PROXY a:1" come out as ";a:1".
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
    const std::string kind = Lower(item.substr(0, space));
    const std::string target = space == std::string::npos ? "" : Trim(item.substr(space));
    if (kind == "direct") {
      entry = "";
    } else if (kind == "proxy" || kind == "http") {
      entry = target;
    } else if (kind == "https") {
      entry = "https://" + target;
    } else if (kind == "socks" || kind == "socks5") {
      entry = "socks5://" + target;
    } else if (kind == "socks4") {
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

bool ProxyBypassed(const std::string& bypassList, const std::string& rawHost) {
  std::string host = Lower(rawHost);
  // SplitUrl keeps the brackets of an IPv6 host, so they come off here to let "[::1]" match the
  // entry "::1".
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  size_t start = 0;
  while (start <= bypassList.size()) {
    auto end = bypassList.find_first_of(";, \t\n", start);
    if (end == std::string::npos) end = bypassList.size();
    std::string entry = Lower(Trim(bypassList.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry == "<local>") {
      // The colon test keeps IPv6 addresses, which have no dot either, from passing as local
      // names.
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    // Entries may carry a scheme or a port; the host part is what counts here.
    if (const auto s = entry.find("://"); s != std::string::npos) entry = entry.substr(s + 3);
    if (entry.find('/') == std::string::npos) {
      // A single colon sets off a port, as in "example.com:8080". More than one means an IPv6
      // address, which is left whole.
      const auto colon = entry.rfind(':');
      if (colon != std::string::npos && entry.find(':') == colon) entry = entry.substr(0, colon);
    }
    if (MatchesCidr(entry, host)) return true;
    if (entry.find('*') != std::string::npos) {
      if (WildcardMatch(entry, host)) return true;
      // Wildcard entries skip the domain rule below, so "*.example.com" covers "a.example.com" but
      // not "example.com".
      continue;
    }
    if (entry.front() == '.') entry = entry.substr(1);  // ".example.com": the domain and below
    if (host == entry) return true;
    // The character before the suffix must be a dot: "example.com" covers "api.example.com" but
    // not "notexample.com".
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  size_t rest = 0;
  const auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    parts.scheme = Lower(url.substr(0, scheme));
    rest = scheme + 3;
  }
  auto end = url.find_first_of("/?#", rest);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(rest, end - rest);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    parts.host = Lower(authority.substr(0, close == std::string::npos ? authority.size() : close + 1));
  } else {
    parts.host = Lower(authority.substr(0, authority.find(':')));
  }
  return parts;
}

}  // namespace vader::platform
