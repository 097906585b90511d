#include "update/server_addresses.h"

#include "base/ascii.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/texts.h"

ServerAddress ParseServerAddress(std::string_view authority) {
  auto invalid = [authority] { return Error(InvalidServerAddressText(WidenAscii(authority))); };
  ServerAddress address;
  address.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {  // [IPv6 literal][:port]
    size_t close = authority.find(']');
    if (close == std::string_view::npos ||
        authority.substr(1, close).find(':') == std::string_view::npos) {
      throw invalid();
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw invalid();
      port = after.substr(1);
      if (port.empty()) throw invalid();
    }
  } else {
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
    // Checked at every digit, so the value never grows past 655359 whatever the width of
    // the integer types (a 32-bit long would wrap 4294967376 to 80).
    uint32_t value = 0;
    for (char c : port) {
      if (!IsAsciiDigit(c)) throw invalid();
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) throw invalid();
    }
    if (value == 0) throw invalid();
    address.port = static_cast<uint16_t>(value);
  }
  return address;
}

std::vector<ServerAddress> ParseRedirectHosts(std::string_view list) {
  std::vector<ServerAddress> hosts;
  while (!list.empty()) {
    const size_t semicolon = list.find(';');
    std::string_view entry = list.substr(0, semicolon);
    while (!entry.empty() && IsSpaceOrTab(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && IsSpaceOrTab(entry.back())) entry.remove_suffix(1);
    if (!entry.empty()) hosts.push_back(ParseServerAddress(entry));
    if (semicolon == std::string_view::npos) break;
    list.remove_prefix(semicolon + 1);
  }
  return hosts;
}

ServerAddresses UpdateServerAddresses(std::string_view hostSetting, const TAplicativo& app,
                                      std::string_view redirectHosts) {
  ServerAddresses addresses;
  addresses.server = ParseServerAddress(hostSetting);
  addresses.redirectHosts = ParseRedirectHosts(redirectHosts);
  addresses.versionQuery = "/services/index.php/versao/listar?programa=" + Utf8(app.Nome);
  addresses.statement = "/atualizacoes/" + NarrowAscii(app.Exe) + ".sig";
  addresses.releaseTarget = "/atualizacoes/" + NarrowAscii(app.Exe);
  addresses.release = L"http://" + WidenAscii(hostSetting) + L"/atualizacoes/" + app.Exe;
  return addresses;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  std::string out;
  for (uint8_t byte : digest) {
    out.push_back(LowerHexDigit(byte >> 4));
    out.push_back(LowerHexDigit(byte));
  }
  return out;
}

namespace {

// The folder the fixed release name is in, with its '/'.
std::string ReleaseFolder(const ServerAddresses& addresses) {
  const std::string& target = addresses.releaseTarget;
  return target.substr(0, target.rfind('/') + 1);
}

}  // namespace

std::string ContentAddressedTarget(const ServerAddresses& addresses, const Sha256Digest& release) {
  return ReleaseFolder(addresses) + "sha256/" + Sha256Hex(release) + ".exe";
}

std::string PatchTarget(const ServerAddresses& addresses, const Sha256Digest& installed,
                        const Sha256Digest& release) {
  return ReleaseFolder(addresses) + "delta/" + Sha256Hex(installed) + "-" + Sha256Hex(release) +
         ".bsdiff";
}
