#pragma once
// Where a fetch from the update server may follow a redirect: a pure function over the
// Location's bytes, the one rule every fetch that follows redirects calls.
//
// Rules:
//  - the Location is read up to its first '#' (the fragment is dropped); a byte outside
//    printable ASCII (a blank among them) makes it Unusable, since it would go into our
//    request line and Host header as it is;
//  - "/..." (but not "//...") is a path on the server that answered: Follow, to it;
//  - "https://..." (any case): Https;
//  - "http://" (any case) then an authority read as the server setting is
//    (ParseServerAddress) up to the first '/' or '?', then the target from there ("/" when
//    there is none, a '/' put before a bare "?..."): Unusable when the authority carries
//    credentials ('@') or does not parse; else it is judged by RedirectHostAllowed;
//  - anything else (another scheme, a relative path, "//host"): Unusable.
// RedirectHostAllowed, on an http address's host and port:
//  - the update server's own authority: the same host (ASCII case aside) and the same port
//    (80 when none is given). The port counts: another port of the same machine is another
//    service, which a redirect must not reach; a redirect from 127.0.0.1:PORT to another
//    local port is exactly that;
//  - or one of the build's allowed hosts (UPDATE_REDIRECT_HOSTS), compared the same way, so
//    that an entry "host" allows port 80 only; but such an entry that is a loopback, private
//    or link-local address literal (IsLocalAddressLiteral) is refused unless the update
//    server's own host is one too (a test build's 127.0.0.1);
//  - every other host: OtherHost, a listed local literal: LocalAddress.
#include <string>
#include <string_view>
#include <vector>

#include "update/server_addresses.h"

// What a release fetch may be redirected to.
struct RedirectRule {
  ServerAddress server;                // the update server: its own host and port
  std::vector<ServerAddress> allowed;  // the build's other hosts (UPDATE_REDIRECT_HOSTS)
};

enum class RedirectVerdict {
  Follow,        // to `server`, `target`
  Https,         // an https address: not followed, and the user is told why
  Unusable,      // not an address we follow (see above)
  OtherHost,     // an http address on a host and port the rule does not allow
  LocalAddress,  // an allowed host that is a local address literal, from a server that is not
};

struct RedirectStep {
  RedirectVerdict verdict = RedirectVerdict::Unusable;
  ServerAddress server;  // where the next request goes, when Follow
  std::string target;
};

// The step for `location`, answered by `current` (the update server, or a host the rule let
// the fetch reach) while fetching from `rule.server`.
RedirectStep NextRedirect(const RedirectRule& rule, const ServerAddress& current,
                          std::string_view location);

// Follow, OtherHost or LocalAddress for a request to `to`, by the rules above.
RedirectVerdict RedirectHostAllowed(const RedirectRule& rule, const ServerAddress& to);

// Whether `host` (as ParseServerAddress gives it: an IPv6 literal without its brackets) is an
// address literal of this machine or of a private network: IPv4 0/8, 127/8, 10/8,
// 172.16/12, 192.168/16, 169.254/16 in any form the system's resolver reads as a number
// (1 to 4 parts, each decimal, octal with a leading 0 or hex with 0x, as "127.1" or
// "0x7f000001"), one trailing '.' aside; IPv6 ::, ::1, fc00::/7, fec0::/10, fe80::/10 (a
// zone "%..." aside) and an IPv4-mapped address (::ffff:a.b.c.d) by its IPv4 address. A host
// with a ':' that does not read as IPv6 counts as local: it names no public server.
bool IsLocalAddressLiteral(std::string_view host);
