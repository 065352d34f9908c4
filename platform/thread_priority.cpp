#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include "platform/cpu_usage.h"

namespace vader::platform {

namespace {
constexpr int kFifoPriority = 10;  // of 1..99
constexpr int kRaisedNice = -10;
}  // namespace

ThreadPriority RaiseCurrentThreadToTimeCritical() {
  sched_param param{};
  param.sched_priority = kFifoPriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return ThreadPriority::RealTime;
  // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id changes that thread.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), kRaisedNice) == 0) return ThreadPriority::Raised;
  return ThreadPriority::Normal;
}

const char* ThreadPriorityName(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::RealTime: return "real-time";
    case ThreadPriority::Raised: return "raised";
    default: return "normal";
  }
}

}  // namespace vader::platform
