/*
 * Runs each HTTP exchange on its own libcurl easy handle, driven by a multi handle so that it can
 * be cancelled. Perform turns the session's stored settings into libcurl options, Transfer drives
 * the exchange to its end, and the two write callbacks fill the Response through state structs
 * living in Perform's frame. A CancelToken lists the multi handles now in use: a transfer enters
 * its handle before the first step and leaves before the handle is freed.
 */
#include "sdk/net/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "sdk/core/string_utils.h"

namespace vader::http {

namespace {

// When the initialisation throws, call_once leaves the flag unset, so the next Session tries
// again.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

std::string Lower(std::string s) {
  vader::StringUtils::ToLower(s);
  return s;
}

std::string Trim(std::string s) {
  vader::StringUtils::Trim(s);
  return s;
}

struct HeaderState {
  Header* header;
  std::string* reason;
  std::string* statusLine;
};

struct BodyState {
  std::string* text;
  size_t limit;  // 0: none
  bool overLimit = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* state = static_cast<BodyState*>(user);
  const size_t bytes = size * n;
  // The stored text never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
  // and 90 bytes held, a chunk of 10 is taken and one of 11 is refused whole.
  if (state->limit != 0 && bytes > state->limit - state->text->size()) {
    // Taking fewer bytes than offered makes libcurl end the transfer with a write error.
    state->overLimit = true;
    return 0;
  }
  state->text->append(data, bytes);
  return bytes;
}

// libcurl hands over one header line per call and fails the transfer unless the full size is
// returned, so lines without a colon, such as the blank one ending the headers, are skipped but
// still counted as taken.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* state = static_cast<HeaderState*>(user);
  const std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a proxy's CONNECT answer or a 1xx) starts a new header set.
    state->header->clear();
    const auto first = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 bracket the code, and the text from 13 on
    // is the reason. Without a second space the reason is empty.
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    *state->reason = second == std::string::npos ? std::string() : Trim(line.substr(second + 1));
    *state->statusLine = Trim(line);
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    (*state->header)[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return size * n;
}

// One transfer through a multi handle, so that a CancelToken can wake the wait at once rather
// than at libcurl's next progress call (up to a second later).
CURLcode Transfer(CURL* curl, CancelToken* token) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw std::runtime_error("curl_multi_init failed");
  struct Cleanup {
    CURLM* multi;
    CURL* curl;
    ~Cleanup() {
      curl_multi_remove_handle(multi, curl);
      curl_multi_cleanup(multi);
    }
  } cleanup{multi, curl};
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  if (token != nullptr && !token->Enter(multi)) return CURLE_ABORTED_BY_CALLBACK;
  // Declared after the cleanup object and so destroyed before it: the token forgets the multi
  // handle while it still exists, and Cancel can never wake a freed one.
  struct Leave {
    CancelToken* token;
    CURLM* multi;
    ~Leave() {
      if (token != nullptr) token->Leave(multi);
    }
  } leave{token, multi};

  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    // Catches a cancel that came during the perform step. One that lands between this check and
    // the poll is not lost either, as libcurl remembers a wakeup and ends the next poll at once.
    if (token != nullptr && token->Cancelled()) return CURLE_ABORTED_BY_CALLBACK;
    // The wait ends early at the transfer's own time-outs (libcurl shortens it to its timer).
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    if (token != nullptr && token->Cancelled()) return CURLE_ABORTED_BY_CALLBACK;
  }
  // No running transfer means only that it ended; whether it succeeded stands in the multi
  // handle's message queue.
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

// Setting the flag under the lock that Enter takes leaves no gap: a transfer either sees the flag
// and is refused, or is already listed and gets woken. The lock also holds back Leave, so the
// listed handles stay alive during the loop.
void CancelToken::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

bool CancelToken::Enter(void* multi) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  waiting_.push_back(multi);
  return true;
}

void CancelToken::Leave(void* multi) {
  std::lock_guard lock(mutex_);
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), multi), waiting_.end());
}

Session::Session() { GlobalInit(); }
Session::~Session() = default;

void Session::SetSslOptions(SslOptions options) {
  ssl_ = std::move(options);
  sslSet_ = true;
}

// Transport failures come back inside the response; failing to create a libcurl handle throws. The
// settings are read and not consumed, so a session can perform again.
Response Session::Perform(const char* method) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  struct Cleanup {
    CURL* c;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
    }
  } cleanup{curl};

  Response response;
  // Zeroed so that an empty buffer afterwards shows libcurl wrote no detail, and its general text
  // for the code is used.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  HeaderState headerState{&response.header, &response.reason, &response.status_line};
  BodyState bodyState{&response.text, maxResponseBytes_};

  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  // Keeps libcurl from using signals for time-outs; they are process-wide and unfit for a program
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodyState);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerState);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));

  // Proxy for the URL's scheme; an explicit empty proxy keeps proxy variables of the
  // environment out of a direct connection.
  std::string proxy;
  const auto schemeEnd = url_.find("://");
  if (schemeEnd != std::string::npos) {
    const auto it = proxies_.find(Lower(url_.substr(0, schemeEnd)));
    if (it != proxies_.end()) proxy = it->second;
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

  if (sslSet_) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, ssl_.verifyPeer ? 1L : 0L);
    // For the host check libcurl takes 2, not 1, as the value that demands a matching name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, ssl_.verifyHost ? 2L : 0L);
    if (!ssl_.caInfo.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ssl_.caInfo.c_str());
      // The certificate of an HTTPS proxy is checked through options of its own, so the bundle has
      // to be given twice.
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, ssl_.caInfo.c_str());
    }
  }

  for (const auto& [name, value] : header_) {
    // libcurl reads "Name:" as an order to drop that header; "Name;" is its form for sending one
    // with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    cleanup.headers = curl_slist_append(cleanup.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  cleanup.headers = curl_slist_append(cleanup.headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.headers);

  const std::string m = method;
  if (m == "GET" && body_.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body hold zero bytes. libcurl does not copy the data, so body_ must
    // stay unchanged until Transfer returns. These options select POST; for other methods, a GET
    // with a body included, only the method word is replaced.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
    if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }

  const CURLcode code = Transfer(curl, cancel_.get());
  response.url = url_;
  double total = 0;
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total);
  response.elapsed = total;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status_code = status;
  } else {
    response.status_code = 0;
    // libcurl's number is kept: callers compare against its codes.
    response.error.code = static_cast<ErrorCode>(code);
    response.error.message = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code);
    if (code == CURLE_ABORTED_BY_CALLBACK && cancel_ && cancel_->Cancelled())
      response.error.message = "The request was abandoned";
    if (bodyState.overLimit) {
      // The partial body is dropped here, while after other failures the text keeps what had
      // arrived.
      response.text.clear();
      response.error.message = "response body larger than " + std::to_string(maxResponseBytes_) + " bytes";
    }
  }
  return response;
}

}  // namespace vader::http
