#pragma once
// A desktop session manager for tests: it speaks the X session-management protocol (XSMP,
// through libSM) to the programs started with its SESSION_MANAGER address, as a desktop does
// at logout: a save request while the logout may still be cancelled, then the cancel.
//
// Threads: the protocol runs on the manager's own thread (libICE is used from no other); the
// test's calls hand their work to it and wait, bounded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vader::test {

class XsmpManager {
 public:
  XsmpManager();
  ~XsmpManager();
  XsmpManager(const XsmpManager&) = delete;
  XsmpManager& operator=(const XsmpManager&) = delete;

  // The value of SESSION_MANAGER for the programs (the manager's local sockets only); empty
  // when the manager could not start (Error() says why).
  const std::string& Address() const { return address_; }
  const std::string& Error() const { return error_; }

  // Waits (bounded) until n clients have registered.
  bool WaitForClients(size_t n, std::chrono::milliseconds timeout);
  // The logout's first step: a global save request with shutdown to every client, each free
  // to interact. Waits (bounded) until every client has said it is done; false when one has
  // not.
  bool SaveYourselfForShutdown(std::chrono::milliseconds timeout);
  // The user cancelled the logout: every client is told.
  void ShutdownCancelled();
  // The logout goes on: every client is told to end.
  void Die();

  struct State;  // the protocol's side, touched on the manager's thread only
  // From the protocol's callbacks, on the manager's thread.
  void OnRegistered();
  void OnSaveDone();

 private:
  void Run();
  // Runs fn on the manager's thread and returns once it ran.
  void OnManagerThread(std::function<void()> fn);

  std::string address_;
  std::string error_;
  std::unique_ptr<State> state_;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;  // guarded by mutex_
  bool stop_ = false;                       // guarded by mutex_
  size_t registered_ = 0;                   // guarded by mutex_
  size_t saveDone_ = 0;                     // guarded by mutex_
  std::thread thread_;
};

}  // namespace vader::test
