#pragma once
// A thread started with a name and a body, joined when the object is destroyed.
#include <functional>
#include <string>
#include <thread>

namespace vader {

class NamedThread {
 public:
  // Starts the thread at once (std::system_error when it cannot be created). The thread
  // calls SetCurrentThreadName (string_utils.h) with a non-empty name, then runs the body.
  NamedThread(const std::string& name, std::function<void()> body);
  // Joins. Destroying the object on its own thread throws std::system_error with
  // resource_deadlock_would_occur (the thread is let go rather than left joinable).
  ~NamedThread() noexcept(false);

  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  const std::string& Name() const { return name_; }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace vader
