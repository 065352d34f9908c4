/*
 * Fetches one file over HTTP or HTTPS into "<target>.part" and renames it to the target once the
 * length checks out. download prepares the state and _start sends the request; _onHead judges the
 * response, _readAvailable moves the body to disk and _finishBody does the rename. Success and
 * failure are reported through callbacks posted by _later, after _closeTransfer has dropped the
 * connection. A failed transfer normally leaves its part behind, and the next download of the same
 * path resumes from that part's size. generation_ marks the current transfer, so callbacks of a
 * replaced or cancelled one stay silent.
 */
#include "apps/main_ui/utils/file_downloader.h"

#include <filesystem>
#include <system_error>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "apps/main_ui/utils/logger.h"

namespace vader::ui {

namespace fs = std::filesystem;

namespace {

// Serves both as the size of one read and as the limit of the reply's buffer.
constexpr int64_t kChunkBytes = 64 * 1024;

void logInfo(const std::string& text) {
  if (hasLogger()) logger().info("FileDownloader: " + text);
}
void logError(const std::string& text) {
  if (hasLogger()) logger().error("FileDownloader: " + text);
}

// 120 s as hours:minutes:seconds.microseconds.
std::string durationText(std::chrono::milliseconds d) {
  // 120000 ms becomes "0:02:00.000000"; hours are neither padded nor wrapped at 24.
  const auto total = d.count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(total / 3600000),
                static_cast<long long>(total / 60000 % 60), static_cast<long long>(total / 1000 % 60),
                static_cast<long long>(total % 1000 * 1000));
  return buf;
}

// "bytes */1234" or "bytes 0-99/1234": the total, -1 when absent or "*".
int64_t contentRangeTotal(const QByteArray& value) {
  // A result of -1 never equals a part's size, so a 416 without a readable total leads to a
  // restart.
  const int slash = value.lastIndexOf('/');
  if (slash < 0) return -1;
  bool ok = false;
  const qlonglong total = value.mid(slash + 1).trimmed().toLongLong(&ok);
  return ok ? total : -1;
}

// "bytes 1000-1999/2000": the first byte, -1 when it cannot be read.
int64_t contentRangeStart(const QByteArray& value) {
  QByteArray v = value.trimmed();
  if (!v.startsWith("bytes ")) return -1;
  // For "bytes 1000-1999/2000" this leaves "1000-1999/2000", and the text before the dash gives
  // 1000. An unreadable header gives -1, which differs from every valid offset and so forces a
  // restart.
  v = v.mid(6);
  const int dash = v.indexOf('-');
  if (dash < 0) return -1;
  bool ok = false;
  const qlonglong start = v.left(dash).trimmed().toLongLong(&ok);
  return ok ? start : -1;
}

}  // namespace

FileDownloader::FileDownloader(IScheduler& scheduler) : scheduler_(scheduler) {}

FileDownloader::~FileDownloader() {
  *alive_ = false;
  // Cancels the timers and disconnects the reply, whose handlers all capture this.
  _closeTransfer();
}

// Posting instead of calling means a callback may start another download without re-entering the
// code that is still ending this one.
void FileDownloader::_later(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  // A callback queued for a transfer that was cancelled or replaced meanwhile is dropped.
  scheduler_.post([this, alive, generation = generation_, fn = std::move(fn)] {
    // The alive test must come first: generation_ is a member and may be read only while the
    // object exists.
    if (auto a = alive.lock(); a && *a && generation == generation_) fn();
  });
}

// A target that already exists is reported as complete without a request, and its content is not
// checked. Otherwise everything in the target's folder except the part file is removed, so the
// target needs a folder of its own. maxRate is in units of 1024 bytes per second; zero or less
// means no limit.
void FileDownloader::download(const std::string& address, const std::string& proxy,
                              const std::string& filePath, CompleteFn onComplete, ErrorFn onError,
                              int64_t maxRate) {
  std::error_code ec;
  const bool exists = fs::exists(filePath, ec);
  logInfo("startDownload fileName:'" + filePath + "' exist:" + (exists ? "true" : "false") +
          " maxRate: " + std::to_string(maxRate) + " KBs");
  _closeTransfer();
  // Silences callbacks still queued for the previous transfer, even when the target exists and no
  // new request is made.
  ++generation_;
  isDownloading_ = false;
  if (exists) {
    _later([onComplete, filePath] { onComplete(filePath); });
    return;
  }
  address_ = address;
  proxy_ = proxy;
  filePath_ = filePath;
  partPath_ = filePath + ".part";
  onComplete_ = std::move(onComplete);
  onError_ = std::move(onError);
  maxRate_ = maxRate;
  lastLoggedPercent_ = 0;
  restartedFromZero_ = false;
  const fs::path part(partPath_);
  _deleteTemporaryFiles(part.parent_path().string(), part.filename().string());
  downloadedBytes_ = fs::is_regular_file(part, ec) ? static_cast<int64_t>(fs::file_size(part, ec)) : 0;
  // file_size returns the largest unsigned value on an error, which would become a negative
  // offset.
  if (ec) downloadedBytes_ = 0;
  _start();
}

