// The test portal as a program, for running the apps against a portal on this machine:
//
//   vader_test_portal [--port N] [--tls-dir DIR] [--api-key KEY]
//                     [--agent WORKSPACE:LOGIN[:PRODUCT][:AGENTID]]... [--group GROUP:WORKSPACE[:MECHANISM]]...
//
// PRODUCT is the agent's product, AT (accent translation, the default) or NC (noise
// cancellation); AGENTID a number.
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
               "                         [--agent WORKSPACE:LOGIN[:PRODUCT][:AGENTID]]... [--group GROUP:WORKSPACE[:MECHANISM]]...\n"
               "       PRODUCT: AT (default) or NC\n";
  return 2;
}

// WORKSPACE:LOGIN, then the product (AT or NC) and the agent id in this order, each optional.
bool ParseAgent(const std::string& value, vader::test::PortalAgent& agent) {
  const auto p = SplitColon(value);
  if (p.size() < 2 || p.size() > 4 || p[0].empty() || p[1].empty()) return false;
  agent.workspaceKey = p[0];
  agent.loginId = p[1];
  size_t next = 2;
  if (next < p.size() && (p[next] == "AT" || p[next] == "NC")) agent.modelType = p[next++];
  if (next < p.size()) {
    if (p[next].empty() || p[next].find_first_not_of("0123456789") != std::string::npos) return false;
    agent.agentId = std::stoi(p[next++]);
  }
  return next == p.size();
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
        vader::test::PortalAgent agent;
        if (!ParseAgent(value, agent)) return Usage();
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
