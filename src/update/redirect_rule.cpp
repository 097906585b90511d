/*
 * Decides where a fetch may follow a redirect. NextRedirect sorts a Location by its form: https, a
 * path on the answering server, or an http address whose authority ParseServerAddress reads. An
 * http address's host and port then go to RedirectHostAllowed, which matches them against the
 * rule's server and allowed list. A listed host that IsLocalAddressLiteral calls local is refused
 * unless the rule's server is local too. That test parses IPv4 hosts in the resolver's number
 * forms and IPv6 hosts into 16 bytes, then checks the address ranges.
 */
#include "update/redirect_rule.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/errors.h"

namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToAsciiLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToAsciiLower(a[i]) != ToAsciiLower(b[i])) return false;
  }
  return true;
}

bool SameAuthority(const ServerAddress& a, const ServerAddress& b) {
  return a.port == b.port && EqualsIgnoreCase(a.host, b.host);
}

// -1 for any byte that is not a hex digit; callers also compare the value against their base.
int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  const char lower = ToAsciiLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// One part of a numeric IPv4 host as the resolvers read it: decimal, octal after a leading
// 0, hex after 0x; nullopt past 32 bits or for any other byte.
std::optional<uint64_t> Ipv4Part(std::string_view part) {
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // An empty part fails, but a bare "0x" leaves an empty hex part that reads as 0.
  if (part.empty() && base != 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : part) {
    const int digit = HexValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    // Checking after every digit keeps the value below 2^32 * 16, so the 64-bit sum never wraps.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// The address of a numeric IPv4 host of 1 to 4 parts, the last filling the bytes left.
std::optional<uint32_t> Ipv4Literal(std::string_view host) {
  // Only one trailing dot is dropped; an empty host reaches Ipv4Part("") and fails.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::array<uint64_t, 4> parts{};
  size_t count = 0;
  for (;;) {
    const size_t dot = host.find('.');
    // A fifth part fails here, before it is parsed.
    if (count == parts.size()) return std::nullopt;
    const std::optional<uint64_t> part = Ipv4Part(host.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  uint64_t address = 0;
  // Every part but the last is one byte from the top. For "127.1": 127 << 24, then the last part 1
  // must fit the 24 bits left, giving 0x7F000001.
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    address |= parts[i] << (24 - 8 * i);
  }
  const uint64_t last = parts[count - 1];
  if (last > (uint64_t{0xFFFFFFFF} >> (8 * (count - 1)))) return std::nullopt;
  return static_cast<uint32_t>(address | last);
}

bool IsLocalIpv4(uint32_t a) {
  const uint32_t first = a >> 24;
  return first == 0 || first == 127 || first == 10 || (a >> 20) == 0xAC1 ||  // 172.16/12
         (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;                         // 192.168, 169.254
}

// Groups of 1 to 4 hex digits separated by ':', the last possibly a dotted IPv4 address
// (strict: four decimal parts) when `mayEndInIpv4`; each group as two bytes.
bool Ipv6Groups(std::string_view text, bool mayEndInIpv4, std::vector<uint8_t>& bytes) {
  // No groups and no bytes, as either side of a "::" may be empty.
  if (text.empty()) return true;
  for (;;) {
    const size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    // A dotted part is read only as the final group, and only when the caller allows it.
    if (colon == std::string_view::npos && mayEndInIpv4 &&
        group.find('.') != std::string_view::npos) {
      // Four decimal parts of at most 3 digits, no leading zero.
      size_t parts = 0;
      for (std::string_view rest = group;;) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        unsigned value = 0;
        for (char c : part) {
          if (!IsAsciiDigit(c)) return false;
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255 || ++parts > 4) return false;
        bytes.push_back(static_cast<uint8_t>(value));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      return parts == 4;
    }
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    // Each group becomes two bytes, high byte first.
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

std::optional<std::array<uint8_t, 16>> Ipv6Literal(std::string_view host) {
  // The zone after '%' plays no part in the address.
  host = host.substr(0, host.find('%'));
  const size_t gap = host.find("::");
  std::vector<uint8_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!Ipv6Groups(host, true, head) || head.size() != 16) return std::nullopt;
  } else {
    const std::string_view after = host.substr(gap + 2);
    // A second "::" fails, and the two sides may hold at most 14 bytes, since "::" stands for at
    // least one zero group.
    if (after.find("::") != std::string_view::npos ||
        !Ipv6Groups(host.substr(0, gap), false, head) || !Ipv6Groups(after, true, tail) ||
        head.size() + tail.size() > 14) {
      return std::nullopt;
    }
  }
  std::array<uint8_t, 16> address{};
  std::copy(head.begin(), head.end(), address.begin());
  // The tail is right-aligned and the bytes between stay zero. "fe80::1" gives fe 80, twelve
  // zeros, then 00 01.
  std::copy(tail.begin(), tail.end(), address.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return address;
}

bool IsLocalIpv6(const std::array<uint8_t, 16>& a) {
  bool zeros = true;  // the first ten bytes
  for (size_t i = 0; i < 10; ++i) zeros = zeros && a[i] == 0;
  // An IPv4-mapped (::ffff:a.b.c.d) or -compatible (::a.b.c.d, :: and ::1 among them) address.
  if (zeros && ((a[10] == 0xFF && a[11] == 0xFF) || (a[10] == 0 && a[11] == 0))) {
    return IsLocalIpv4(static_cast<uint32_t>(a[12]) << 24 | static_cast<uint32_t>(a[13]) << 16 |
                       static_cast<uint32_t>(a[14]) << 8 | a[15]);
  }
  return (a[0] & 0xFE) == 0xFC ||                  // unique local, fc00::/7
         (a[0] == 0xFE && (a[1] & 0x80) == 0x80);  // link-local fe80::/10, site-local fec0::/10
}

}  // namespace

bool IsLocalAddressLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    const std::optional<std::array<uint8_t, 16>> address = Ipv6Literal(host);
    // A host without a ':' is never read as IPv6, and a name that does not parse as IPv4 is not
    // local.
    return !address || IsLocalIpv6(*address);
  }
  const std::optional<uint32_t> address = Ipv4Literal(host);
  return address && IsLocalIpv4(*address);
}

RedirectVerdict RedirectHostAllowed(const RedirectRule& rule, const ServerAddress& to) {
  // The update server's own authority is followed even when it is a local literal.
  if (SameAuthority(to, rule.server)) return RedirectVerdict::Follow;
  for (const ServerAddress& allowed : rule.allowed) {
    if (!SameAuthority(to, allowed)) continue;
    // A name the maker lists is theirs; a local literal is not, from a public server.
    if (IsLocalAddressLiteral(to.host) && !IsLocalAddressLiteral(rule.server.host)) {
      return RedirectVerdict::LocalAddress;
    }
    return RedirectVerdict::Follow;
  }
  return RedirectVerdict::OtherHost;
}

RedirectStep NextRedirect(const RedirectRule& rule, const ServerAddress& current,
                          std::string_view location) {
  RedirectStep step;
  if (StartsWithIgnoreCase(location, "https://")) {
    step.verdict = RedirectVerdict::Https;
    return step;
  }
  location = location.substr(0, location.find('#'));
  for (char c : location) {
    // `step` still holds Unusable here, so any early return is Unusable.
    if (c <= 0x20 || c >= 0x7F) return step;
  }
  // "//host" names another host and is left to the http check, which refuses it.
  if (!location.empty() && location.front() == '/' && location.substr(0, 2) != "//") {
    step.verdict = RedirectVerdict::Follow;
    // A path stays on the host that answered, which may be an allowed host rather than
    // rule.server.
    step.server = current;
    step.target = std::string(location);
    return step;
  }
  if (!StartsWithIgnoreCase(location, "http://")) return step;
  const std::string_view rest = location.substr(7);
  const size_t slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  // Credentials in the address are not ours to send.
  if (authority.find('@') != std::string_view::npos) return step;
  try {
    step.server = ParseServerAddress(authority);
  } catch (const Error&) {
    return step;
  }
  step.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A target that begins with '?' gets a '/' in front, so "?x" is sent as "/?x".
  if (step.target.front() == '?') step.target.insert(0, "/");
  // Only the new host and port are judged; `current` plays no part in an absolute address.
  step.verdict = RedirectHostAllowed(rule, step.server);
  return step;
}