// Begins one attempt from downloadedBytes_. It is used for the first request and again by
// _restartFromZero, so it resets only the state of a single connection.
void FileDownloader::_start() {
  const QUrl url(QString::fromStdString(address_), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
    _fail("Invalid download address: " + address_);
    return;
  }
  if (!client_) client_ = std::make_unique<QNetworkAccessManager>();
  if (proxy_.empty()) {
    // Set on each attempt because the client is reused and may still hold the proxy of an earlier
    // download.
    client_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  } else {
    // "host:port" (an address with a scheme is read the same way).
    const QUrl p = QUrl::fromUserInput(QString::fromStdString(proxy_));
    // port() is -1 when the text has no port, so a bare host is refused.
    if (!p.isValid() || p.host().isEmpty() || p.port() <= 0) {
      _fail("Invalid proxy: " + proxy_);
      return;
    }
    client_->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, p.host(), static_cast<quint16>(p.port())));
  }
  QNetworkRequest request(url);
  if (downloadedBytes_ > 0) {
    logInfo("Resuming from byte " + std::to_string(downloadedBytes_));
    // With 1000 bytes on disk this asks for "bytes=1000-", the rest of the file from offset 1000.
    request.setRawHeader("Range", ("bytes=" + std::to_string(downloadedBytes_) + "-").c_str());
  }
  headSeen_ = false;
  bodyEnded_ = false;
  reply_ = client_->get(request);
  // With a bounded buffer, unread data slows the sender down. The rate limit depends on this: a
  // pause only stops reading.
  reply_->setReadBufferSize(kChunkBytes);
  connections_.push_back(QObject::connect(reply_, &QNetworkReply::metaDataChanged, [this] { _onHead(); }));
  connections_.push_back(QObject::connect(reply_, &QNetworkReply::readyRead, [this] { _onReadyRead(); }));
  connections_.push_back(QObject::connect(reply_, &QNetworkReply::finished, [this] { _onFinished(); }));
  // Covers the wait for the response's head; once that is seen, the receive timer takes over.
  headTimer_ = scheduler_.singleShot(kHeadTimeout, [this] {
    if (reply_ && !headSeen_) _fail("Timeout: No response in " + durationText(kHeadTimeout));
  });
}

// Drops the part and tries again, but only once per download call, so a server that keeps
// answering wrongly cannot cause an endless loop.
void FileDownloader::_restartFromZero(const std::string& reason) {
  logInfo(reason);
  _closeTransfer();
  std::error_code ec;
  fs::remove(partPath_, ec);
  downloadedBytes_ = 0;
  if (restartedFromZero_) {
    _fail(reason);
    return;
  }
  restartedFromZero_ = true;
  _start();
}

