#pragma once
// A real HTTP (or HTTPS) server on 127.0.0.1 for tests: it records every request and answers
// each path from a script (status, extra headers, body, delay), 200 "ok" by default.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vader::test {

struct ScriptedAnswer {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body = "ok";
  int delayMs = 0;  // before answering; cut short when the server stops
};

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // path and query as sent
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::chrono::steady_clock::time_point at;

  // Values of a header, name compared without regard to case.
  std::vector<std::string> HeaderValues(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

// A self-signed CA and a server certificate for 127.0.0.1 and localhost, as PEM files.
struct TestCertificates {
  std::filesystem::path caFile;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

// A loopback port the system had free. With keepBound the port stays bound, never
// listening, for the life of the process: connections to it are refused and no one else
// gets it. Without, it is released for the caller to bind (another may take it first).
int LoopbackPort(bool keepBound);

// Whether something accepts connections on the loopback port.
bool AcceptsConnections(int port);

// A loopback port that nothing listens on (connections are refused): LoopbackPort(true).
int UnusedLocalPort();

// The loopback HTTP(S) server under the test servers: every request is recorded as a
// RecordedRequest and handed to the owner, whose answer goes back after its delay (cut short
// when the server stops).
class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;
  struct Options {
    std::string contentType = "text/plain";
    bool oneRequestPerConnection = false;
    bool answerOptions = false;  // OPTIONS requests reach the handler too
  };

  explicit ScriptedHttpServer(const TestCertificates* tls = nullptr);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free one) and serves on a thread until Stop; throws when it
  // cannot bind.
  void Start(int port, Handler handler, const Options& options);
  void Stop();

  int Port() const { return port_; }
  bool Tls() const { return tls_; }
  // "http://127.0.0.1:<port><path>" (https for TLS).
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// The requests a test server received, in arrival order.
class RequestLog {
 public:
  void Add(RecordedRequest request);
  std::vector<RecordedRequest> All() const;
  std::vector<RecordedRequest> On(const std::string& path) const;
  // Waits (bounded) until at least n requests arrived (to `path` when given).
  bool WaitFor(size_t n, std::chrono::milliseconds timeout, const std::string* path = nullptr) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

class HttpTestServer {
 public:
  HttpTestServer();                                   // HTTP
  explicit HttpTestServer(const TestCertificates& tls);  // HTTPS
  explicit HttpTestServer(int port);                  // HTTP on a given port (one that came back free)
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port><path>" (https for the TLS variant).
  std::string Url(const std::string& path = "/") const;

  // Answers used in order for requests to `path`; afterwards the path's default.
  void Script(const std::string& path, std::vector<ScriptedAnswer> answers);
  void SetDefault(const std::string& path, ScriptedAnswer answer);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  // Waits (bounded) until at least n requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void Stop();

 private:
  void Start(int port);
  ScriptedAnswer Answer(const RecordedRequest& request);

  ScriptedHttpServer server_;
  RequestLog log_;
  std::mutex mutex_;
  std::map<std::string, std::vector<ScriptedAnswer>> scripts_;
  std::map<std::string, ScriptedAnswer> defaults_;
};

}  // namespace vader::test
