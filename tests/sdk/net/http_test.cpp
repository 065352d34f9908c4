// The libcurl session wrapper and the HTTP executor against a real loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <chrono>
#include <optional>
#include <thread>

#include "sdk/net/http_executor.h"
#include "sdk/net/http_session.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_test_util.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using test::HttpTestServer;
using test::ScriptedAnswer;

// A loopback server that answers its first request with a body of `total` bytes, handed to
// the socket in 64 KiB pieces until the client hangs up, and counts what it handed over.
class HugeAnswerServer {
 public:
  // Binds with port 0, so the kernel picks a free port and getsockname reads it back. The thread
  // starts last, once the listening socket and port are set, and Url() is valid as soon as the
  // constructor returns.
  explicit HugeAnswerServer(uint64_t total) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 1) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on the loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, total] { Serve(total); });
  }
  // On Linux the shutdown wakes a thread still blocked in accept4, so the join returns even if no
  // client ever connected. The descriptor is closed after the join, when Serve can no longer use
  // it.
  ~HugeAnswerServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/huge"; }
  // Counts body bytes the kernel accepted, not bytes the client read, so it includes what sits in
  // socket buffers. It may be read while Serve is running.
  uint64_t Sent() const { return sent_; }
  // Turns true after the connection is closed, from which point Sent() no longer changes. It stays
  // false if no connection was accepted.
  bool Done() const { return done_; }

 private:
  void Serve(uint64_t total) {
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the request headers; a request body is not awaited. A
    // client that leaves early ends the loop too.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a client's hang-up into an error return; without it SIGPIPE would end the
    // whole test process. The head is not part of the sent_ count.
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      const std::string piece(64 * 1024, ' ');
      while (sent_ < total) {
        // The last piece is cut to what is left of the promised Content-Length. send may take less
        // than it is offered, so the count advances by its result and not by the piece size.
        const ssize_t n = ::send(c, piece.data(), std::min<uint64_t>(piece.size(), total - sent_), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client hung up
        sent_ += static_cast<uint64_t>(n);
      }
    }
    ::close(c);
    done_ = true;
  }
  int listen_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class NetHttpTest : public test::TempDirTest {
 protected:
  void SetUp() override { test::WriteNetSettings({}); }
  // Builds a request with short limits, 5 s in all and 2 s to connect, so a hanging test fails
  // soon. Execute moves the body out, so tests build a new request for each call.
  RetryRequest Req(const std::string& method, const std::string& url, std::string body = "payload") {
    RetryRequest r;
    r.method = method;
    r.url = url;
    r.body = std::move(body);
    r.timeout_ms = 5000;
    r.connect_timeout_ms = 2000;
    return r;
  }
  HttpTestServer server;
};

TEST_F(NetHttpTest, FiveMethodsCarryTheirBody) {
  HttpExecutor executor;
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    auto r = Req(method, server.Url("/echo"), std::string("body of ") + method);
    const auto response = executor.Execute(r);
    ASSERT_TRUE(response) << method;
    EXPECT_EQ(response->status_code, 200) << method;
    EXPECT_EQ(response->text, "ok");
    EXPECT_TRUE(r.body.empty()) << "the body is moved out";
  }
  const auto seen = server.Requests("/echo");
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& s : seen) {
    const std::string sent = "body of " + s.method;
    // For GET this header is the evidence that a body was sent: "body of GET" has 11 characters,
    // so the server must have seen a length of 11.
    EXPECT_EQ(s.Header("Content-Length"), std::to_string(sent.size())) << s.method;
    if (s.method != "GET") {
      EXPECT_EQ(s.body, sent);  // the test server does not read GET bodies
    }
  }
}

TEST_F(NetHttpTest, UnsupportedMethodsGiveNoResponse) {
  HttpExecutor executor;
  // Method names are matched by exact case, so "get" is refused like an unknown one. The result is
  // an empty optional, unlike a transport failure, which gives a response with status 0.
  for (const char* method : {"get", "HEAD", ""}) {
    auto r = Req(method, server.Url("/x"));
    EXPECT_FALSE(executor.Execute(r)) << method;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(NetHttpTest, HeadersAreCaseInsensitiveBothWays) {
  server.Script("/h", {ScriptedAnswer{201, {{"X-Answer", "42"}}, "made"}});
  HttpExecutor executor;
  auto r = Req("POST", server.Url("/h"));
  // Two spellings of one name must go out as a single header, as the count of values below checks.
  r.headers = {{"content-type", "application/json"}, {"Content-Type", "application/json"}, {"X-Retry-Count", "3"}};
  const auto response = executor.Execute(r);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 201);
  EXPECT_EQ(response->header.at("x-answer"), "42");
  EXPECT_EQ(response->header.at("X-ANSWER"), "42");
  const auto seen = server.Requests("/h");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].HeaderValues("content-type").size(), 1u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("x-retry-count"), "3");
}

