// Tests of src/update/server_addresses.cpp.
#include "update/server_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caught_error.h"
#include "base/errors.h"

namespace {

// The first name is what follows programa= in the version query and the second is the file name in
// the statement and release addresses, as the cases below show; the third name appears in none of
// the checked addresses.
const TAplicativo kVesk{L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"};

// A setting without a port gets 80, and brackets are stripped only from the host, so "[::1]:65535"
// yields host ::1 while the host header keeps the setting exactly as written.
TEST(ParseServerAddress, SplitsHostAndPortAndKeepsTheSettingAsHostHeader) {
  const struct {
    const char* setting;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"atualizacoes.corvexa.com.br", "atualizacoes.corvexa.com.br", 80},
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"localhost:80", "localhost", 80},
      {"[::1]:65535", "::1", 65535},
      {"[::1]", "::1", 80},
      {"host:00080", "host", 80},  // leading zeros are digits like any other
      {"host:1", "host", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ServerAddress address = ParseServerAddress(c.setting);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.hostHeader, c.setting);
  }
}

// A port is refused past 65535 however many digits it has: 4294967376 is 80 in a 32-bit
// unsigned long, and a Location could carry it.
TEST(ParseServerAddress, RejectsBadPortsNamingTheSetting) {
  // Each case throws an error whose text quotes the setting. The cases cover an empty port, zero
  // in any spelling, values that wrap in 32 bits (4294967296 is 2^32, which wraps to 0) or in 64
  // bits (18446744073709551696 is 2^64 + 80), signs, spaces, hex, a missing host, and faults in
  // the brackets.
  for (const std::string setting : {"host:",
                                    "host:0",
                                    "host:000",
                                    "host:65536",
                                    "host:99999999999",
                                    "host:4294967376",
                                    "host:4294967296",
                                    "host:18446744073709551696",
                                    "[::1]:4294967376",
                                    "host:+80",
                                    "host:-80",
                                    "host: 80",
                                    "host:80 ",
                                    "host:0x50",
                                    "host:8o",
                                    ":80",
                                    "",
                                    "[::1",
                                    "[::1]80",
                                    "[::1]:",
                                    "[localhost]:80"}) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(ErrorText([&] { ParseServerAddress(setting); }),
              "Invalid server address: \"" + setting + "\".");
  }
}

