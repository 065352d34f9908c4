// The test portal as a program, for running the apps against a portal on this machine:
//
//   vader_test_portal [--port N] [--tls-dir DIR] [--api-key KEY]
//                     [--agent WORKSPACE:LOGIN[:AGENTID]]... [--group GROUP:WORKSPACE[:MECHANISM]]...
//
// With --tls-dir it serves HTTPS with a certificate made into DIR (ca.pem is the CA to
// trust). It prints "portal <base url>" once it listens and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/test_portal.h"

namespace {

std::vector<std::string> SplitColon(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(':', start)) != std::string::npos; start = at + 1) parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

int Usage() {
  std::cerr << "usage: vader_test_portal [--port N] [--tls-dir DIR] [--api-key KEY]\n"
               "                         [--agent WORKSPACE:LOGIN[:AGENTID]]... [--group GROUP:WORKSPACE[:MECHANISM]]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vader::test::TestPortal::Options options;
  std::vector<vader::test::PortalAgent> agents;
  std::vector<vader::test::PortalGroup> groups;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    try {
      if (arg == "--port") {
        options.port = std::stoi(value);
      } else if (arg == "--tls-dir") {
        options.tls = vader::test::MakeTestCertificates(value);
      } else if (arg == "--api-key") {
        options.apiKey = value;
      } else if (arg == "--agent") {
        const auto p = SplitColon(value);
        if (p.size() < 2 || p[0].empty() || p[1].empty()) return Usage();
        vader::test::PortalAgent agent;
        agent.workspaceKey = p[0];
        agent.loginId = p[1];
        if (p.size() > 2) agent.agentId = std::stoi(p[2]);
        agents.push_back(agent);
      } else if (arg == "--group") {
        const auto p = SplitColon(value);
        if (p.size() < 2 || p[0].empty()) return Usage();
        vader::test::PortalGroup group;
        group.groupId = p[0];
        group.workspaceKey = p[1];
        if (p.size() > 2) group.activationMechanism = p[2];
        groups.push_back(group);
      } else {
        return Usage();
      }
    } catch (const std::exception& e) {
      std::cerr << "vader_test_portal: " << arg << ": " << e.what() << "\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  vader::test::TestPortal portal(options);
  for (auto& a : agents) portal.AddAgent(a);
  for (auto& g : groups) portal.AddGroup(g);
  std::cout << "portal " << portal.BaseUrl() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  portal.Stop();
  return 0;
}
