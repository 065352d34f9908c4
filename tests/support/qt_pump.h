#pragma once
// Drives a Qt event loop (network replies) together with a virtual UI loop until a condition
// holds, with a bounded wait. Needs a QCoreApplication.
#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QEvent>

#include "tests/support/virtual_scheduler.h"

namespace vader::test {

inline bool PumpUntil(VirtualScheduler& loop, const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    loop.runUntilIdle();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    loop.runUntilIdle();
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Pumps for a short real time so that anything in flight would have arrived.
inline void PumpFor(VirtualScheduler& loop, std::chrono::milliseconds span) {
  PumpUntil(loop, [] { return false; }, span);
}

}  // namespace vader::test
