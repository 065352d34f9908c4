/*
 * Runs the thread that sends stored requests over HTTP and settles each by its answer. A cycle
 * goes round the clients with pending requests, one message per client and round, so a long queue
 * does not hold up the others, and pauses between visits. Successes, expired requests and most 4xx
 * refusals leave the queue; transport failures, 5xx answers and rate limits keep the request for
 * later. Between cycles the thread sleeps until its time is up, a client's hold ends, or Trigger
 * or Stop wakes it. mutex_ covers the flags and delays that other threads set, and is not held
 * during sending or callbacks.
 */
#include "sdk/net/retry_worker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <cctype>
#include <climits>
#include <set>

#include "sdk/core/string_utils.h"
#include "sdk/core/time_utils.h"

namespace vader {

namespace {

// Seconds since 1970 of a complete HTTP date, "Sun, 06 Nov 1994 08:49:37" followed by
// " GMT", " UTC" or nothing (white space around allowed); nullopt for anything else. Every
// field is checked, so a shortened text ("Sun,6Nov7") or a year that does not fit four
// digits is refused rather than read in part.
std::optional<int64_t> ParseHttpDate(const std::string& value) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view s(value);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The full form has 29 characters, the last four being the zone. Cutting them leaves the 25 on
  // which the fixed positions below rely.
  if (s.size() == 29 && (s.substr(25) == " GMT" || s.substr(25) == " UTC")) s = s.substr(0, 25);
  // "Www, DD Mmm YYYY HH:MM:SS"
  if (s.size() != 25 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':') {
    return std::nullopt;
  }
  // Reads exactly `len` digits, so a field padded with a space, such as " 6", is refused. The
  // caller has checked the length, so the positions lie inside the text, and four digits at most
  // cannot overflow an int.
  const auto number = [&](size_t pos, size_t len) -> std::optional<int> {
    int n = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      n = n * 10 + (s[i] - '0');
    }
    return n;
  };
  // The weekday must be one of the known names, in this letter case, but it is not compared with
  // the date.
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  // The index in kMonths counts from 0, so "Nov" at index 10 becomes month 11.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses days the month does not have, such as 30 Feb. A second of 60 is let through for
  // leap seconds and gives the same result as second 0 of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // For 06 Nov 1994 08:49:37 this is 9075 days, so 9075 * 86400 + 31777 = 784111777. The 64-bit
  // type keeps the product from overflowing an int.
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// Used for log texts only; it cuts off fractions of a millisecond, so don't use it to compute a
// wake-up time.
long long MillisUntil(RetryWorker::Clock::time_point t, RetryWorker::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
}

}  // namespace

// Borrows the queue manager, which must outlive the worker's thread; a null executor is replaced
// by a default HttpExecutor. Since lastRequest_ starts at the present time, the very first visit
// is paced too. No thread runs until Start.
RetryWorker::RetryWorker(IQueueManager* queueManager, RetryResultCallback onSuccess, RetryResultCallback onFailure,
                         int sleepDurationMs, std::unique_ptr<IHttpExecutor> executor,
                         RetryTruncateCallback onTruncate, int rateLimitDelayMs)
    : queueManager_(queueManager),
      onSuccess_(std::move(onSuccess)),
      onFailure_(std::move(onFailure)),
      onTruncate_(std::move(onTruncate)),
      executor_(executor ? std::move(executor) : std::make_unique<HttpExecutor>()),
      sleepDurationMs_(sleepDurationMs),
      rateLimitDelayMs_(rateLimitDelayMs),
      lastRequest_(Clock::now()) {}

RetryWorker::~RetryWorker() {
  // Joins the thread first, because it uses the executor and the callbacks released below.
  Stop();
  executor_.reset();
  onSuccess_ = nullptr;
  onFailure_ = nullptr;
  onTruncate_ = nullptr;
}

void RetryWorker::Start() {
  if (running_) return;
  // Must be true before the thread exists, or Run could find it false and end at once. If the
  // thread cannot be created, the flag is put back so that a later Start can try again.
  running_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    running_ = false;
    throw;
  }
  spdlog::debug("RetryWorker started");
}