// Reached from three signals, as their order is not relied on; headSeen_ makes it act once. Every
// refusal ends in _closeTransfer, which clears reply_, and callers test that to see whether the
// attempt is over.
void FileDownloader::_onHead() {
  if (!reply_ || headSeen_) return;
  const QVariant statusAttr = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!statusAttr.isValid()) return;
  headSeen_ = true;
  headTimer_.cancel();
  const int status = statusAttr.toInt();
  // A 200 carries the whole file. The part is opened for appending, so old bytes left in it would
  // end up in front of the new ones.
  if (status == 200 && downloadedBytes_ > 0) {
    logInfo("Server ignored Range header. Restarting download");
    std::error_code ec;
    fs::remove(partPath_, ec);
    downloadedBytes_ = 0;
  }
  if (status == 416 && downloadedBytes_ > 0) {
    // The part already holds everything (the app stopped before the rename), or the file on
    // the server changed: finish or start over, never fail for good.
    const int64_t total = contentRangeTotal(reply_->rawHeader("Content-Range"));
    if (total == downloadedBytes_) {
      logInfo("Range not satisfiable: the part file is complete");
      _closeTransfer();
      total_ = total;
      bodyEnded_ = true;
      _finishBody();
    } else {
      _restartFromZero("Range not satisfiable (total " + std::to_string(total) +
                       "). Restarting download");
    }
    return;
  }
  if (status == 206) {
    // Appending is right only if the range starts exactly where the part ends.
    const int64_t start = contentRangeStart(reply_->rawHeader("Content-Range"));
    if (start != downloadedBytes_) {
      _restartFromZero("Server sent another range (from " + std::to_string(start) +
                       "). Restarting download");
      return;
    }
  }
  if (status != 200 && status != 206) {
    _fail("Failed to download file: " + std::to_string(status));
    return;
  }
  file_ = std::make_unique<QFile>(QString::fromStdString(partPath_));
  if (!file_->open(QIODevice::WriteOnly | QIODevice::Append)) {
    _fail("Cannot open " + partPath_ + ": " + file_->errorString().toStdString());
    return;
  }
  const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
  // Content-Length counts only what this response carries: 1000 bytes on disk and a length of 500
  // make a total of 1500. -1 means unknown and turns off the length check at the end.
  total_ = length.isValid() ? downloadedBytes_ + length.toLongLong() : -1;
  isDownloading_ = true;
  _restartReceiveTimer();
  // Counts this connection's bytes only, so the resumed bytes do not weigh on the rate limit.
  transferBytes_ = 0;
  stopwatch_ = scheduler_.nowUtc();
}

void FileDownloader::_onReadyRead() {
  if (!headSeen_) _onHead();
  if (!reply_ || !file_ || paused_) return;
  _readAvailable();
}

// Called when data arrives, when a pause ends and when the reply finishes. The loop tests its
// members again each round because a failed write or a pause changes them.
void FileDownloader::_readAvailable() {
  while (reply_ && file_ && !paused_ && reply_->bytesAvailable() > 0) {
    const QByteArray chunk = reply_->read(kChunkBytes);
    if (chunk.isEmpty()) break;
    // Flushed after each chunk so that the part's size on disk keeps up with downloadedBytes_, the
    // offset a later resume starts from.
    if (file_->write(chunk) != chunk.size() || !file_->flush()) {
      const std::string error = file_->errorString().toStdString();
      logInfo("Error during download: " + error);
      _fail(error);
      return;
    }
    transferBytes_ += chunk.size();
    downloadedBytes_ += chunk.size();
    _progress(downloadedBytes_, total_);
    if (maxRate_ > 0 && stopwatch_) {
      // In floating point: the offer's rate may be any 64-bit count, whose bytes per second
      // (and their product with the time) do not fit in 64-bit integers.
      const long double bytesPerSecond = static_cast<long double>(maxRate_) * 1024;
      const long double elapsedSeconds = stopwatch_->msecsTo(scheduler_.nowUtc()) / 1000.0L;
      const long double allowed = elapsedSeconds * bytesPerSecond;
      // At a rate of 64, allowed grows by 65536 bytes per second. With 131072 bytes read after one
      // second the excess is 65536, giving a pause of 1000 ms.
      if (transferBytes_ > allowed) {
        // At most transferBytes_ * 1000 / 1024 ms: no overflow in the conversion.
        const auto pauseMs = static_cast<int64_t>((transferBytes_ - allowed) / bytesPerSecond * 1000);
        if (pauseMs > 0) {
          paused_ = true;
          pauseTimer_ = scheduler_.singleShot(std::chrono::milliseconds(pauseMs), [this] {
            paused_ = false;
            _readAvailable();
          });
        }
      }
    }
    _restartReceiveTimer();
  }
  // The reply may finish while reading is paused or data is still buffered. bodyEnded_ remembers
  // that, and the read that empties the buffer completes the download.
  if (reply_ && file_ && !paused_ && bodyEnded_ && reply_->bytesAvailable() == 0) _finishBody();
}

void FileDownloader::_onFinished() {
  if (!reply_) return;
  if (!headSeen_) _onHead();
  if (!reply_) return;  // the head ended the attempt
  if (reply_->error() != QNetworkReply::NoError) {
    const std::string error = reply_->errorString().toStdString();
    // What arrived before the error belongs in the part, for the resume.
    paused_ = false;
    pauseTimer_.cancel();
    const int64_t rate = maxRate_;
    // Without a limit the read cannot pause, so it takes the whole buffer before _fail closes the
    // reply. bodyEnded_ is still false, so the drained data cannot pass for a complete file.
    maxRate_ = 0;
    _readAvailable();
    maxRate_ = rate;
    if (!reply_) return;
    if (file_) logInfo("Error during download: " + error);
    _fail(error);
    return;
  }
  bodyEnded_ = true;
  _readAvailable();
}

