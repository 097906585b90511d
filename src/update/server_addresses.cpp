/*
 * Turns the one host setting into what to connect to (host, port and Host header) and builds, from
 * it and the application descriptor, every request target and address the updater uses on the
 * server. UpdateServerAddresses calls ParseServerAddress, so a bad setting throws before any
 * target is built. ContentAddressedTarget and PatchTarget build their targets from releaseTarget's
 * folder, so UpdateServerAddresses must have filled it first.
 */
#include "update/server_addresses.h"

#include "base/ascii.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/texts.h"

ServerAddress ParseServerAddress(std::string_view authority) {
  auto invalid = [authority] { return Error(InvalidServerAddressText(WidenAscii(authority))); };
  ServerAddress address;
  // The Host header is the setting exactly as given, brackets and port included, kept even when
  // the port is the default.
  address.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {  // [IPv6 literal][:port]
    size_t close = authority.find(']');
    // A bracketed host must hold a ':' before the ']', so "[abc]" is refused; the ']' itself is
    // inside the searched span but never matches.
    if (close == std::string_view::npos ||
        authority.substr(1, close).find(':') == std::string_view::npos) {
      throw invalid();
    }
    // Brackets are dropped for connecting: "[::1]:8080" gives host "::1" and port "8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw invalid();
      port = after.substr(1);
      if (port.empty()) throw invalid();
    }
  } else {
    // The last ':' splits host from port: "a:b:80" gives host "a:b" and port "80".
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) throw invalid();
    }
  }
  if (host.empty()) throw invalid();
  address.host = std::string(host);
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      // The range test runs before each multiply, so a long digit run stops early and cannot
      // overflow.
      if (!IsAsciiDigit(c) || value > 65535) throw invalid();
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // "0" and "70000" are refused here; "080" is accepted as 80.
    if (value == 0 || value > 65535) throw invalid();
    address.port = static_cast<uint16_t>(value);
  }
  return address;
}

ServerAddresses UpdateServerAddresses(std::string_view hostSetting, const TAplicativo& app) {
  ServerAddresses addresses;
  addresses.server = ParseServerAddress(hostSetting);
  addresses.versionQuery = "/services/index.php/versao/listar?programa=" + Utf8(app.Nome);
  addresses.statement = "/atualizacoes/" + NarrowAscii(app.Exe) + ".sig";
  addresses.releaseTarget = "/atualizacoes/" + NarrowAscii(app.Exe);
  // This uses the raw setting, not the parsed host, so any port or brackets appear in the cache
  // address.
  addresses.release = L"http://" + WidenAscii(hostSetting) + L"/atualizacoes/" + app.Exe;
  return addresses;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  std::string out;
  for (uint8_t byte : digest) {
    // Two characters per byte, high nibble first, so a 32-byte digest gives 64 characters.
    out.push_back(LowerHexDigit(byte >> 4));
    out.push_back(LowerHexDigit(byte));
  }
  return out;
}

namespace {

// The folder the fixed release name is in, with its '/'.
std::string ReleaseFolder(const ServerAddresses& addresses) {
  const std::string& target = addresses.releaseTarget;
  // "/atualizacoes/App.exe" gives "/atualizacoes/"; with no '/', npos + 1 wraps to 0 and the
  // result is empty.
  return target.substr(0, target.rfind('/') + 1);
}

}  // namespace

std::string ContentAddressedTarget(const ServerAddresses& addresses, const Sha256Digest& release) {
  // "/atualizacoes/App.exe" gives "/atualizacoes/sha256/" plus 64 hex characters plus ".exe".
  return ReleaseFolder(addresses) + "sha256/" + Sha256Hex(release) + ".exe";
}

std::string PatchTarget(const ServerAddresses& addresses, const Sha256Digest& installed,
                        const Sha256Digest& release) {
  return ReleaseFolder(addresses) + "delta/" + Sha256Hex(installed) + "-" + Sha256Hex(release) +
         ".bsdiff";
}