// Waits for the thread to end, including a request it is sending. It must not be called from a
// callback, since a thread cannot join itself, nor while holding a lock that a callback needs. A
// second call returns at once.
void RetryWorker::Stop() {
  if (!running_ && !thread_.joinable()) return;
  {
    // Changing the flag under the lock keeps the notification from falling between the waiting
    // thread's check of it and its sleep.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RetryWorker::Trigger() {
  {
    std::lock_guard lock(mutex_);
    // The flag is remembered: set in the middle of a cycle, it makes the next wait return at once,
    // so a request stored after that cycle looked is still picked up.
    trigger_ = true;
  }
  // A cycle ends at once when PendingCount is 0, so the counts are marked stale before the thread
  // is notified.
  queueManager_->MarkCountsStale();
  cv_.notify_all();
}

void RetryWorker::SetRateLimitDelay(int ms) {
  if (ms < 0) {
    spdlog::error("Invalid rate limit delay: {} (must be >= 0)", ms);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Nobody is woken: a pause already begun keeps its end, and the next one uses the new value.
    // With 0 there is no pause.
    rateLimitDelayMs_ = ms;
  }
  spdlog::debug("RetryWorker rate limit delay updated to: {}ms", ms);
}

void RetryWorker::SetSleepDuration(int ms) {
  if (ms < 0) {
    spdlog::error("Invalid sleep duration: {} (must be >= 0)", ms);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Read when the next sleep begins; a sleep under way keeps its length unless Trigger ends it.
    sleepDurationMs_ = ms;
  }
  spdlog::debug("RetryWorker sleep duration updated to: {}ms", ms);
}

int RetryWorker::SleepDurationMs() {
  std::lock_guard lock(mutex_);
  return sleepDurationMs_;
}

int RetryWorker::RateLimitDelayMs() {
  std::lock_guard lock(mutex_);
  return rateLimitDelayMs_;
}

// Processes before it sleeps, so requests already in the queue at Start do not wait for a first
// sleep.
void RetryWorker::Run() {
  while (running_) {
    ProcessQueues();
    // Held from here until the wait releases it, so a Trigger or Stop cannot slip in between
    // choosing the deadline and sleeping.
    std::unique_lock lock(mutex_);
    auto wait = std::chrono::milliseconds(sleepDurationMs_);
    // A client held back by Retry-After is due before the regular sleep ends: wake for it
    // then instead of polling in the meantime.
    // Hold-backs already over need no wake-up (their clients may have nothing left to send).
    const auto now = Now();
    for (auto it = retryAfter_.begin(); it != retryAfter_.end();) {
      it = it->second <= now ? retryAfter_.erase(it) : std::next(it);
    }
    if (!retryAfter_.empty()) {
      auto earliest = Clock::time_point::max();
      for (const auto& [client, t] : retryAfter_) earliest = std::min(earliest, t);
      // Rounded up: a wake-up before the hold ends would find the client still held.
      const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now) + std::chrono::milliseconds(1);
      // A hold can shorten the sleep but not lengthen it. With a sleep of 1,800,000 ms and 60,000
      // ms left of the earliest hold, the wait is 60,001 ms.
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, due));
    }
    // The condition variable waits on the real clock, so the deadline is built from Clock::now()
    // rather than Now(). A wait longer than the clock can still represent is set to its maximum,
    // as the sum would overflow.
    const auto realNow = Clock::now();
    const auto deadline =
        wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - realNow)
            ? Clock::time_point::max()
            : realNow + wait;
    // The predicate sends the thread back to sleep after a spurious wake-up; otherwise a stop, a
    // trigger or the deadline ends the wait.
    cv_.wait_until(lock, deadline, [this] { return !running_ || trigger_; });
    // Cleared after the wait and still under the lock, so a Trigger during the coming cycle is
    // kept for the wait that follows it.
    trigger_ = false;
  }
}

void RetryWorker::ApplyRateLimit() {
  // With a delay of 500 ms and the last request 200 ms ago, the remaining pause is 300 ms.
  const auto due = lastRequest_ + std::chrono::milliseconds(RateLimitDelayMs());
  if (Now() < due) {
    // When set, this function takes the place of the timed wait.
    if (sleepUntil_) {
      sleepUntil_(due);
    } else {
      std::unique_lock lock(mutex_);
      // Only a stop cuts the pause short. Trigger notifies the same condition variable, but the
      // predicate ignores it, so frequent submissions cannot defeat the pacing.
      cv_.wait_until(lock, due, [this] { return !running_; });
    }
  }
  // The pause counts from here as well, so visits that send nothing (a held client) are
  // paced like the ones that send.
  lastRequest_ = Now();
}

