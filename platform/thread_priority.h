#pragma once
// The highest scheduling the system grants the calling thread, in place of the
// THREAD_PRIORITY_TIME_CRITICAL level of the original platform.
namespace vader::platform {

enum class ThreadPriority {
  RealTime,  // SCHED_FIFO
  Raised,    // normal scheduling with a lower nice value
  Normal,    // neither was permitted (containers often refuse both, even to root)
};

// Best effort, never fails: tries real-time FIFO scheduling at a low real-time priority
// (above every normal thread), then a nice value of -10. Returns what the thread now has.
// Only for threads that block while they wait for others: a real-time thread that polls a
// normal one starves it.
ThreadPriority RaiseCurrentThreadToTimeCritical();

// "real-time", "raised" or "normal", for log lines.
const char* ThreadPriorityName(ThreadPriority priority);

}  // namespace vader::platform
