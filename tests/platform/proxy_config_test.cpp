// The system proxy layer: configuration sources, bypass rules, PAC evaluation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/proxy_config.h"
#include "platform/proxy_pac.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {

TEST(ProxyRules, BypassList) {
  struct Case {
    // Entries may be separated by semicolons or commas. An empty list exempts nothing, and an
    // entry with a port still matches on the host alone.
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
  for (const auto& c : cases) EXPECT_EQ(ProxyBypassed(c.list, c.host), c.bypassed) << c.list << " " << c.host;
}

// A malformed prefix is ignored with a log line; it was read as /0, which exempts every host.
TEST(ProxyRules, MalformedCidrEntriesAreIgnored) {
  for (const char* entry : {"10.0.0.0/abc", "10.0.0.0/", "x/0x20", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/008",
                            "10.0.0.0/8x", "300.0.0.0/8"}) {
    // A fresh capture per entry, so a line logged for an earlier one cannot satisfy the check.
    test::LogCapture log;
    EXPECT_FALSE(ProxyBypassed(entry, "11.1.2.3")) << entry;
    EXPECT_TRUE(log.ContainsText(std::string("Ignoring malformed proxy bypass entry: '") + entry + "'")) << entry;
  }
  // The other entries of the list still apply.
  EXPECT_TRUE(ProxyBypassed("10.0.0.0/abc;11.0.0.0/8", "11.1.2.3"));
}

TEST(ProxyRules, StaticListAndPacAnswers) {
  // A list without scheme keys applies to https as well; with keys, only the matching entry
  // counts.
  EXPECT_EQ(SelectStaticProxy("p:1", "https"), "p:1");
  EXPECT_EQ(SelectStaticProxy("http=a:1;https=b:2", "https"), "b:2");
  // No entry for the scheme gives an empty answer; the http proxy is not borrowed for https.
  EXPECT_EQ(SelectStaticProxy("http=a:1", "https"), "");
  EXPECT_EQ(PacAnswerToProxyList("PROXY a:1; PROXY b:2"), "a:1;b:2");
  EXPECT_EQ(PacAnswerToProxyList("DIRECT"), "");
  // The empty item after the semicolon keeps DIRECT as the last resort once a:1 has been tried;
  // DIRECT alone gives an empty list.
  EXPECT_EQ(PacAnswerToProxyList("PROXY a:1; DIRECT"), "a:1;");
  EXPECT_EQ(PacAnswerToProxyList("SOCKS s:1"), "socks5://s:1");
  const auto parts = SplitUrl("HTTPS://user@Host.Example:8443/path?q");
  // Scheme and host come back in lower case, and the host is freed of the user name and port.
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "host.example");
}

TEST(ProxyRules, EnvironmentConfiguration) {
  // Both variables name the same proxy, one with a trailing slash. The ones set to nullopt are
  // cleared so that the machine's own values cannot leak in.
  test::ScopedEnv a("http_proxy", "http://p.example:3128/"), b("https_proxy", "http://p.example:3128"),
      c("no_proxy", "localhost,.internal"), d("all_proxy", std::nullopt), e("HTTPS_PROXY", std::nullopt);
  auto config = ReadEnvironmentProxyConfig();
  // With scheme and slash stripped the two values are equal, so they fold into one entry without
  // keys; once they differ, below, each scheme gets its own.
  EXPECT_EQ(config.proxy, "p.example:3128");
  EXPECT_EQ(config.proxyBypass, "localhost,.internal");
  EXPECT_FALSE(config.autoDetect);
  test::ScopedEnv f("https_proxy", "http://s.example:1");
  config = ReadEnvironmentProxyConfig();
  EXPECT_EQ(config.proxy, "http=p.example:3128;https=s.example:1");
}

TEST(ProxyRules, GnomeSettingsWhenThatDesktopRuns) {
  // A stand-in for the desktop's `gsettings` tool, first on PATH.
  test::TempDir bin("vader-gsettings");
  const auto tool = bin.path() / "gsettings";
  // The script matches its second and third arguments, the schema and the key, as in "gsettings
  // get schema key". Text is printed in quotes, as the real tool does, so the reader has to
  // unquote it.
  std::ofstream(tool) << "#!/bin/sh\n"
                         "case \"$2 $3\" in\n"
                         "  'org.gnome.system.proxy mode') echo \"'manual'\" ;;\n"
                         "  'org.gnome.system.proxy ignore-hosts') echo \"['localhost', '127.0.0.0/8']\" ;;\n"
                         "  'org.gnome.system.proxy.http host') echo \"'gp.example'\" ;;\n"
                         "  'org.gnome.system.proxy.http port') echo 8080 ;;\n"
                         "  'org.gnome.system.proxy.https host') echo \"''\" ;;\n"
                         "  *) echo 0 ;;\n"
                         "esac\n";
  // The temporary stream was closed at the end of its statement, so the script is complete; it
  // still needs the execute bit to be found and run.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  test::ScopedEnv p("PATH", bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME"), bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
  // A competing proxy in the environment: the result below must come from the desktop settings
  // instead.
  test::ScopedEnv env("http_proxy", "http://env.example:1");
  const auto config = ReadSystemProxyConfig();
  // The https host is an empty string once unquoted, so no https entry appears.
  EXPECT_EQ(config.proxy, "http=gp.example:8080");
  // The bracketed list is rewritten with semicolons, a form ProxyBypassed accepts, as the next
  // check shows.
  EXPECT_EQ(config.proxyBypass, "localhost;127.0.0.0/8");
  EXPECT_TRUE(ProxyBypassed(*config.proxyBypass, "127.0.0.1"));
}

TEST(ProxyPac, EvaluatesScripts) {
  // The host equals a.example, so the script takes its first branch, and the two PROXY items come
  // back as p:1;q:2.
  const auto r = EvaluatePac(
      "function FindProxyForURL(url, host) { return host == 'a.example' ? 'PROXY p:1; PROXY q:2' : 'DIRECT'; }",
      "http://a.example/", "a.example");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.proxyList, "p:1;q:2");
  EXPECT_EQ(EvaluatePac("function FindProxyForURL(url, host) { return 'DIRECT'; }", "http://b/", "b").proxyList,
            "");
  // A script that does not parse is reported through ok, since an empty list already means DIRECT.
  EXPECT_FALSE(EvaluatePac("this is not javascript (", "http://b/", "b").ok);
}

}  // namespace
}  // namespace vader::platform