void RetryWorker::ProcessQueues() {
  if (!running_) {
    spdlog::debug("Retry worker is not running, skipping queue processing");
    return;
  }
  try {
    if (queueManager_->PendingCount() == 0) return;
    std::vector<std::string> clients;
    try {
      clients = queueManager_->ClientsWithPending();
      spdlog::trace("Found {} clients with pending requests", clients.size());
    } catch (const std::exception& e) {
      spdlog::error("Failed to get clients with pending requests: {}", e.what());
      // Without a list the cycle ends just below; the next one asks again.
      clients.clear();
    }
    if (clients.empty()) return;
    ApplyRateLimit();

    const size_t n = clients.size();
    // offset_ was computed for an earlier list, which may have been longer, so it is reduced to
    // the present size.
    const size_t start = offset_ % n;
    size_t visits = 0;
    // A client enters at most one of these sets, so their sizes together reach n when each client
    // is settled for this cycle.
    std::set<std::string> earlyExit, empty, held;
    while (earlyExit.size() + empty.size() + held.size() < n) {
      bool progress = false;
      for (size_t h = 0; h < n; ++h) {
        const std::string& c = clients[(start + h) % n];
        if (earlyExit.count(c) != 0 || empty.count(c) != 0 || held.count(c) != 0) continue;
        if (!running_) {
          spdlog::warn("Retry worker stopped, aborting queue processing");
          return;
        }
        // Taken before the visit, to tell afterwards whether a visit that served nothing still
        // shortened the queue.
        const int64_t before = queueManager_->ClientPendingCount(c);
        if (before == 0) {
          empty.insert(c);
          continue;
        }
        // A client held back by Retry-After sits out the cycle; the sleep ends when it is due.
        if (const auto it = retryAfter_.find(c); it != retryAfter_.end()) {
          const auto now = Now();
          if (it->second > now) {
            spdlog::debug("Skipping client {} due to Retry-After until {} ms from now", c, MillisUntil(it->second, now));
            held.insert(c);
            continue;
          }
          retryAfter_.erase(it);
        }
        const Served served = ProcessClient(c);
        ++visits;
        if (served == Served::kEarlyExit) {
          // No more is sent for this client in this cycle; what stays in its queue waits for the
          // next one.
          earlyExit.insert(c);
          spdlog::debug("Early exit for client {}, marking as done", c);
        } else if (served == Served::kNotServed && queueManager_->ClientPendingCount(c) >= before) {
          // Nothing could be read and nothing changed: polling again would spin.
          empty.insert(c);
        } else {
          progress = true;
          if (queueManager_->ClientPendingCount(c) == 0) {
            empty.insert(c);
            spdlog::debug("Client {} queue is now empty", c);
          }
        }
        // A visit that handled a request is followed by the pause, even if it failed; one that
        // could read nothing goes straight on to the next client.
        if (served != Served::kNotServed) ApplyRateLimit();
        if (served == Served::kEarlyExit) progress = true;
      }
      if (!progress) {
        spdlog::debug("No progress made in round-robin cycle, breaking");
        break;
      }
    }
    spdlog::debug("Processed {} total requests in this cycle. Early exit clients: {}, Empty clients: {}", visits,
                  earlyExit.size(), empty.size());
    // The next cycle starts after the last client visited, so the same client is not favoured each
    // time. With 3 clients, start 0 and 4 visits, it begins at index 1.
    offset_ = (start + visits) % n;
  } catch (const std::exception& e) {
    // An exception ends this cycle but not the thread, which sleeps and tries again.
    spdlog::error("Error in retry worker queue processing: {}", e.what());
  }
}

// Handles one message. Reading does not settle it: the message is given up through
// CompleteMessage, once its outcome is known.
RetryWorker::Served RetryWorker::ProcessClient(const std::string& client) {
  RetryRequest request;
  int64_t messageId = 0;
  if (!queueManager_->PeekMessage(client, request, messageId)) return Served::kNotServed;
  if (!running_) {
    spdlog::debug("Retry worker stopped, aborting request processing");
    return Served::kNotServed;
  }
  Counters counters;
  if (ProcessRequest(client, request, messageId, counters)) {
    spdlog::debug("Early exit for client {} due to message failure (network/server error)", client);
    // The client has already been told of the failure. The queue keeps its requests while sending
    // fails, so this is the moment its owner is asked to truncate it.
    if (onTruncate_) onTruncate_(client);
    return Served::kEarlyExit;
  }
  if (counters.processed > 0) {
    spdlog::debug("Processed {} requests for client {}: {} successful, {} failed, {} requeued, {} expired",
                  counters.processed, client, counters.successful, counters.failed, counters.requeued,
                  counters.expired);
  }
  return Served::kServed;
}

