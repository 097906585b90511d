// Tests of src/update/redirect_rule.cpp.
#include "update/redirect_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a rule from the update server's address and a semicolon-separated list of allowed hosts,
// where a host without a port means port 80. An empty list allows only the server's own host and
// port.
RedirectRule Rule(const char* server, const char* allowed = "") {
  return {ParseServerAddress(server), ParseRedirectHosts(allowed)};
}

// Where each Location leads from a fetch of the update server, and whether it is followed.
TEST(NextRedirect, FollowsTheServersOwnAuthorityAndTheListedHostsOnly) {
  struct Case {
    const char* name;
    const char* server;
    const char* allowed;
    const char* location;
    RedirectVerdict verdict;
    // Formatted as the code below joins step.server: the fragment is dropped ("/m/v.exe#x" gives
    // "/m/v.exe") and an empty path becomes "/".
    const char* to;  // "host:port target", when followed
  };
  const Case cases[] = {
      {"a path stays on the server that answered", "updates.example", "", "/m/v.exe#x",
       RedirectVerdict::Follow, "updates.example:80 /m/v.exe"},
      {"the server's own host, another path, any case", "updates.example", "",
       "HTTP://Updates.Example:80?x", RedirectVerdict::Follow, "Updates.Example:80 /?x"},
      {"the server's own host on another port", "updates.example", "",
       "http://updates.example:8080/v.exe", RedirectVerdict::OtherHost, ""},
      {"another port of a loopback server", "127.0.0.1:18300", "", "http://127.0.0.1:18301/",
       RedirectVerdict::OtherHost, ""},
      {"another name of a loopback server", "127.0.0.1:18300", "",
       "http://localhost:18300/atualizacoes/corvexa_vesk.exe", RedirectVerdict::OtherHost, ""},
      {"another host", "updates.example", "", "http://mirror.example/v.exe",
       RedirectVerdict::OtherHost, ""},
      {"a listed host, port 80 by default", "updates.example", "cdn.example; mirror.example:8080",
       "http://CDN.example/v.exe", RedirectVerdict::Follow, "CDN.example:80 /v.exe"},
      {"a listed host on a port not listed", "updates.example", "cdn.example",
       "http://cdn.example:8080/v.exe", RedirectVerdict::OtherHost, ""},
      {"a listed host and port", "updates.example", "cdn.example;mirror.example:8080",
       "http://mirror.example:8080", RedirectVerdict::Follow, "mirror.example:8080 /"},
      {"a listed public address literal", "updates.example", "203.0.113.7",
       "http://203.0.113.7/v.exe", RedirectVerdict::Follow, "203.0.113.7:80 /v.exe"},
      {"a listed private literal from a public server", "updates.example", "192.168.1.1",
       "http://192.168.1.1/", RedirectVerdict::LocalAddress, ""},
      {"a listed loopback in another spelling", "updates.example", "127.1:8080",
       "http://127.1:8080/", RedirectVerdict::LocalAddress, ""},
      {"a listed IPv6 unique local literal", "updates.example", "[fd00::1]", "http://[fd00::1]/",
       RedirectVerdict::LocalAddress, ""},
      {"a listed loopback port from a loopback server", "127.0.0.1:18300", "127.0.0.1:18320",
       "http://127.0.0.1:18320/m", RedirectVerdict::Follow, "127.0.0.1:18320 /m"},
      {"https", "updates.example", "", "HTTPS://updates.example/v.exe", RedirectVerdict::Https, ""},
      {"another scheme", "updates.example", "", "ftp://updates.example/x",
       RedirectVerdict::Unusable, ""},
      {"credentials", "updates.example", "", "http://u:p@updates.example/x",
       RedirectVerdict::Unusable, ""},
      {"a scheme-relative address", "updates.example", "", "//updates.example/x",
       RedirectVerdict::Unusable, ""},
      {"a relative path", "updates.example", "", "v.exe", RedirectVerdict::Unusable, ""},
      {"a blank", "updates.example", "", "/a b", RedirectVerdict::Unusable, ""},
      {"a byte above ASCII", "updates.example", "", "/v\xC3\xA9", RedirectVerdict::Unusable, ""},
      // A 32-bit port that wraps to 80 must not reach the server's own port.
      {"a port past 32 bits", "updates.example", "", "http://updates.example:4294967376/",
       RedirectVerdict::Unusable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RedirectRule rule = Rule(c.server, c.allowed);
    // The server that answered is the update server itself here; the rule and the answering server
    // are passed separately.
    const RedirectStep step = NextRedirect(rule, rule.server, c.location);
    EXPECT_EQ(step.verdict, c.verdict);
    if (c.verdict == RedirectVerdict::Follow) {
      EXPECT_EQ(step.server.host + ":" + std::to_string(step.server.port) + " " + step.target,
                c.to);
    }
  }

  // A path from a listed host stays there; the rule is the update server's all along.
  const RedirectRule rule = Rule("updates.example", "mirror.example:8080");
  // The mirror is the answering server now, while the rule still holds the update server and its
  // list.
  const ServerAddress mirror = ParseServerAddress("mirror.example:8080");
  // A path from the mirror resolves against the mirror, port included, and not against the update
  // server.
  EXPECT_EQ(NextRedirect(rule, mirror, "/b").server.hostHeader, "mirror.example:8080");
  // Going back to the update server's own authority is followed even from the mirror, because the
  // rule's server never changes.
  EXPECT_EQ(NextRedirect(rule, mirror, "http://updates.example/c").verdict,
            RedirectVerdict::Follow);
}

TEST(IsLocalAddressLiteral, TellsLocalLiteralsInEverySpellingFromNamesAndPublicAddresses) {
  // Local in every spelling: short and single-number IPv4 (127.1, 2130706433, 0x7f000001), octal
  // and hex parts, a trailing dot, the private and link-local ranges, IPv6 loopback and
  // unspecified, fc00::/7, fe80::/10 with a zone, fec0::, IPv4-mapped and IPv4-compatible forms,
  // and brackets.
  for (const char* local : {"127.0.0.1",
                            "127.255.0.9",
                            "127.1",
                            "0x7f000001",
                            "2130706433",
                            "0177.0.0.1",
                            "0x7F.1",
                            "127.0.0.1.",
                            "0.0.0.0",
                            "10.200.1.1",
                            "172.16.0.1",
                            "172.31.255.255",
                            "192.168.0.1",
                            "169.254.10.1",
                            "::1",
                            "::",
                            "0:0:0:0:0:0:0:1",
                            "fd12:3456::1",
                            "FC00::",
                            "fe80::1",
                            "fe80::1%eth0",
                            "febf::",
                            "fec0::1",
                            "::ffff:127.0.0.1",
                            "::ffff:7f00:1",
                            "::ffff:192.168.1.1",
                            "::10.0.0.1",
                            "1:2:3",
                            "[::1]",
                            "fe80:::1"}) {
    EXPECT_TRUE(IsLocalAddressLiteral(local)) << local;
  }
  for (const char* other :
       {"atualizacoes.corvexa.com.br", "localhost", "cafe.be", "8.8.8.8", "172.15.255.255",
        "172.32.0.1", "192.169.0.1", "169.255.0.1", "11.0.0.1", "128.0.0.1", "4294967295",
        "4294967296", "256.0.0.1", "1.2.3.4.5", "09.1.1.1", "2001:db8::1", "::ffff:8.8.8.8",
        "fe00::1", "2001:db8:1:2:3:4:5:6"}) {
    EXPECT_FALSE(IsLocalAddressLiteral(other)) << other;
  }
}

}  // namespace
