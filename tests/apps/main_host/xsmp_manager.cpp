/*
 * Runs a small session manager inside a test process. The constructor opens the ICE sockets and
 * starts one thread, whose poll loop accepts connections and lets libICE dispatch their messages
 * to the callbacks here. Those callbacks keep the client list in State and report registrations
 * and finished saves back as counters under mutex_. Public calls that send to clients queue a job,
 * wake the loop through an eventfd and block until the job has run; the waiting calls sleep on the
 * same condition variable until a counter is high enough.
 */
#include "tests/apps/main_host/xsmp_manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace vader::test {

struct XsmpManager::State {
  struct Client {
    SmsConn sms = nullptr;
    char* id = nullptr;  // ours, freed when the client goes
  };
  XsmpManager* owner = nullptr;
  int listenCount = 0;
  IceListenObj* listenObjs = nullptr;
  std::vector<IceConn> connections;
  std::vector<Client> clients;

  // Drops the record and its id but leaves the SmsConn to the caller, who still has to call
  // SmsCleanUp. A connection that never registered has no record and is ignored.
  void Forget(SmsConn sms) {
    auto it = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.sms == sms; });
    if (it == clients.end()) return;
    std::free(it->id);
    clients.erase(it);
  }
};

namespace {

using State = XsmpManager::State;

// Only programs started by the test find the manager's sockets: every host is welcome.
Bool AcceptAnyHost(char* /*hostName*/) { return True; }
// libICE's own handlers end the process on a broken connection; the loop notices it instead.
void QuietIoError(IceConn) {}
void QuietIceError(IceConn, Bool, int, unsigned long, int, int, IcePointer) {}
void QuietSmsError(SmsConn, Bool, int, unsigned long, int, int, SmPointer) {}

Status RegisterClient(SmsConn sms, SmPointer data, char* previousId) {
  auto* state = static_cast<State*>(data);
  // The callback owns previousId. Its value is not looked at, so a client that asks to resume an
  // old id still gets a new one.
  std::free(previousId);
  char* id = SmsGenerateClientID(sms);
  if (id == nullptr) {
    static int next = 0;
    // With process id 4242 the first fallback id is "1test4242_1". The strdup copy can then be
    // released with std::free, just like an id from libSM.
    const std::string made = "1test" + std::to_string(::getpid()) + "_" + std::to_string(++next);
    id = ::strdup(made.c_str());
  }
  SmsRegisterClientReply(sms, id);
  state->clients.push_back({sms, id});
  state->owner->OnRegistered();
  return 1;
}

// Granted at once, with no queue, so several clients may interact at the same time.
void InteractRequest(SmsConn sms, SmPointer, int) { SmsInteract(sms); }
void InteractDone(SmsConn, SmPointer, Bool) {}
void SaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}
void SaveYourselfPhase2Request(SmsConn sms, SmPointer) { SmsSaveYourselfPhase2(sms); }

void SaveYourselfDone(SmsConn, SmPointer data, Bool) { static_cast<State*>(data)->owner->OnSaveDone(); }

void CloseConnection(SmsConn sms, SmPointer data, int count, char** reasons) {
  auto* state = static_cast<State*>(data);
  SmFreeReasons(count, reasons);
  // Fetched first because SmsCleanUp frees sms, and the ICE connection has to be closed after
  // that.
  IceConn ice = SmsGetIceConnection(sms);
  state->Forget(sms);
  SmsCleanUp(sms);
  // Freed by libICE once its message processing returns (ConnectionClosed).
  IceSetShutdownNegotiation(ice, False);
  IceCloseConnection(ice);
}

void SetProperties(SmsConn, SmPointer, int count, SmProp** props) {
  // The callback owns both the properties and the array, so both are released; nothing is stored,
  // and GetProperties answers with none.
  for (int i = 0; i < count; ++i) SmFreeProperty(props[i]);
  std::free(props);
}

void DeleteProperties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

void GetProperties(SmsConn sms, SmPointer) { SmsReturnProperties(sms, 0, nullptr); }

