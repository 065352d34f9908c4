/*
 * Runs scripted HTTP and HTTPS servers on the loopback address and creates the certificates and
 * ports they need. A request arrives on an httplib thread, becomes a RecordedRequest and goes to
 * the owner's handler; HttpTestServer logs it there and picks the answer, which is sent after its
 * delay. The log, the scripts and the stop flag are shared between server threads and the test,
 * each under a mutex of its owning object. A server is started once, and Stop must finish before
 * the state its handler uses is destroyed.
 */
#include "tests/support/http_test_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tests/support/wait_for.h"

namespace vader::test {

namespace {

// The size test comes first because std::equal reads as many characters of `b` as `a` has. The
// characters are taken as unsigned because std::tolower is undefined for negative values other
// than EOF.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EC key generation failed");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives value strings access to the certificates: "hash" for the subject key
  // identifier is computed from the public key of `cert`, which must therefore be set beforehand.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, appended at the end for -1, so the local extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate names itself as issuer and is signed with its own key, which
// is how the CA is made. The caller owns the result.
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Both times are relative to now: valid from one hour ago, which tolerates a slightly slow
  // clock, until 3600 * 24 * 30 = 2,592,000 seconds ahead, or 30 days.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they dialled against these entries, so both the address and the name
    // are listed.
    AddExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  AddExt(cert, signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers all fields and extensions set above.
  if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    throw std::runtime_error("certificate signing failed");
  }
  return cert;
}

// Either pointer may be null and is then skipped. The key is written without encryption, so
// loading it needs no passphrase.
void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

std::vector<std::string> RecordedRequest::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  // The map's keys are case-sensitive, so "Accept" and "accept" are separate entries; a full scan
  // finds both where a lookup would find one.
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

std::string RecordedRequest::Header(const std::string& name) const {
  const auto values = HeaderValues(name);
  // A missing header and one with an empty value both give "".
  return values.empty() ? "" : values.front();
}

TestCertificates MakeTestCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* caKey = NewKey();
  X509* ca = NewCert(caKey, "Vader Test CA", nullptr, nullptr, 1, true);
  EVP_PKEY* serverKey = NewKey();
  // Signed with the CA's key, so a client that trusts ca.pem accepts this certificate. The CA's
  // key itself is not written to disk.
  X509* server = NewCert(serverKey, "127.0.0.1", ca, caKey, 2, false);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  WritePem(out.caFile, ca, nullptr);
  WritePem(out.certFile, server, nullptr);
  WritePem(out.keyFile, nullptr, serverKey);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return out;
}

int LoopbackPort(bool keepBound) {
  static std::mutex m;
  // Declared before `held` so that it is destroyed after it: the sockets need their io_context
  // while they close.
  static asio::io_context io;
  static std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  // Bound but never listening: connections to the port are refused.
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  asio::error_code ec;
  socket->open(asio::ip::tcp::v4(), ec);
  // Port 0 lets the system choose, and local_endpoint then tells which port it took. A failed step
  // leaves `ec` set, which skips the later ones and leads to the throw.
  if (!ec) socket->bind({asio::ip::address_v4::loopback(), 0}, ec);
  const auto endpoint = ec ? asio::ip::tcp::endpoint() : socket->local_endpoint(ec);
  if (ec) throw std::runtime_error("cannot bind a loopback port: " + ec.message());
  if (keepBound) {
    std::lock_guard lock(m);
    held.push_back(std::move(socket));  // kept bound for the life of the process
  }
  return endpoint.port();
}

bool AcceptsConnections(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  // This makes a real connection, which a listening server will see; it closes when `socket` goes
  // out of scope.
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

int UnusedLocalPort() { return LoopbackPort(true); }

ScriptedHttpServer::ScriptedHttpServer(const TestCertificates* tls)
    : server_(tls != nullptr ? std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(
                                   tls->certFile.c_str(), tls->keyFile.c_str()))
                             : std::make_unique<httplib::Server>()),
      tls_(tls != nullptr) {
  if (!server_->is_valid()) throw std::runtime_error("TLS test server could not load its certificate");
}

ScriptedHttpServer::~ScriptedHttpServer() { Stop(); }