TEST_F(NetHttpTest, RedirectsReachTheCaller) {
  server.Script("/moved", {ScriptedAnswer{302, {{"Location", "/elsewhere"}}, ""}});
  HttpExecutor executor;
  auto r = Req("GET", server.Url("/moved"), "");
  const auto response = executor.Execute(r);
  ASSERT_TRUE(response);
  // The executor hands the 302 back and leaves the decision to its caller; the target path sees no
  // request.
  EXPECT_EQ(response->status_code, 302);
  EXPECT_TRUE(server.Requests("/elsewhere").empty());
}

TEST_F(NetHttpTest, TransportFailuresGiveStatusZeroWithCurlCodes) {
  server.Script("/slow", {ScriptedAnswer{200, {}, "late", 3000}});
  HttpExecutor executor;
  auto slow = Req("POST", server.Url("/slow"));
  // Far shorter than the 3000 ms the scripted answer is held back, so the time-out is what ends
  // the request.
  slow.timeout_ms = 200;
  auto response = executor.Execute(slow);
  ASSERT_TRUE(response);
  // Status 0 marks a request without an HTTP answer; the reason is then in error.code.
  EXPECT_EQ(response->status_code, 0);
  EXPECT_EQ(response->error.code, http::ErrorCode::OPERATION_TIMEDOUT);
  EXPECT_FALSE(response->error.message.empty());

  // Nothing listens on this port, so the connection is refused at once and the time-out plays no
  // part.
  auto refused = Req("POST", "http://127.0.0.1:" + std::to_string(test::UnusedLocalPort()) + "/");
  response = executor.Execute(refused);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 0);
  EXPECT_EQ(response->error.code, http::ErrorCode::COULDNT_CONNECT);

  auto scheme = Req("POST", "nosuchscheme://127.0.0.1/");
  response = executor.Execute(scheme);
  EXPECT_EQ(response->error.code, http::ErrorCode::UNSUPPORTED_PROTOCOL);
}

// A server that takes the request and never answers: cancelling the token ends the request
// under way within moments (not at its time-out), and later requests of the token are not
// sent at all.
TEST_F(NetHttpTest, CancelledTokenEndsTheRequestUnderWayAndLaterOnes) {
  using namespace std::chrono_literals;
  // The answer is held for 60 s and the request below allows itself 30 s, so an end within 5 s can
  // come only from the token.
  server.SetDefault("/held", ScriptedAnswer{200, {}, "late", 60000});
  auto token = std::make_shared<http::CancelToken>();
  HttpExecutor executor(token);
  std::optional<http::Response> response;
  std::thread caller([&] {
    auto held = Req("POST", server.Url("/held"));
    held.timeout_ms = 30000;
    response = executor.Execute(held);
  });
  // Cancelling before the server has the request would test the other path, the request that is
  // not sent at all.
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto cancelled = std::chrono::steady_clock::now();
  token->Cancel();
  // The join also makes it valid to read response, which the other thread writes.
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 0);
  EXPECT_EQ(response->error.code, http::ErrorCode::ABORTED_BY_CALLBACK);
  EXPECT_EQ(response->error.message, "The request was abandoned");

  auto later = Req("POST", server.Url("/held"));
  response = executor.Execute(later);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->error.code, http::ErrorCode::ABORTED_BY_CALLBACK);
  // Still one request: the later call failed without reaching the server.
  EXPECT_EQ(server.Requests("/held").size(), 1u);

  // Another executor, without the token, is not affected.
  server.SetDefault("/held", ScriptedAnswer{200, {}, "now"});
  auto other = Req("POST", server.Url("/held"));
  response = HttpExecutor().Execute(other);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 200);
}