// Returns true when the client should be left alone for the rest of the cycle: no answer arrived,
// or the server reported a 5xx. False lets the next round take its next message.
bool RetryWorker::ProcessRequest(const std::string& client, RetryRequest& request, int64_t messageId,
                                 Counters& counters) {
  const int32_t age = TimeUtils::SecondsSince(static_cast<int32_t>(static_cast<uint32_t>(request.timestamp)));
  spdlog::debug("request_time: {} age_seconds: {}", request.timestamp, age);
  // A ttl of 0 or less means no expiry. With a ttl of 60, a request aged 60 seconds is still sent
  // and one aged 61 is removed.
  if (request.ttl_sec > 0 && age > request.ttl_sec) {
    spdlog::warn("Request for client {} has expired after {} seconds (TTL: {}s), removing from queue.", client, age,
                 request.ttl_sec);
    if (RemoveAsFailed(client, messageId, counters)) {
      // RemoveAsFailed has counted the request as failed; this moves it to expired so that it
      // appears under one outcome. If the removal failed, nothing was counted and nothing is taken
      // back.
      --counters.failed;
      ++counters.expired;
    }
    return false;
  }

  // Copied before the executor gets the request, so the log below names the method as it was read
  // from the queue.
  const std::string method = request.method;
  std::optional<http::Response> response;
  try {
    // The pacing counts from the moment a request leaves.
    lastRequest_ = Now();
    response = executor_->Execute(request);
  } catch (const std::exception& e) {
    spdlog::error("HTTP execution failed for client {}: {}", client, e.what());
    spdlog::warn("Request for client {} failed with error: {}", client, e.what());
    // A transport failure: the client hears of it without a response, and the request stays
    // queued.
    if (onFailure_) onFailure_(client, std::nullopt);
    return true;
  }
  if (!response) {
    spdlog::error("HTTP execution returned null response for client {}", client);
    spdlog::error("Unsupported HTTP method: {}, removing request from the queue", method);
    // A missing response stands for a method the executor cannot send. Trying again would not
    // help, so the request is removed instead of blocking the queue.
    RemoveAsFailed(client, messageId, counters);
    return false;
  }
  // Status 0 means that no HTTP answer came, so it is treated like the exception above.
  if (response->status_code == 0) {
    if (onFailure_) onFailure_(client, std::nullopt);
    return true;
  }
  HandleResponse(client, request, messageId, *response, counters);
  // HandleResponse has already reported a 5xx to the client. A rate limit gives false here,
  // because the entry in retryAfter_ holds the client back instead.
  return response->status_code >= 500;
}

void RetryWorker::HandleResponse(const std::string& client, const RetryRequest& request, int64_t messageId,
                                 const http::Response& response, Counters& counters) {
  const long status = response.status_code;
  if (status >= 100 && status <= 399) {
    if (status < 200) {
      spdlog::debug("Received 1xx informational response ({}), treating as success for client {}", status, client);
    } else if (status >= 300) {
      spdlog::debug("Received 3xx redirection response ({}), treating as success for client {}", status, client);
    }
    // Success is counted and reported only once the message has left the queue. If completing it
    // fails, the client hears nothing.
    if (queueManager_->CompleteMessage(client, messageId, true)) {
      ++counters.processed;
      ++counters.successful;
      if (onSuccess_) onSuccess_(client, std::nullopt);
      spdlog::debug("Request successful for client {} (attempt {})", client, request.retry_count);
    }
    return;
  }
  if (status >= 400 && status <= 499) {
    // Must come before the general 4xx handling, which would remove a request that only has to
    // wait.
    if (IsRateLimited(response)) {
      const auto now = Now();
      Clock::time_point until;
      if (const auto it = response.header.find("Retry-After"); it != response.header.end()) {
        until = ParseRetryAfter(it->second, now, std::chrono::system_clock::now());
        spdlog::warn(
            "Rate-limited request with Retry-After: {} for client {}, next retry allowed at {} ms from now, keeping "
            "in queue",
            it->second, client, MillisUntil(until, now));
      } else {
        until = now + kDefaultRetryAfter;
        spdlog::warn(
            "Rate-limited request (no Retry-After header) for client {}, using default 60 second delay, keeping in "
            "queue",
            client);
      }
      // Holds this client alone; the others go on being served. A newer answer replaces an earlier
      // hold.
      retryAfter_[client] = until;
      if (onFailure_) onFailure_(client, response);
      ++counters.processed;
      return;
    }
    spdlog::warn("Removing request from queue as status_code is {}", status);
    // Other 4xx answers refuse the request itself, so it is removed rather than sent again.
    RemoveAsFailed(client, messageId, counters);
    return;
  }
  if (status >= 500) {
    if (onFailure_) {
      spdlog::warn("Request for client {} failed (attempt {}) with status {}: {:.100}", client, request.retry_count,
                   status, response.text);
      onFailure_(client, response);
    }
    // The message is not completed, which is what keeps it in the queue for a later cycle.
    ++counters.processed;
    ++counters.requeued;
  }
}