void FileDownloader::_finishBody() {
  if (total_ >= 0 && downloadedBytes_ != total_) {
    // A connection closed before the announced length: keep the part for a resume.
    const std::string error = "Connection closed after " + std::to_string(downloadedBytes_) +
                              " of " + std::to_string(total_) + " bytes";
    logInfo("Error during download: " + error);
    _fail(error);
    return;
  }
  logInfo("Download complete");
  // The part must be closed before the rename, which some platforms refuse for an open file.
  _closeTransfer();
  isDownloading_ = false;
  std::error_code ec;
  fs::remove(filePath_, ec);
  // This overwrites ec, so only the rename decides the outcome. If it fails, the part remains
  // complete on disk.
  fs::rename(partPath_, filePath_, ec);
  if (ec) {
    _fail("Cannot rename " + partPath_ + ": " + ec.message());
    return;
  }
  auto done = onComplete_;
  _later([done, path = filePath_] { done(path); });
}

// The single way to report an error. The part is not touched, and the callback is copied so that
// the queued call does not depend on onError_.
void FileDownloader::_fail(const std::string& error) {
  _closeTransfer();
  isDownloading_ = false;
  auto cb = onError_;
  if (cb) _later([cb, error] { cb(error); });
}

void FileDownloader::_progress(int64_t bytes, int64_t total) {
  // Avoids dividing by zero and skips unknown totals.
  if (total <= 0) return;
  int p = static_cast<int>(bytes * 100 / total);
  // Rounds down to a step of five: 37% becomes 35% and is logged only if the last logged value was
  // 30% or less.
  p -= p % 5;
  if (p >= lastLoggedPercent_ + 5) {
    lastLoggedPercent_ = p;
    logInfo("Download progress: " + std::to_string(p) + "%");
  }
}

// Restarted after each chunk, so the limit applies to the gap between chunks and not to the whole
// download.
void FileDownloader::_restartReceiveTimer() {
  receiveTimer_.cancel();
  receiveTimer_ = scheduler_.singleShot(kReceiveTimeout, [this] { _onReceiveTimeout(); });
}

void FileDownloader::_onReceiveTimeout() {
  if (!reply_) return;
  const std::string text = "Timeout: No data received in " + durationText(kReceiveTimeout);
  logInfo(text);
  // The part stays for a resume; the caller hears of it so it can retry.
  _fail(text);
}

// May be called repeatedly and with nothing open. It leaves generation_ and the part file alone,
// so that _fail and _finishBody can still post their callback afterwards.
void FileDownloader::_closeTransfer() {
  receiveTimer_.cancel();
  headTimer_.cancel();
  pauseTimer_.cancel();
  paused_ = false;
  stopwatch_.reset();
  if (file_) {
    file_->close();
    file_.reset();
  }
  if (reply_) {
    // Disconnected first because abort emits finished at once, which would re-enter _onFinished.
    for (auto& c : connections_) QObject::disconnect(c);
    reply_->abort();
    // This may run inside one of the reply's own signals, so the reply is deleted later from the
    // event loop.
    reply_->deleteLater();
    reply_ = nullptr;
  }
  connections_.clear();
  headSeen_ = false;
}

void FileDownloader::cancel(ErrorFn onError) {
  (void)onError;  // closing here cannot fail, so the error path of a failed cancel never runs
  logInfo("cancel");
  _closeTransfer();
  // After this neither the completion nor the error callback of the cancelled transfer runs. The
  // part stays on disk, and its size is read again by the next download.
  ++generation_;
  lastLoggedPercent_ = 0;
  downloadedBytes_ = 0;
  isDownloading_ = false;
}

// Clears leftovers of other downloads from the folder. Failures to list the folder or to remove an
// entry are only logged, since they need not stop the download.
void FileDownloader::_deleteTemporaryFiles(const std::string& folder, const std::string& keepName) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    logError("_deleteTemporaryFiles Error ignored: " + ec.message());
    return;
  }
  for (const auto& entry : it) {
    if (entry.path().filename() == keepName) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);  // a folder only when empty
    if (rm) logError("_deleteTemporaryFiles Error ignored: " + entry.path().string() + ": " + rm.message());
  }
}

}  // namespace vader::ui