void ScriptedHttpServer::Start(int port, Handler handle, const Options& options) {
  const std::string contentType = options.contentType;
  // The handler outlives this call, so it holds its own copies of the content type and the
  // callback. It runs on httplib's threads, possibly several at once, so the callback must do its
  // own locking.
  auto handler = [this, handle = std::move(handle), contentType](const httplib::Request& req,
                                                                 httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.at = std::chrono::steady_clock::now();
    const ScriptedAnswer answer = handle(r);
    if (answer.delayMs > 0) {
      std::unique_lock lock(mutex_);
      // The wait releases the mutex, so delayed requests do not block each other. With a delay of
      // 5000 ms and Stop after 200 ms, it ends at about 200 ms.
      cv_.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [this] { return stopping_; });
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, contentType);
  };
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  if (options.answerOptions) server_->Options(any, handler);
  if (options.oneRequestPerConnection) server_->set_keep_alive_max_count(1);
  if (port > 0) {
    if (!server_->bind_to_port("127.0.0.1", port)) throw std::runtime_error("test server could not bind its port");
    port_ = port;
  } else {
    // Reports failure as a negative port, which the check below turns into an exception.
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Connections queue from the bind on; a loaded machine may start the thread late.
  WaitFor([this] { return server_->is_running(); }, std::chrono::seconds(30));
}

void ScriptedHttpServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    // A repeated call, such as the destructor's after an explicit Stop, returns here. The flag is
    // not reset.
    if (stopping_) return;
    stopping_ = true;
  }
  // The mutex is already released, since a delayed handler must reacquire it to wake up; holding
  // it through the join would deadlock.
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void RequestLog::Add(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> RequestLog::All() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while more requests arrive.
  return requests_;
}

std::vector<RecordedRequest> RequestLog::On(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool RequestLog::WaitFor(size_t n, std::chrono::milliseconds timeout, const std::string* path) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before waiting, so requests that came earlier count. With a log of
  // /a, /b, /a, asking for 2 on /a returns true at once, and asking for 3 waits for another.
  return cv_.wait_for(lock, timeout, [&] {
    if (path == nullptr) return requests_.size() >= n;
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const RecordedRequest& r) { return r.path == *path; })) >= n;
  });
}

HttpTestServer::HttpTestServer() { Start(0); }

HttpTestServer::HttpTestServer(int port) { Start(port); }

HttpTestServer::HttpTestServer(const TestCertificates& tls) : server_(&tls) { Start(0); }

// Stops explicitly because server_ is declared first and so destroyed last: its threads would
// otherwise still call Answer after the log, mutex and scripts were gone.
HttpTestServer::~HttpTestServer() { Stop(); }

void HttpTestServer::Start(int port) {
  ScriptedHttpServer::Options options;
  options.oneRequestPerConnection = true;
  options.answerOptions = true;
  server_.Start(port, [this](const RecordedRequest& r) { return Answer(r); }, options);
}

void HttpTestServer::Stop() { server_.Stop(); }

std::string HttpTestServer::Url(const std::string& path) const { return server_.Url(path); }

void HttpTestServer::Script(const std::string& path, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[path];
  // Appends, so a second call for the same path extends the queue and leaves unused answers in
  // place.
  queue.insert(queue.end(), answers.begin(), answers.end());
}

void HttpTestServer::SetDefault(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  defaults_[path] = std::move(answer);
}

ScriptedAnswer HttpTestServer::Answer(const RecordedRequest& request) {
  // Logged before the answer is chosen and delayed, so WaitForRequests can return while the client
  // is still waiting for its response.
  log_.Add(request);
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[request.path];
  // Each scripted answer is used once. With 503 scripted and 204 as default, the first request
  // gets 503 and later ones 204; with no default they get 200 "ok".
  if (!queue.empty()) {
    ScriptedAnswer answer = queue.front();
    queue.erase(queue.begin());
    return answer;
  }
  if (const auto it = defaults_.find(request.path); it != defaults_.end()) return it->second;
  return ScriptedAnswer{};
}

std::vector<RecordedRequest> HttpTestServer::Requests() const { return log_.All(); }

std::vector<RecordedRequest> HttpTestServer::Requests(const std::string& path) const { return log_.On(path); }

bool HttpTestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  // No path is passed, so requests to all paths count towards n.
  return log_.WaitFor(n, timeout);
}

}  // namespace vader::test
