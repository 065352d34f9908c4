/*
 * Serves one in-memory byte string over loopback, with one accept thread and one worker thread per
 * connection. A worker reads the request head, records it, takes the next scripted answer if there
 * is one, sends the response and closes the socket. The mutex guards the content, script, request
 * log, open descriptors and both stop flags, while the condition variable holds stalled workers
 * until they are released or the server stops. Stopping wakes the threads first and joins them
 * afterwards.
 */
#include "tests/support/range_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vader::test {

namespace {

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would end the whole
    // test process. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

RangeFileServer::RangeFileServer(std::string content) : content_(std::move(content)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel tests
  // do not collide.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    // The destructor does not run when the constructor throws, so the socket is closed by hand
    // first.
    throw std::runtime_error("bind/listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RangeFileServer::~RangeFileServer() { stop(); }

std::string RangeFileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}
std::string RangeFileServer::proxy() const { return "127.0.0.1:" + std::to_string(port_); }

void RangeFileServer::setContent(std::string content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
}
void RangeFileServer::script(std::vector<RangeAnswer> answers) {
  std::lock_guard lock(mu_);
  script_.assign(answers.begin(), answers.end());
}
void RangeFileServer::releaseStalls() {
  {
    std::lock_guard lock(mu_);
    // Nothing here sets the flag back, so answers that reach a stall after this call do not wait
    // either.
    releaseStalls_ = true;
  }
  cv_.notify_all();
}
std::vector<RangeRequest> RangeFileServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RangeFileServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Shutting the sockets down wakes workers blocked in recv or send; each worker still closes
    // its own descriptor.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The acceptor is joined before workers_ is walked, because it appends to that vector. The joins
  // run without the mutex, which the threads need in order to finish.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  for (auto& w : workers_) w.join();
}

void RangeFileServer::acceptLoop() {
  while (true) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit makes the loop look at stopping_ regularly even when no client connects.
    const int r = ::poll(&p, 1, 50);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void RangeFileServer::serve(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the headers, or until the head reaches 64 KiB. If the
  // client closes early, whatever arrived is still parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.empty()) {
    // A connection closed before it asked for anything (a client's abandoned retry) is no
    // request: nothing to record or answer.
    std::lock_guard lock(mu_);
    // Erasing and closing happen under one lock, so stop() cannot shut down a descriptor number
    // that has already been reused.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
    return;
  }
  RangeRequest request;
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6, so
  // two characters from index 4 give "/a".
  if (sp1 != std::string::npos && sp2 > sp1) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string header = head.substr(pos, end - pos);
    const size_t colon = header.find(':');
    if (colon != std::string::npos && lower(header.substr(0, colon)) == "range") {
      request.range = header.substr(header.find_first_not_of(' ', colon + 1));
    }
    pos = end + 2;
  }

  RangeAnswer answer;
  std::string content;
  {
    // Recording the request and taking its answer under one lock keeps the two in the same order
    // across connections. The content is copied, so setContent cannot change a response in
    // progress.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
    content = content_;
  }

  if (answer.silent) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || releaseStalls_; });
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  std::string response;
  std::string body;
  const int64_t size = static_cast<int64_t>(content.size());
  int64_t from = -1;
  if (!answer.ignoreRange && request.range.rfind("bytes=", 0) == 0) {
    try {
      // stoll stops at the first non-digit, so "bytes=100-" gives 100 and an end position is
      // ignored. A suffix form such as "bytes=-5" gives -5, which falls through to the full 200
      // answer.
      from = std::stoll(request.range.substr(6));
    } catch (...) {
      from = -1;
    }
  }
  if (answer.status) {
    response = "HTTP/1.1 " + std::to_string(*answer.status) + " Scripted\r\nContent-Length: 0\r\n";
  } else if (from >= 0 && from >= size) {
    // With 10 bytes of content, a start of 10 or more lands here. Empty content refuses even a
    // start of 0.
    response = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
               std::to_string(size) + "\r\nContent-Length: 0\r\n";
  } else if (from >= 0) {
    body = content.substr(static_cast<size_t>(from));
    // For 10 bytes and a start of 4, the body is 6 bytes and the range reads "bytes 4-9/10".
    response = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(size - 1) + "/" + std::to_string(size) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  } else {
    body = content;
    response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  response += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  bool ok = sendAll(fd, response.data(), response.size());
  // Content-Length already promised the full body, so a smaller limit makes the client see a
  // truncated transfer. If both limits are set, the smaller one wins.
  size_t limit = body.size();
  if (answer.cutAfter) limit = std::min<size_t>(limit, static_cast<size_t>(*answer.cutAfter));
  if (answer.stallAfter) limit = std::min<size_t>(limit, static_cast<size_t>(*answer.stallAfter));
  if (ok) ok = sendAll(fd, body.data(), limit);
  if (ok && answer.stallAfter && limit < body.size()) {
    std::unique_lock lock(mu_);
    // After the wait the connection closes without the remaining bytes, so a released stall also
    // ends short.
    cv_.wait(lock, [&] { return stopping_ || releaseStalls_; });
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace vader::test
