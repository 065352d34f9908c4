#include "apps/main_host/topmost_keeper.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>

#include "apps/main_host/x11_windows.h"
#include "platform/process_info.h"

namespace vader::host {

TopmostKeeper::TopmostKeeper(QWidget* target) : QObject(target), target_(target) {
  timer_.setInterval(kRaiseDelayMs);
  connect(&timer_, &QTimer::timeout, this, &TopmostKeeper::OnTimer);
  if (QGuiApplication::platformName() != "xcb") return;
  x11_ = X11Windows::Open();
  if (!x11_) return;
  x11_->WatchActiveWindow();
  notifier_ = new QSocketNotifier(x11_->ConnectionFd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TopmostKeeper::OnX11Events);
}

TopmostKeeper::~TopmostKeeper() {
  // The notifier goes before the connection whose descriptor it watches.
  delete notifier_;
  notifier_ = nullptr;
}

void TopmostKeeper::OnX11Events() {
  // The look-ups below read replies, and events that arrive meanwhile wait in the connection's
  // queue where the notifier does not see them: read until none is left.
  while (x11_->TakeActiveWindowChanges()) {
    const auto active = x11_->ActiveWindow();
    if (!active) continue;
    // Our own windows coming forward need nothing.
    if (const auto pid = x11_->WindowPid(active->id);
        pid && static_cast<uint32_t>(*pid) == platform::CurrentProcessId())
      continue;
    timer_.start();  // restarts a running timer
  }
}

void TopmostKeeper::OnTimer() {
  if (!target_->isVisible()) return;  // again in 100 ms
  // On our own connection, flushed at once (Qt's raise may wait in its output buffer).
  target_->raise();
  if (QWindow* handle = target_->windowHandle()) x11_->Raise(static_cast<uint32_t>(handle->winId()));
  timer_.stop();
}

}  // namespace vader::host