// Every callback gets the same State pointer that was passed to SmsInitialize. libSM takes only
// the callbacks whose bit is in the mask, so a new one needs both its entry and its bit.
Status NewClient(SmsConn, SmPointer data, unsigned long* mask, SmsCallbacks* cb, char** /*failure*/) {
  std::memset(cb, 0, sizeof *cb);
  cb->register_client = {RegisterClient, data};
  cb->interact_request = {InteractRequest, data};
  cb->interact_done = {InteractDone, data};
  cb->save_yourself_request = {SaveYourselfRequest, data};
  cb->save_yourself_phase2_request = {SaveYourselfPhase2Request, data};
  cb->save_yourself_done = {SaveYourselfDone, data};
  cb->close_connection = {CloseConnection, data};
  cb->set_properties = {SetProperties, data};
  cb->delete_properties = {DeleteProperties, data};
  cb->get_properties = {GetProperties, data};
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
          SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
          SmsGetPropertiesProcMask;
  return 1;
}

}  // namespace

XsmpManager::XsmpManager() : state_(std::make_unique<State>()) {
  state_->owner = this;
  // These handlers are process-wide, so they also apply to any other ICE use in the test process.
  IceSetIOErrorHandler(QuietIoError);
  IceSetErrorHandler(QuietIceError);
  SmsSetErrorHandler(QuietSmsError);
  char error[256] = "";
  // Each early return from here on leaves address_ empty and the thread unstarted; the destructor
  // copes with that half-built state.
  if (!SmsInitialize("vader-test", "1.0", NewClient, state_.get(), AcceptAnyHost, sizeof error, error)) {
    error_ = std::string("SmsInitialize: ") + error;
    return;
  }
  if (!IceListenForConnections(&state_->listenCount, &state_->listenObjs, sizeof error, error)) {
    error_ = std::string("IceListenForConnections: ") + error;
    return;
  }
  for (int i = 0; i < state_->listenCount; ++i) IceSetHostBasedAuthProc(state_->listenObjs[i], AcceptAnyHost);
  // The local sockets only: nothing of the test is offered on the network.
  char* ids = IceComposeNetworkIdList(state_->listenCount, state_->listenObjs);
  std::stringstream all(ids ? ids : "");
  std::free(ids);
  for (std::string id; std::getline(all, id, ',');) {
    // Keeps entries by prefix: "local/h:a,unix/h:b,tcp/h:5" becomes "local/h:a,unix/h:b".
    if (id.rfind("local/", 0) == 0 || id.rfind("unix/", 0) == 0) address_ += (address_.empty() ? "" : ",") + id;
  }
  if (address_.empty()) {
    error_ = "no local listening socket";
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since Run() reads the listening sockets and wakeFd_ without a lock.
  thread_ = std::thread([this] { Run(); });
}

XsmpManager::~XsmpManager() {
  // Not joinable when the constructor gave up early. After the join no other thread uses the ICE
  // state, so the cleanup below can touch it from here.
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  for (auto& c : state_->clients) {
    // Before the connections are closed, because each SmsConn sits on top of one of them.
    SmsCleanUp(c.sms);
    std::free(c.id);
  }
  state_->clients.clear();
  for (IceConn c : state_->connections) {
    IceSetShutdownNegotiation(c, False);
    IceCloseConnection(c);
  }
  if (state_->listenObjs) IceFreeListenObjs(state_->listenCount, state_->listenObjs);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void XsmpManager::OnRegistered() {
  std::lock_guard lock(mutex_);
  // Counts registrations since the start and does not fall when a client leaves.
  ++registered_;
  changed_.notify_all();
}

void XsmpManager::OnSaveDone() {
  std::lock_guard lock(mutex_);
  ++saveDone_;
  changed_.notify_all();
}

void XsmpManager::Run() {
  State& s = *state_;
  for (;;) {
    // Rebuilt each round as connections come and go: slot 0 is the wake fd, then the listeners,
    // then the connections. With two listeners, connections[0] is at fds[3].
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    for (int i = 0; i < s.listenCount; ++i) fds.push_back({IceGetListenConnectionNumber(s.listenObjs[i]), POLLIN, 0});
    for (IceConn c : s.connections) fds.push_back({IceConnectionNumber(c), POLLIN, 0});
    // Waits without limit. After an interrupting signal the entries still have revents 0, so the
    // round does nothing.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &n, sizeof n);
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        // Takes the whole queue, since one eventfd read clears several wake-ups. The jobs run
        // after the lock is released because each locks mutex_ itself.
        work.swap(work_);
      }
      for (auto& fn : work) fn();
    }
    for (int i = 0; i < s.listenCount; ++i) {
      if (!fds[1 + i].revents) continue;
      IceAcceptStatus status;
      // Appended at the end, so the indexes used below still match; the new connection is first
      // polled in the next round, where IceProcessMessages carries on its setup.
      if (IceConn c = IceAcceptConnection(s.listenObjs[i], &status)) s.connections.push_back(c);
    }
    const size_t first = 1 + static_cast<size_t>(s.listenCount);
    std::vector<IceConn> gone;
    for (size_t i = first; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      IceConn c = s.connections[i - first];
      const IceProcessMessagesStatus r = IceProcessMessages(c, nullptr, nullptr);
      if (r == IceProcessMessagesIOError) {
        // Collected first, because Forget erases from s.clients and would invalidate the loop over
        // it.
        std::vector<SmsConn> dropped;
        for (const auto& client : s.clients) {
          if (SmsGetIceConnection(client.sms) == c) dropped.push_back(client.sms);
        }
        for (SmsConn sms : dropped) {
          s.Forget(sms);
          SmsCleanUp(sms);
        }
        IceSetShutdownNegotiation(c, False);
        IceCloseConnection(c);
        gone.push_back(c);
      } else if (r == IceProcessMessagesConnectionClosed) {
        // libICE has already freed this connection; only the pointer is left to remove.
        gone.push_back(c);
      }
    }
    // Erased after the loop so that fds and connections stay aligned while it runs.
    std::erase_if(s.connections, [&](IceConn c) { return std::find(gone.begin(), gone.end(), c) != gone.end(); });
  }
}

