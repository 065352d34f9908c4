#pragma once
// A loopback HTTP/1.1 server that serves one file's bytes at every path, honouring "Range:
// bytes=N-" (206 with Content-Range, 416 "bytes */size" past the end), for download tests.
// Each connection is answered once and closed. Answers can be scripted in order: a status of
// their own, a Range ignored (200), the body cut after some bytes (connection closed) or
// stalled after some bytes (held open until released or stopped). It also serves requests
// sent through it as an HTTP proxy (absolute-form targets), so a test can use any host name.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vader::test {

struct RangeAnswer {
  std::optional<int> status;           // another status, empty body (e.g. 404)
  bool ignoreRange = false;            // 200 with the whole file
  std::optional<int64_t> cutAfter;     // close after this many body bytes
  std::optional<int64_t> stallAfter;   // hold after this many body bytes
  bool silent = false;                 // read the request, never answer (held like a stall)
};

struct RangeRequest {
  std::string target;  // as sent: a path, or an absolute URL through the proxy form
  std::string range;   // the Range header, empty when absent
};

class RangeFileServer {
 public:
  explicit RangeFileServer(std::string content);
  ~RangeFileServer();
  RangeFileServer(const RangeFileServer&) = delete;
  RangeFileServer& operator=(const RangeFileServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // http://127.0.0.1:<port><path>
  std::string proxy() const;                        // "127.0.0.1:<port>"

  void setContent(std::string content);  // the file changes on the server
  void script(std::vector<RangeAnswer> answers);  // used in order, then the plain answer
  void releaseStalls();                  // stalled answers close their connections
  std::vector<RangeRequest> requests() const;
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool releaseStalls_ = false;
  std::string content_;
  std::deque<RangeAnswer> script_;
  std::vector<RangeRequest> requests_;
  std::vector<int> openFds_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace vader::test
