// A private PulseAudio daemon with the test devices (PulseDaemon::DefaultScript), as a program,
// for running the apps against a sound server that holds nothing of the user's set-up:
//
//   vader_test_pulse
//
// It prints "pulse <server address>" (for PULSE_SERVER) once the daemon answers, and runs
// until SIGINT or SIGTERM; then the daemon stops and its folder is removed. The daemon also
// ends when this program is killed.
#include <signal.h>

#include <iostream>

#include "tests/support/pulse_daemon.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::cerr << "usage: vader_test_pulse\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vader::test::PulseDaemon daemon;
  if (!daemon.Running()) {
    std::cerr << "vader_test_pulse: " << daemon.Error() << "\n";
    return 1;
  }
  std::cout << "pulse " << daemon.ServerAddress() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