TEST(UpdateServerAddresses, MakesEveryAddressFromTheOneHostSetting) {
  struct Case {
    std::string setting;
    TAplicativo app;
    std::string host;
    uint16_t port;
    std::string versionQuery;
    std::string statement;
    std::wstring release;
  };
  const Case cases[] = {
      {"atualizacoes.corvexa.com.br", kVesk, "atualizacoes.corvexa.com.br", 80,
       "/services/index.php/versao/listar?programa=VESK", "/atualizacoes/corvexa_vesk.exe.sig",
       L"http://atualizacoes.corvexa.com.br/atualizacoes/corvexa_vesk.exe"},
      {"127.0.0.1:18080", kVesk, "127.0.0.1", 18080,
       "/services/index.php/versao/listar?programa=VESK", "/atualizacoes/corvexa_vesk.exe.sig",
       L"http://127.0.0.1:18080/atualizacoes/corvexa_vesk.exe"},
      {"[::1]:8080", kVesk, "::1", 8080, "/services/index.php/versao/listar?programa=VESK",
       "/atualizacoes/corvexa_vesk.exe.sig", L"http://[::1]:8080/atualizacoes/corvexa_vesk.exe"},
      // The key goes into the query in UTF-8, the file name into the statement's address as
      // ASCII, and into the cache's address as it is.
      {"h",
       {L"A\u00C7\u00C3O", L"a\u00E7\u00E3o.exe", L"x"},
       "h",
       80,
       "/services/index.php/versao/listar?programa=A\xC3\x87\xC3\x83O",
       "/atualizacoes/a??o.exe.sig",
       L"http://h/atualizacoes/a\u00E7\u00E3o.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const ServerAddresses addresses = UpdateServerAddresses(c.setting, c.app);
    EXPECT_EQ(addresses.server.host, c.host);
    EXPECT_EQ(addresses.server.port, c.port);
    EXPECT_EQ(addresses.server.hostHeader, c.setting);
    EXPECT_EQ(addresses.versionQuery, c.versionQuery);
    EXPECT_EQ(addresses.statement, c.statement);
    EXPECT_EQ(addresses.release, c.release);
    // The release's own request asks for the statement's address less its ".sig".
    EXPECT_EQ(addresses.releaseTarget + ".sig", c.statement);
  }
}

// An empty setting and a zero port both throw Error, so no ServerAddresses is returned for them.
TEST(UpdateServerAddresses, RefusesASettingThatNamesNoServer) {
  for (const char* setting : {"", "host:0"}) {
    SCOPED_TRACE(setting);
    EXPECT_THROW(UpdateServerAddresses(setting, kVesk), Error);
  }
}

// Entries are split on ';'. Empty entries are skipped, and spaces and tabs around an entry are
// dropped. A host of "::1" shows that the brackets are stripped, just as ParseServerAddress strips
// them.
TEST(ParseRedirectHosts, ReadsEachEntryAsTheServerSettingIsRead) {
  const std::vector<ServerAddress> hosts =
      ParseRedirectHosts(" cdn.example ;;mirror.example:8080;\t[::1]:81;");
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].host + ":" + std::to_string(hosts[0].port), "cdn.example:80");
  EXPECT_EQ(hosts[1].host + ":" + std::to_string(hosts[1].port), "mirror.example:8080");
  EXPECT_EQ(hosts[2].host + ":" + std::to_string(hosts[2].port), "::1:81");
  // An empty list yields no hosts, as does calling UpdateServerAddresses without its third
  // argument.
  EXPECT_TRUE(ParseRedirectHosts("").empty());
  EXPECT_TRUE(UpdateServerAddresses("h", kVesk).redirectHosts.empty());

  // A bad entry is named, as a bad server setting is.
  EXPECT_EQ(ErrorText([] { ParseRedirectHosts("cdn.example;mirror:4294967376"); }),
            "Invalid server address: \"mirror:4294967376\".");
  // The third argument of UpdateServerAddresses is read as a redirect list, and its errors name
  // the bad entry just as the first argument's errors do.
  EXPECT_EQ(ErrorText([] { UpdateServerAddresses("h", kVesk, "cdn:0"); }),
            "Invalid server address: \"cdn:0\".");
}

}  // namespace

// The names that never change their bytes sit beside the fixed one, in its folder.
TEST(UpdateServerAddresses, ContentAddressedAndPatchNamesInTheReleaseFolder) {
  // Installed bytes run 0..31. Release bytes are 0xF0 + i cast to 8 bits, so byte 16 is 0x100,
  // which truncates to 0x00, and the release hex runs f0..ff and then 00..0f.
  Sha256Digest installed{};
  Sha256Digest release{};
  for (size_t i = 0; i < release.size(); ++i) {
    installed[i] = static_cast<uint8_t>(i);
    release[i] = static_cast<uint8_t>(0xF0 + i);
  }
  const ServerAddresses addresses = UpdateServerAddresses("updates.example:8080", kVesk);
  const std::string installedHex =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string releaseHex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f";
  // Both targets sit under the same /atualizacoes/ folder as the statement and never carry the
  // port. Each digest is written as 64 lower-case hex characters, and the patch name joins the
  // installed digest and then the release digest with '-'.
  EXPECT_EQ(ContentAddressedTarget(addresses, release),
            "/atualizacoes/sha256/" + releaseHex + ".exe");
  EXPECT_EQ(PatchTarget(addresses, installed, release),
            "/atualizacoes/delta/" + installedHex + "-" + releaseHex + ".bsdiff");
}
