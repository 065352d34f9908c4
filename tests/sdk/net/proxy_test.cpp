// The SDK's proxy resolver: configuration, PAC evaluation, list probing, and requests through
// a real tinyproxy.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/proxy_config.h"
#include "sdk/net/http_executor.h"
#include "sdk/net/proxy_resolver.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_util.h"
#include "tests/support/proxy_tinyproxy.h"

namespace vader {
namespace {

using platform::ProxyConfig;
using test::HttpTestServer;
using test::ScriptedAnswer;

// Checks which proxy a URL is given and that requests really take that way. Resolver tests feed a
// configuration through a callback, with PAC scripts served by the loopback server; executor tests
// write the settings file instead and count what reaches tinyproxy and the target. An empty result
// string means a direct connection. Addresses on unused ports stand for proxies that do not
// answer, so a choice between list entries depends on probing them.
std::string DeadProxy() { return "127.0.0.1:" + std::to_string(test::UnusedLocalPort()); }

class NetProxyTest : public test::TempDirTest {
 protected:
  void SetUp() override { test::WriteNetSettings({}); }
  // A resolver whose configuration the test sets.
  std::unique_ptr<WinProxyResolver> Resolver() {
    // The callback reads the fixture's config when it is asked, so a test can change the
    // configuration under a live resolver. It holds this, so the resolver must not outlive the
    // fixture.
    return std::make_unique<WinProxyResolver>([this]() -> std::optional<ProxyConfig> { return config; });
  }
  // Each call replaces the script at the same URL. A resolver that has already fetched it keeps
  // the old one while its configuration is unchanged, so tests that change the script build a new
  // resolver.
  std::string Pac(const std::string& body) {
    server.SetDefault("/proxy.pac", ScriptedAnswer{200, {}, "function FindProxyForURL(url, host) { " + body + " }"});
    return server.Url("/proxy.pac");
  }
  ProxyConfig config;
  HttpTestServer server;
};

TEST_F(NetProxyTest, NoConfigurationIsDirectWithoutASession) {
  auto resolver = Resolver();
  EXPECT_EQ(resolver->ProxyForUrl(server.Url("/a")), "");
  // Without a configuration nothing needs evaluating, and no session is opened.
  EXPECT_FALSE(resolver->HasSession());
  // The default source: the settings file pins "no proxy" here.
  EXPECT_EQ(ProxyResolver::Create()->ProxyForUrl(server.Url("/a")), "");
}

TEST_F(NetProxyTest, UnreadableConfigurationKeepsTheLastResult) {
  bool readable = true;
  config.proxy = "p:1";
  WinProxyResolver resolver([&]() -> std::optional<ProxyConfig> {
    if (!readable) return std::nullopt;
    return config;
  });
  EXPECT_EQ(resolver.ProxyForUrl("http://a.example/"), "p:1");
  readable = false;
  // A different host than before, so the answer is the last result itself and not an entry cached
  // for this host.
  EXPECT_EQ(resolver.ProxyForUrl("http://b.example/"), "p:1");
}

TEST_F(NetProxyTest, StaticProxyAndBypass) {
  // A list by scheme: http URLs get h:1 and https URLs get s:2, while a bypassed host gets
  // neither.
  config.proxy = "http=h:1;https=s:2";
  config.proxyBypass = "bypassed.example";
  auto resolver = Resolver();
  EXPECT_EQ(resolver->ProxyForUrl("http://a.example/x"), "h:1");
  EXPECT_EQ(resolver->ProxyForUrl("https://a.example/x"), "s:2");
  EXPECT_EQ(resolver->ProxyForUrl("https://bypassed.example/x"), "");
  EXPECT_TRUE(resolver->HasSession());
}

TEST_F(NetProxyTest, ResultsAreCachedPerHostAndConfiguration) {
  // Both names reach the same server, but the script compares the host text, so they get different
  // answers.
  const std::string pac = Pac("return host == 'localhost' ? 'PROXY l:1' : 'DIRECT';");
  config.autoConfigUrl = pac;
  auto resolver = Resolver();
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(resolver->ProxyForUrl("http://127.0.0.1:" + port + "/a"), "");
  EXPECT_EQ(resolver->ProxyForUrl("http://localhost:" + port + "/a"), "l:1");
  // Same host with another path: the earlier answer is reused.
  EXPECT_EQ(resolver->ProxyForUrl("http://127.0.0.1:" + port + "/b"), "");
  EXPECT_EQ(server.Requests("/proxy.pac").size(), 1u);  // fetched once per configuration
  config.autoConfigUrl.reset();
  config.proxy = "s:9";
  // localhost had l:1 cached, so getting s:9 shows that results of the old configuration are not
  // used for the new one.
  EXPECT_EQ(resolver->ProxyForUrl("http://localhost:" + port + "/a"), "s:9");
}

TEST_F(NetProxyTest, FailedEvaluationFallsBackToStaticProxy) {
  // Nobody listens there, so the script cannot be fetched and the static proxy steps in; once that
  // is removed as well, the result is direct.
  config.autoConfigUrl = "http://127.0.0.1:" + std::to_string(test::UnusedLocalPort()) + "/proxy.pac";
  config.proxy = "fallback:8080";
  EXPECT_EQ(Resolver()->ProxyForUrl("http://a.example/"), "fallback:8080");
  config.proxy.reset();
  EXPECT_EQ(Resolver()->ProxyForUrl("http://a.example/"), "");
  // A fresh object, so that neither the script URL nor a static proxy is left over and automatic
  // detection stands alone.
  ProxyConfig wpad;
  wpad.autoDetect = true;
  config = wpad;
  EXPECT_EQ(Resolver()->ProxyForUrl("http://a.example/"), "");  // WPAD is not available here
}

TEST_F(NetProxyTest, ProxyListChoosesTheFirstThatAnswers) {
  test::TinyProxy proxy;
  const std::string dead = DeadProxy();
  const std::string target = server.Url("/v2/track");

  // The dead entry comes first, so getting the second one shows that the list was probed and not
  // just read.
  config.autoConfigUrl = Pac("return 'PROXY " + dead + "; PROXY " + proxy.Address() + "';");
  EXPECT_EQ(Resolver()->ProxyForUrl(target), proxy.Address());
  EXPECT_EQ(server.Requests("/v2/track").size(), 1u);  // the probe went through the live proxy

  const std::string dead2 = DeadProxy();
  config.autoConfigUrl = Pac("return 'PROXY " + dead + "; PROXY " + dead2 + "';");
  // With no answer from either entry, the resolver still returns a proxy and does not switch to a
  // direct connection.
  EXPECT_EQ(Resolver()->ProxyForUrl(target), dead);  // none answers: the first

  // A probe answered with an error status still counts as an answer.
  server.SetDefault("/v2/track", ScriptedAnswer{503, {}, "busy"});
  config.autoConfigUrl = Pac("return 'PROXY " + dead + "; PROXY " + proxy.Address() + "';");
  // Probes reach the target URL itself, so the difference in its request count is the number of
  // probes that got through.
  auto before = server.Requests("/v2/track").size();
  EXPECT_EQ(Resolver()->ProxyForUrl(target), proxy.Address());
  EXPECT_EQ(server.Requests("/v2/track").size(), before + 1);

  // A list that starts with a direct entry is probed in order like any other: the direct
  // entry cannot be probed, the live proxy answers.
  config.autoConfigUrl = Pac("return 'DIRECT; PROXY " + proxy.Address() + "';");
  const auto beforeDirect = server.Requests("/v2/track").size();
  EXPECT_EQ(Resolver()->ProxyForUrl(target), proxy.Address());
  EXPECT_EQ(server.Requests("/v2/track").size(), beforeDirect + 1);
  config.autoConfigUrl = Pac("return 'DIRECT; PROXY " + dead + "';");
  EXPECT_EQ(Resolver()->ProxyForUrl(target), "");  // nothing answers: the first, direct
  before = server.Requests("/v2/track").size();

  // A single entry is used without a probe.
  config.autoConfigUrl = Pac("return 'PROXY " + dead2 + "';");
  // This proxy is dead, and returning it with the request count unchanged shows that nothing was
  // tried first.
  EXPECT_EQ(Resolver()->ProxyForUrl(target), dead2);
  EXPECT_EQ(server.Requests("/v2/track").size(), before);
}

TEST_F(NetProxyTest, ExecutorSendsThroughTheConfiguredProxy) {
  test::TinyProxy proxy;
  // The outer key is the proxy section of the settings file, the inner one the static proxy
  // address within it.
  test::WriteNetSettings({{"proxy", {{"proxy", proxy.Address()}}}});
  HttpExecutor executor;
  RetryRequest r;
  r.method = "POST";
  r.url = server.Url("/through");
  r.body = "via proxy";
  const auto response = executor.Execute(r);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_code, 200) << response->error.message;
  ASSERT_EQ(server.Requests("/through").size(), 1u);
  EXPECT_EQ(server.Requests("/through")[0].body, "via proxy");
  // The target's answer alone could also come from a direct connection; tinyproxy's own count
  // shows the way taken.
  EXPECT_EQ(proxy.RequestCount(), 1u);

