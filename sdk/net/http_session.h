#pragma once
// A thin HTTP session over libcurl with the small surface the SDK's callers use: URL,
// headers, body, time-outs, proxy, five methods, and a response with status, text, a
// case-insensitive header map and a transport error numbered like libcurl's codes.
//
// Behaviours callers rely on:
//  - a body is attached on every method (GET and DELETE included);
//  - a session without a proxy connects directly: proxy environment variables are never used;
//  - redirects are not followed: a 3xx answer reaches the caller;
//  - certificates are checked against the system CA bundle unless a bundle is given.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vader::http {

// Transport errors, numbered as libcurl numbers them; codes not named here keep their
// libcurl number. The session itself never gives UNKNOWN_ERROR.
enum class ErrorCode : int32_t {
  OK = 0,
  UNSUPPORTED_PROTOCOL = 1,
  FAILED_INIT = 2,
  URL_MALFORMAT = 3,
  COULDNT_RESOLVE_PROXY = 5,
  COULDNT_RESOLVE_HOST = 6,
  COULDNT_CONNECT = 7,
  OPERATION_TIMEDOUT = 28,
  SSL_CONNECT_ERROR = 35,
  ABORTED_BY_CALLBACK = 42,  // abandoned through a CancelToken
  GOT_NOTHING = 52,
  SEND_ERROR = 55,
  RECV_ERROR = 56,
  RESPONSE_TOO_LARGE = 23,  // libcurl's write error: the body passed SetMaxResponseBytes
  PEER_FAILED_VERIFICATION = 60,
  SSL_CACERT_BADFILE = 77,
  UNKNOWN_ERROR = 1000,
};

struct Error {
  ErrorCode code = ErrorCode::OK;
  std::string message;
  explicit operator bool() const { return code != ErrorCode::OK; }
};

// Inline: hosts compare header names through the response they are given.
struct CaseInsensitiveCompare {
  bool operator()(const std::string& a, const std::string& b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
      return std::tolower(x) < std::tolower(y);
    });
  }
};

// Header names compare without regard to case; assigning a name twice keeps one entry.
using Header = std::map<std::string, std::string, CaseInsensitiveCompare>;

struct Response {
  long status_code = 0;  // 0 when no HTTP answer arrived
  std::string text;
  Header header;
  std::string url;
  double elapsed = 0;  // seconds
  Error error;
  std::string reason;  // reason phrase of the status line
  std::string status_line;  // the status line as received ("HTTP/1.1 404 Not Found")
};

// Proxy per URL scheme ("http", "https"); an empty map means a direct connection.
using Proxies = std::map<std::string, std::string>;

struct SslOptions {
  bool verifyPeer = true;
  bool verifyHost = true;
  std::string caInfo;  // CA bundle file; empty: the system bundle
};

// Lets another thread abandon the requests of one owner at once (its shutdown): a request
// under way returns within a few milliseconds with ABORTED_BY_CALLBACK, and every later one
// of a session that carries the token returns so without being sent. There is no undo.
// Threads: Cancel from any thread; sessions on their own threads.
class CancelToken {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

  // Used by sessions: a transfer waits on `multi` (a libcurl multi handle) until Leave; false
  // when the token is cancelled already.
  bool Enter(void* multi);
  void Leave(void* multi);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // waiting_
  std::vector<void*> waiting_;
};

// Used inside the SDK only; not exported.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void SetUrl(std::string url) { url_ = std::move(url); }
  void SetHeader(Header header) { header_ = std::move(header); }
  void SetBody(std::string body) { body_ = std::move(body); }
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  void SetConnectTimeout(std::chrono::milliseconds t) { connectTimeout_ = t; }
  void SetProxies(Proxies proxies) { proxies_ = std::move(proxies); }
  void SetSslOptions(SslOptions options);
  // The requests of this session end when `token` is cancelled; null: never.
  void SetCancelToken(std::shared_ptr<CancelToken> token) { cancel_ = std::move(token); }
  // The most body bytes taken from an answer (0: no limit). The transfer stops as soon as a
  // longer body exceeds it and the response fails with RESPONSE_TOO_LARGE, so a huge answer
  // never sits in memory whole.
  void SetMaxResponseBytes(size_t bytes) { maxResponseBytes_ = bytes; }

  Response Get() { return Perform("GET"); }
  Response Post() { return Perform("POST"); }
  Response Put() { return Perform("PUT"); }
  Response Delete() { return Perform("DELETE"); }
  Response Patch() { return Perform("PATCH"); }

 private:
  Response Perform(const char* method);

  std::string url_;
  Header header_;
  std::string body_;
  std::chrono::milliseconds timeout_{0};         // 0: no limit
  std::chrono::milliseconds connectTimeout_{0};  // 0: libcurl's default
  Proxies proxies_;
  bool sslSet_ = false;
  SslOptions ssl_;
  std::shared_ptr<CancelToken> cancel_;
  size_t maxResponseBytes_ = 0;
};

}  // namespace vader::http