TEST_F(NetHttpTest, DirectSessionIgnoresProxyEnvironment) {
  // A proxy address where nobody listens: a request that followed the environment would fail to
  // connect instead of getting 200.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::UnusedLocalPort());
  // no_proxy is removed because a value that exempts the loopback would let the test pass even if
  // the proxy variables were honoured.
  test::ScopedEnv a("http_proxy", dead), b("HTTPS_PROXY", dead), c("ALL_PROXY", dead), d("no_proxy", std::nullopt);
  http::Session session;
  session.SetUrl(server.Url("/direct"));
  session.SetTimeout(std::chrono::milliseconds(5000));
  EXPECT_EQ(session.Get().status_code, 200);
  HttpExecutor executor;
  auto r = Req("POST", server.Url("/direct"));
  EXPECT_EQ(executor.Execute(r)->status_code, 200);
  EXPECT_EQ(server.Requests("/direct").size(), 2u);
}

TEST_F(NetHttpTest, TlsNeedsATrustedCertificate) {
  const auto certs = test::MakeTestCertificates(tmp() / "certs");
  HttpTestServer tls(certs);
  HttpExecutor executor;
  auto r = Req("POST", tls.Url("/secure"));
  auto response = executor.Execute(r);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 0);
  // Which of the two codes is reported for an untrusted certificate can depend on the TLS library
  // behind libcurl.
  EXPECT_TRUE(response->error.code == http::ErrorCode::PEER_FAILED_VERIFICATION ||
              response->error.code == http::ErrorCode::SSL_CONNECT_ERROR)
      << static_cast<int>(response->error.code) << " " << response->error.message;

  // The executor already exists at this point, so the request below also shows that a changed CA
  // bundle takes effect without building a new one.
  test::WriteNetSettings({{"caBundle", certs.caFile.string()}});
  r = Req("POST", tls.Url("/secure"));
  response = executor.Execute(r);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 200) << response->error.message;
  // One request in total: the first attempt failed in the handshake, so its HTTP request did not
  // arrive.
  EXPECT_EQ(tls.Requests("/secure").size(), 1u);
}

// Portal answers are capped while they arrive: the executor stops reading at 8 MiB and fails
// the request, so a 256 MiB answer never sits in memory. The server counts what it could
// hand over before the client hung up: the cap plus what the loopback's buffers hold.
TEST_F(NetHttpTest, AnswerBeyondTheCapIsRefusedWhileItArrives) {
  constexpr uint64_t kHuge = 256ull * 1024 * 1024;
  HugeAnswerServer huge(kHuge);
  HttpExecutor executor;
  auto request = Req("GET", huge.Url(), "");
  // Long enough that the size cap ends the transfer and not the clock, even on a slow machine.
  request.timeout_ms = 120000;
  const auto response = executor.Execute(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 0);
  EXPECT_EQ(response->error.code, http::ErrorCode::RESPONSE_TOO_LARGE) << response->error.message;
  // 8388608 is 8 * 1024 * 1024, the 8 MiB cap. No part of the body is passed on.
  EXPECT_EQ(response->error.message, "response body larger than 8388608 bytes");
  EXPECT_TRUE(response->text.empty());
  // The client can return while the server is still inside send, so the count is read only after
  // the server has finished.
  ASSERT_TRUE(test::WaitFor([&] { return huge.Done(); }, std::chrono::seconds(60)));
  std::printf("answer of %llu bytes: %llu handed over before the client hung up\n",
              static_cast<unsigned long long>(kHuge), static_cast<unsigned long long>(huge.Sent()));
  // The bound is 8 MiB plus 32 MiB of slack for socket buffers, 40 MiB in all, well below the 256
  // MiB that a client without a cap would take.
  EXPECT_LT(huge.Sent(), HttpExecutor::kMaxResponseBytes + 32ull * 1024 * 1024) << huge.Sent();
}

// The session's limit: a body of exactly the limit arrives whole, one byte more fails.
TEST_F(NetHttpTest, BodyOfExactlyTheLimitArrivesOneMoreFails) {
  const std::string body(100000, 'b');
  server.SetDefault("/sized", ScriptedAnswer{200, {}, body});
  // The limits are 100000 and 99999 for a body of 100000 bytes, which pins the comparison: equal
  // passes, and one byte over fails with the partial text dropped.
  for (const size_t limit : {body.size(), body.size() - 1}) {
    SCOPED_TRACE(limit);
    http::Session session;
    session.SetUrl(server.Url("/sized"));
    session.SetMaxResponseBytes(limit);
    const auto response = session.Get();
    if (limit == body.size()) {
      EXPECT_EQ(response.status_code, 200);
      EXPECT_EQ(response.text, body);
    } else {
      EXPECT_EQ(response.status_code, 0);
      EXPECT_EQ(response.error.code, http::ErrorCode::RESPONSE_TOO_LARGE);
      EXPECT_TRUE(response.text.empty());
    }
  }
}

}  // namespace
}  // namespace vader
