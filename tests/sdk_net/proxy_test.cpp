// The system proxy: configuration sources, bypass rules, PAC evaluation, list probing, and
// requests through a real tinyproxy.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/proxy_config.h"
#include "platform/proxy_pac.h"
#include "sdk/net/http_executor.h"
#include "sdk/net/proxy_resolver.h"
#include "tests/sdk_net/net_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/proxy_tinyproxy.h"

namespace vader {
namespace {

using platform::ProxyConfig;
using test::HttpTestServer;
using test::ScriptedAnswer;

// Each call asks for a port anew, so a test can put two dead entries in one list. The tests rely
// on nothing listening there.
std::string DeadProxy() { return "127.0.0.1:" + std::to_string(test::UnusedLocalPort()); }

// A leading dot covers the bare domain as well as its subdomains, while a plain name needs a full
// match, so "corp.example" leaves "notcorp.example" alone. "<local>" means names without a dot. A
// /8 compares only the first octet (10 against 11), /0 compares no bits and so matches any IPv4
// address, and /32 needs all four octets equal. A port in an entry does not stop it matching the
// host.
TEST(NetProxyRules, BypassList) {
  struct Case {
    const char* list;
    const char* host;
    bool bypassed;
  } cases[] = {
      {"localhost;127.0.0.1", "127.0.0.1", true},
      {"localhost, .corp.example", "svc.corp.example", true},
      {".corp.example", "corp.example", true},
      {"corp.example", "notcorp.example", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "example.org", false},
      {"<local>", "intranet", true},
      {"<local>", "intranet.example", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"*", "anything", true},
      {"example.com:8080", "example.com", true},
      {"", "example.com", false},
      {"10.0.0.0/0", "11.1.2.3", true},
      {"10.0.0.0/32", "10.0.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ProxyBypassed(c.list, c.host), c.bypassed) << c.list << " " << c.host;
}

// A malformed prefix is ignored with a log line; it was read as /0, which exempts every host.
TEST(NetProxyRules, MalformedCidrEntriesAreIgnored) {
  for (const char* entry : {"10.0.0.0/abc", "10.0.0.0/", "x/0x20", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/008",
                            "10.0.0.0/8x", "300.0.0.0/8"}) {
    // A new capture per entry keeps one entry's log line from satisfying the check of the next.
    test::LogCapture log;
    EXPECT_FALSE(platform::ProxyBypassed(entry, "11.1.2.3")) << entry;
    EXPECT_TRUE(log.ContainsText(std::string("Ignoring malformed proxy bypass entry: '") + entry + "'")) << entry;
  }
  // The other entries of the list still apply.
  EXPECT_TRUE(platform::ProxyBypassed("10.0.0.0/abc;11.0.0.0/8", "11.1.2.3"));
}

// A bare address serves every scheme, while a keyed list serves only the schemes it names. An
// empty result means a direct connection, and so does an empty element inside a list: "a:1;" is
// a:1 followed by direct.
TEST(NetProxyRules, StaticListAndPacAnswers) {
  EXPECT_EQ(platform::SelectStaticProxy("p:1", "https"), "p:1");
  EXPECT_EQ(platform::SelectStaticProxy("http=a:1;https=b:2", "https"), "b:2");
  EXPECT_EQ(platform::SelectStaticProxy("http=a:1", "https"), "");
  EXPECT_EQ(platform::PacAnswerToProxyList("PROXY a:1; PROXY b:2"), "a:1;b:2");
  EXPECT_EQ(platform::PacAnswerToProxyList("DIRECT"), "");
  EXPECT_EQ(platform::PacAnswerToProxyList("PROXY a:1; DIRECT"), "a:1;");
  EXPECT_EQ(platform::PacAnswerToProxyList("SOCKS s:1"), "socks5://s:1");
  // Scheme and host come back in lower case, and the user name, port and path are kept out of the
  // host.
  const auto parts = platform::SplitUrl("HTTPS://user@Host.Example:8443/path?q");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "host.example");
}

TEST(NetProxyRules, EnvironmentConfiguration) {
  // The two proxies differ only by a trailing slash, so they normalise to the same address and
  // collapse into one entry without scheme keys.
  test::ScopedEnv a("http_proxy", "http://p.example:3128/"), b("https_proxy", "http://p.example:3128"),
      c("no_proxy", "localhost,.internal"), d("all_proxy", std::nullopt), e("HTTPS_PROXY", std::nullopt);
  auto config = platform::ReadEnvironmentProxyConfig();
  EXPECT_EQ(config.proxy, "p.example:3128");
  EXPECT_EQ(config.proxyBypass, "localhost,.internal");
  EXPECT_FALSE(config.autoDetect);
  // This overrides the value set by b. Destruction runs in reverse order, so f must restore first
  // and b after it.
  test::ScopedEnv f("https_proxy", "http://s.example:1");
  config = platform::ReadEnvironmentProxyConfig();
  // Once the schemes use different proxies, the result becomes a keyed list, the form
  // SelectStaticProxy picks from.
  EXPECT_EQ(config.proxy, "http=p.example:3128;https=s.example:1");
}

TEST(NetProxyRules, GnomeSettingsWhenThatDesktopRuns) {
  // A stand-in for the desktop's `gsettings` tool, first on PATH.
  test::TempDir bin("vader-gsettings");
  const auto tool = bin.path() / "gsettings";
  // The script is called as "gsettings get <schema> <key>", so $2 and $3 select the answer. Values
  // keep the quotes the real tool prints, which the reader has to strip. The https host is a
  // quoted empty string, which is why no https entry appears in the expected result.
  std::ofstream(tool) << "#!/bin/sh\n"
                         "case \"$2 $3\" in\n"
                         "  'org.gnome.system.proxy mode') echo \"'manual'\" ;;\n"
                         "  'org.gnome.system.proxy ignore-hosts') echo \"['localhost', '127.0.0.0/8']\" ;;\n"
                         "  'org.gnome.system.proxy.http host') echo \"'gp.example'\" ;;\n"
                         "  'org.gnome.system.proxy.http port') echo 8080 ;;\n"
                         "  'org.gnome.system.proxy.https host') echo \"''\" ;;\n"
                         "  *) echo 0 ;;\n"
                         "esac\n";
  // Without the execute bit the PATH lookup would pass over the script.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The new value is built as a complete string before PATH is replaced, so the pointer from
  // getenv is no longer needed afterwards.
  test::ScopedEnv p("PATH", bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME"), bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
  // A competing environment proxy is set to show that the desktop's settings win over it.
  test::ScopedEnv env("http_proxy", "http://env.example:1");
  const auto config = platform::ReadSystemProxyConfig();
  EXPECT_EQ(config.proxy, "http=gp.example:8080");
  // The bracketed, quoted list becomes a semicolon-separated one, which the next check passes
  // straight to the bypass rules.
  EXPECT_EQ(config.proxyBypass, "localhost;127.0.0.0/8");
  EXPECT_TRUE(platform::ProxyBypassed(*config.proxyBypass, "127.0.0.1"));
}

TEST(NetPac, EvaluatesScripts) {
  // The script is given the URL and the host separately, and its answer is already converted to
  // list form: "PROXY p:1; PROXY q:2" becomes "p:1;q:2".
  const auto r = platform::EvaluatePac(
      "function FindProxyForURL(url, host) { return host == 'a.example' ? 'PROXY p:1; PROXY q:2' : 'DIRECT'; }",
      "http://a.example/", "a.example");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.proxyList, "p:1;q:2");
  EXPECT_EQ(platform::EvaluatePac("function FindProxyForURL(url, host) { return 'DIRECT'; }", "http://b/", "b").proxyList,
            "");
  // An empty list can mean DIRECT, so a script that cannot be parsed is reported through ok
  // instead.
  EXPECT_FALSE(platform::EvaluatePac("this is not javascript (", "http://b/", "b").ok);
}

// Resolvers made here read the config member through the fixture on each query of their source, so
// a test can change the configuration of a living resolver. Such a resolver must not outlive the
// fixture.
class NetProxyTest : public test::TempDirTest {
 protected:
  void SetUp() override { test::WriteNetSettings({}); }
  // A resolver whose configuration the test sets.
  std::unique_ptr<WinProxyResolver> Resolver() {
    return std::make_unique<WinProxyResolver>([this]() -> std::optional<ProxyConfig> { return config; });
  }
  // Each call replaces the script behind the same URL. A resolver fetches it once per
  // configuration, so a test that changes the script needs a new resolver to see it.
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
  EXPECT_FALSE(resolver->HasSession());
  // The default source: the settings file pins "no proxy" here.
  EXPECT_EQ(ProxyResolver::Create()->ProxyForUrl(server.Url("/a")), "");
}

TEST_F(NetProxyTest, UnreadableConfigurationKeepsTheLastResult) {
  bool readable = true;
  config.proxy = "p:1";
  // The source captures both locals by reference, so flipping readable makes the next read fail
  // without rebuilding the resolver.
  WinProxyResolver resolver([&]() -> std::optional<ProxyConfig> {
    if (!readable) return std::nullopt;
    return config;
  });
  EXPECT_EQ(resolver.ProxyForUrl("http://a.example/"), "p:1");
  readable = false;
  // The second lookup uses another host, so p:1 here is the resolver's last result and not an
  // entry cached for b.example.
  EXPECT_EQ(resolver.ProxyForUrl("http://b.example/"), "p:1");
}

TEST_F(NetProxyTest, StaticProxyAndBypass) {
  config.proxy = "http=h:1;https=s:2";
  config.proxyBypass = "bypassed.example";
  auto resolver = Resolver();
  EXPECT_EQ(resolver->ProxyForUrl("http://a.example/x"), "h:1");
  EXPECT_EQ(resolver->ProxyForUrl("https://a.example/x"), "s:2");
  // The bypass list is applied before the scheme's proxy: s:2 would otherwise be the answer for
  // this https URL.
  EXPECT_EQ(resolver->ProxyForUrl("https://bypassed.example/x"), "");
  EXPECT_TRUE(resolver->HasSession());
}

TEST_F(NetProxyTest, ResultsAreCachedPerHostAndConfiguration) {
  const std::string pac = Pac("return host == 'localhost' ? 'PROXY l:1' : 'DIRECT';");
  config.autoConfigUrl = pac;
  auto resolver = Resolver();
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(resolver->ProxyForUrl("http://127.0.0.1:" + port + "/a"), "");
  EXPECT_EQ(resolver->ProxyForUrl("http://localhost:" + port + "/a"), "l:1");
  // Same host with another path: the answer comes from the cache, since results are kept per host
  // and not per URL.
  EXPECT_EQ(resolver->ProxyForUrl("http://127.0.0.1:" + port + "/b"), "");
  EXPECT_EQ(server.Requests("/proxy.pac").size(), 1u);  // fetched once per configuration
  config.autoConfigUrl.reset();
  config.proxy = "s:9";
  // Changing the configuration drops the cached l:1 for localhost, and the static proxy takes
  // over.
  EXPECT_EQ(resolver->ProxyForUrl("http://localhost:" + port + "/a"), "s:9");
}

TEST_F(NetProxyTest, FailedEvaluationFallsBackToStaticProxy) {
  config.autoConfigUrl = "http://127.0.0.1:" + std::to_string(test::UnusedLocalPort()) + "/proxy.pac";
  config.proxy = "fallback:8080";
  EXPECT_EQ(Resolver()->ProxyForUrl("http://a.example/"), "fallback:8080");
  config.proxy.reset();
  EXPECT_EQ(Resolver()->ProxyForUrl("http://a.example/"), "");
  ProxyConfig wpad;
  wpad.autoDetect = true;
  // Assigning a whole new object also clears autoConfigUrl, leaving auto-detection as the only
  // setting.
  config = wpad;
  EXPECT_EQ(Resolver()->ProxyForUrl("http://a.example/"), "");  // WPAD is not available here
}

TEST_F(NetProxyTest, ProxyListChoosesTheFirstThatAnswers) {
  test::TinyProxy proxy;
  const std::string dead = DeadProxy();
  const std::string target = server.Url("/v2/track");

  config.autoConfigUrl = Pac("return 'PROXY " + dead + "; PROXY " + proxy.Address() + "';");
  // With more than one entry the resolver probes the target URL through each in turn: the dead one
  // fails, so the live proxy is returned.
  EXPECT_EQ(Resolver()->ProxyForUrl(target), proxy.Address());
  EXPECT_EQ(server.Requests("/v2/track").size(), 1u);  // the probe went through the live proxy

  const std::string dead2 = DeadProxy();
  config.autoConfigUrl = Pac("return 'PROXY " + dead + "; PROXY " + dead2 + "';");
  EXPECT_EQ(Resolver()->ProxyForUrl(target), dead);  // none answers: the first

  // A probe answered with an error status still counts as an answer.
  server.SetDefault("/v2/track", ScriptedAnswer{503, {}, "busy"});
  config.autoConfigUrl = Pac("return 'PROXY " + dead + "; PROXY " + proxy.Address() + "';");
  auto before = server.Requests("/v2/track").size();
  EXPECT_EQ(Resolver()->ProxyForUrl(target), proxy.Address());
  // The count rises by exactly one because the dead entry never reaches the server, and the 503
  // ends the probing.
  EXPECT_EQ(server.Requests("/v2/track").size(), before + 1);

  // A list that starts with a direct entry is probed in order like any other: the direct
  // entry cannot be probed, the live proxy answers.
  config.autoConfigUrl = Pac("return 'DIRECT; PROXY " + proxy.Address() + "';");
  // The baseline is taken again because earlier probes already added requests to the same path.
  const auto beforeDirect = server.Requests("/v2/track").size();
  EXPECT_EQ(Resolver()->ProxyForUrl(target), proxy.Address());
  EXPECT_EQ(server.Requests("/v2/track").size(), beforeDirect + 1);
  config.autoConfigUrl = Pac("return 'DIRECT; PROXY " + dead + "';");
  EXPECT_EQ(Resolver()->ProxyForUrl(target), "");  // nothing answers: the first, direct
  before = server.Requests("/v2/track").size();

  // A single entry is used without a probe.
  config.autoConfigUrl = Pac("return 'PROXY " + dead2 + "';");
  // dead2 is returned although nothing listens there. The unchanged request count alone would not
  // show this, as a probe through a dead proxy never reaches the server.
  EXPECT_EQ(Resolver()->ProxyForUrl(target), dead2);
  EXPECT_EQ(server.Requests("/v2/track").size(), before);
}

TEST_F(NetProxyTest, ExecutorSendsThroughTheConfiguredProxy) {
  test::TinyProxy proxy;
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
  // One request at the proxy also shows that a single configured entry causes no probe ahead of
  // the POST.
  EXPECT_EQ(proxy.RequestCount(), 1u);

  // HTTPS goes through the proxy's CONNECT tunnel.
  const auto certs = test::MakeTestCertificates(tmp() / "certs");
  HttpTestServer tls(certs);
  // The settings file is rewritten as a whole, so the proxy must be repeated or WriteNetSettings
  // would pin a direct connection. The CA bundle lets the executor verify the test server's
  // certificate.
  test::WriteNetSettings({{"proxy", {{"proxy", proxy.Address()}}}, {"caBundle", certs.caFile.string()}});
  HttpExecutor secureExecutor;
  r.url = tls.Url("/secure");
  r.body = "tunnelled";
  const auto secure = secureExecutor.Execute(r);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->status_code, 200) << secure->error.message;
  EXPECT_EQ(tls.Requests("/secure").size(), 1u);
  // The tunnel adds one to the proxy's count, taking it from 1 to 2.
  EXPECT_EQ(proxy.RequestCount(), 2u);
}

TEST_F(NetProxyTest, PacRoutesEachHostItsWay) {
  test::TinyProxy proxy;
  test::WriteNetSettings(
      {{"proxy", {{"autoConfigUrl", Pac("return host == 'localhost' ? 'PROXY " + proxy.Address() + "' : 'DIRECT';")}}}});
  HttpExecutor executor;
  // Both names reach the same loopback server, so only the PAC decision separates the two
  // requests.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    RetryRequest r;
    r.method = "POST";
    r.url = "http://" + host + ":" + std::to_string(server.Port()) + "/routed";
    const auto response = executor.Execute(r);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_code, 200) << host << ": " << response->error.message;
  }
  EXPECT_EQ(server.Requests("/routed").size(), 2u);
  // The count of 1 also shows that the PAC script itself was fetched without the proxy.
  EXPECT_EQ(proxy.RequestCount(), 1u);  // only the localhost request went through the proxy
}

}  // namespace
}  // namespace vader
