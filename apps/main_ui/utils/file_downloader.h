#pragma once
// Downloads one installer over HTTP(S) on the UI thread's Qt event loop: into "<file>.part"
// beside the target, resumed with a range request after a cut, held to an average rate, given
// up after 120 s without a response head or without data, and renamed when complete. Timers
// and the clock come from the scheduler (virtual in tests); every callback runs on a later
// turn of the loop. UI (GUI) thread only; needs a QCoreApplication.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include <QDateTime>
#include <QMetaObject>

#include "apps/main_ui/utils/scheduler.h"

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace vader::ui {

class FileDownloader {
 public:
  using CompleteFn = std::function<void(const std::string& filePath)>;
  using ErrorFn = std::function<void(const std::string& error)>;

  static constexpr std::chrono::milliseconds kHeadTimeout{120000};
  static constexpr std::chrono::milliseconds kReceiveTimeout{120000};

  explicit FileDownloader(IScheduler& scheduler);
  ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // proxy: "host:port" for an HTTP proxy, empty for a direct connection. maxRate in KiB/s;
  // 0 or less: no limit. Ends with exactly one of onComplete(filePath) or onError(text),
  // unless cancelled. A download already running is cancelled first.
  void download(const std::string& address, const std::string& proxy, const std::string& filePath,
                CompleteFn onComplete, ErrorFn onError, int64_t maxRate);
  // Stops the transfer without calling its callbacks, also those already queued; the ".part"
  // file stays for a resume.
  void cancel(ErrorFn onError);

  bool isDownloading() const { return isDownloading_; }
  int64_t downloadedBytes() const { return downloadedBytes_; }
  int64_t transferBytes() const { return transferBytes_; }
  int lastLoggedPercent() const { return lastLoggedPercent_; }
  bool isPaused() const { return paused_; }  // held back by the rate limit

 private:
  void _start();
  void _restartFromZero(const std::string& reason);
  void _finishBody();
  void _onHead();
  void _onReadyRead();
  void _onFinished();
  void _readAvailable();
  void _complete();
  void _fail(const std::string& error);
  void _progress(int64_t bytes, int64_t total);
  void _onReceiveTimeout();
  void _restartReceiveTimer();
  void _closeTransfer();
  void _deleteTemporaryFiles(const std::string& folder, const std::string& keepName);
  void _later(std::function<void()> fn);

  IScheduler& scheduler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t generation_ = 0;  // one per download; cancel moves it on
  std::unique_ptr<QNetworkAccessManager> client_;

  bool isDownloading_ = false;
  int lastLoggedPercent_ = 0;
  int64_t downloadedBytes_ = 0;
  int64_t transferBytes_ = 0;
  int64_t total_ = -1;
  std::unique_ptr<QFile> file_;
  QNetworkReply* reply_ = nullptr;
  std::vector<QMetaObject::Connection> connections_;
  TimerHandle receiveTimer_;
  TimerHandle headTimer_;
  TimerHandle pauseTimer_;
  std::optional<QDateTime> stopwatch_;
  bool paused_ = false;
  bool headSeen_ = false;
  bool bodyEnded_ = false;
  bool restartedFromZero_ = false;

  std::string address_, proxy_, filePath_, partPath_;
  CompleteFn onComplete_;
  ErrorFn onError_;
  int64_t maxRate_ = 0;
};

}  // namespace vader::ui