// Must not be called on the manager's thread, which would then wait for a job only it can run. The
// job may refer to the caller's locals because the caller stays here until done is set.
void XsmpManager::OnManagerThread(std::function<void()> fn) {
  bool done = false;
  std::unique_lock lock(mutex_);
  work_.push_back([&, fn = std::move(fn)] {
    fn();
    std::lock_guard inner(mutex_);
    done = true;
    changed_.notify_all();
  });
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
  // The wait releases mutex_, which lets the loop take the job and the job set done.
  changed_.wait(lock, [&] { return done; });
}

bool XsmpManager::WaitForClients(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return registered_ >= n; });
}

bool XsmpManager::SaveYourselfForShutdown(std::chrono::milliseconds timeout) {
  size_t asked = 0;
  {
    std::lock_guard lock(mutex_);
    // Reset before any request goes out, so a quick answer is counted even if it arrives before
    // the wait below begins.
    saveDone_ = 0;
  }
  OnManagerThread([&] {
    for (const auto& c : state_->clients) {
      SmsSaveYourself(c.sms, SmSaveGlobal, True, SmInteractStyleAny, False);
      ++asked;
    }
  });
  std::unique_lock lock(mutex_);
  // The timeout covers only the answers, not the sending. With no clients asked is 0 and the
  // result is true at once. If three are asked and one disconnects without answering, the count
  // stops at 2 and the result is false.
  return changed_.wait_for(lock, timeout, [&] { return saveDone_ >= asked; });
}

void XsmpManager::ShutdownCancelled() {
  // Returns once the messages have been issued; it does not wait for the clients to react.
  OnManagerThread([&] {
    for (const auto& c : state_->clients) SmsShutdownCancelled(c.sms);
  });
}

void XsmpManager::Die() {
  OnManagerThread([&] {
    // Records stay in the list here; they go when a client closes its connection or the loop sees
    // it break.
    for (const auto& c : state_->clients) SmsDie(c.sms);
  });
}

}  // namespace vader::test
