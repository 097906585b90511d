// NextRedirect and IsLocalAddressLiteral on a Location made from the fuzz input, for a fetch
// from a public update server that lists one other host, and from a loopback one.
//
// Input: byte 0 picks the rule (bit 0 clear: the server "updates.example" listing
// "mirror.example:8080" and "10.0.0.1"; set: "127.0.0.1:18080" listing "127.0.0.1:18081"),
// bit 1 the server that answered (clear: the update server; set: the listed host). The rest
// is the Location.
//
// Checks, from the rules in redirect_rule.h:
//  - a Location with a byte outside printable ASCII before its '#' is never followed;
//  - a step followed goes to a target that starts with '/' and holds printable ASCII only,
//    no blank and no '#';
//  - it goes to the server that answered (a path), to the update server's own host and port,
//    or to a listed host and port; never to a local address literal from the public server
//    unless that literal is the server itself;
//  - an "https://" Location is Https and nothing else; IsLocalAddressLiteral of the step's
//    host answers without failing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "update/redirect_rule.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "redirect_fuzz: %s\n", what);
  std::abort();
}

bool Same(const ServerAddress& a, const ServerAddress& b) {
  if (a.port != b.port || a.host.size() != b.host.size()) return false;
  for (size_t i = 0; i < a.host.size(); ++i) {
    if (ToAsciiLower(a.host[i]) != ToAsciiLower(b.host[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool loopback = data[0] & 1;
  const RedirectRule rule = loopback
                                ? RedirectRule{ParseServerAddress("127.0.0.1:18080"),
                                               ParseRedirectHosts("127.0.0.1:18081")}
                                : RedirectRule{ParseServerAddress("updates.example"),
                                               ParseRedirectHosts("mirror.example:8080;10.0.0.1")};
  const ServerAddress& current = (data[0] & 2) ? rule.allowed.front() : rule.server;
  const std::string_view location(reinterpret_cast<const char*>(data) + 1, size - 1);
  const RedirectStep step = NextRedirect(rule, current, location);

  std::string head(location.substr(0, 8));
  for (char& c : head) c = ToAsciiLower(c);
  const bool https = head == "https://";
  if (https != (step.verdict == RedirectVerdict::Https)) Fail("https told apart wrongly");
  if (step.verdict != RedirectVerdict::Follow) return 0;

  for (char c : location.substr(0, location.find('#'))) {
    if (c <= 0x20 || c >= 0x7F) Fail("a byte outside printable ASCII followed");
  }
  if (step.target.empty() || step.target.front() != '/') Fail("a target not from '/'");
  for (char c : step.target) {
    if (c <= 0x20 || c >= 0x7F || c == '#') Fail("a target byte we would not send");
  }
  bool listed = false;
  for (const ServerAddress& allowed : rule.allowed) listed = listed || Same(step.server, allowed);
  if (!Same(step.server, current) && !Same(step.server, rule.server) && !listed) {
    Fail("followed to a host the rule does not allow");
  }
  if (!loopback && !Same(step.server, rule.server) && IsLocalAddressLiteral(step.server.host) &&
      !Same(step.server, current)) {
    Fail("followed to a local address literal from a public server");
  }
  return 0;
}