  // HTTPS goes through the proxy's CONNECT tunnel.
  const auto certs = test::MakeTestCertificates(tmp() / "certs");
  HttpTestServer tls(certs);
  test::WriteNetSettings({{"proxy", {{"proxy", proxy.Address()}}}, {"caBundle", certs.caFile.string()}});
  HttpExecutor secureExecutor;
  // The body is set again along with the URL, because the first Execute moved it out of the
  // request.
  r.url = tls.Url("/secure");
  r.body = "tunnelled";
  const auto secure = secureExecutor.Execute(r);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->status_code, 200) << secure->error.message;
  EXPECT_EQ(tls.Requests("/secure").size(), 1u);
  // The tunnel adds one to the proxy's count, so the TLS request did not go around it.
  EXPECT_EQ(proxy.RequestCount(), 2u);
}

TEST_F(NetProxyTest, PacRoutesEachHostItsWay) {
  test::TinyProxy proxy;
  test::WriteNetSettings(
      {{"proxy", {{"autoConfigUrl", Pac("return host == 'localhost' ? 'PROXY " + proxy.Address() + "' : 'DIRECT';")}}}});
  HttpExecutor executor;
  // Both hosts lead to the same server and port, so only the script's answer decides whether
  // tinyproxy sees the request.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    RetryRequest r;
    r.method = "POST";
    r.url = "http://" + host + ":" + std::to_string(server.Port()) + "/routed";
    const auto response = executor.Execute(r);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_code, 200) << host << ": " << response->error.message;
  }
  EXPECT_EQ(server.Requests("/routed").size(), 2u);
  EXPECT_EQ(proxy.RequestCount(), 1u);  // only the localhost request went through the proxy
}

}  // namespace
}  // namespace vader