// Removes first, then counts and tells the client. On false neither counters nor callback were
// touched, which the expiry path relies on. The callback gets no response, so the client cannot
// tell a removal from a transport failure by it.
bool RetryWorker::RemoveAsFailed(const std::string& client, int64_t messageId, Counters& counters) {
  if (!queueManager_->CompleteMessage(client, messageId, false)) {
    spdlog::error("Failed to dequeue request for client {}", client);
    return false;
  }
  ++counters.processed;
  ++counters.failed;
  if (onFailure_) onFailure_(client, std::nullopt);
  return true;
}

// Called for 4xx answers. Besides 429 it accepts a Retry-After header or a telling phrase in the
// body, so a 403 saying "Quota exceeded" is held back rather than dropped.
bool RetryWorker::IsRateLimited(const http::Response& response) {
  if (response.status_code == 429) return true;
  if (response.header.find("Retry-After") != response.header.end()) return true;
  // A copy, because ToLower changes its argument and the response still goes to the client's
  // callback. The phrases searched for must be in lower case.
  std::string body = response.text;
  StringUtils::ToLower(body);
  return body.find("rate limit") != std::string::npos || body.find("too many requests") != std::string::npos ||
         body.find("quota exceeded") != std::string::npos;
}

// Takes two times: `systemNow` is compared with calendar dates, while the result is built on
// `now`, the clock by which holds are measured.
RetryWorker::Clock::time_point RetryWorker::ParseRetryAfter(const std::string& value, Clock::time_point now,
                                                            std::chrono::system_clock::time_point systemNow) {
  // A leading integer: seconds.
  {
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    size_t j = i;
    if (j < value.size() && (value[j] == '+' || value[j] == '-')) ++j;
    const size_t digits = j;
    while (j < value.size() && std::isdigit(static_cast<unsigned char>(value[j]))) ++j;
    // Text after the number is ignored, so "120 seconds" gives 120. A date begins with a weekday,
    // has no digits here and goes on to the date parser.
    if (j > digits) {
      long long n = 0;
      // No 32-bit number has more than ten digits; longer ones need not be converted.
      bool inRange = j - digits <= 10;
      if (inRange) {
        n = std::stoll(value.substr(i, j - i));
        inRange = n >= INT_MIN && n <= INT_MAX;
      }
      // Zero, negative and out-of-range numbers are not used. They fail as dates as well and so
      // end in the default delay, while large valid ones are cut to kMaxRetryAfter.
      if (inRange && n > 0) return now + std::min<std::chrono::seconds>(std::chrono::seconds(n), kMaxRetryAfter);
    }
  }
  // HTTP dates, read as UTC.
  if (const auto when = ParseHttpDate(value)) {
    // A date of 08:49:37 read at 08:48:07 the same day gives 90 seconds. A date already past
    // returns `now`, which holds nothing back.
    const auto diff = *when - std::chrono::time_point_cast<std::chrono::seconds>(systemNow).time_since_epoch().count();
    if (diff <= 0) return now;
    return now + std::min<std::chrono::seconds>(std::chrono::seconds(diff), kMaxRetryAfter);
  }
  spdlog::warn("Failed to parse Retry-After header value: '{}', using default 60 second delay", value);
  return now + kDefaultRetryAfter;
}

}  // namespace vader
