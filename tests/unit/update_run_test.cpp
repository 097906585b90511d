// Tests of src/update/update_run.cpp.
#include "update/update_run.h"

#include <gtest/gtest.h>

#include "caught_error.h"

namespace {

// The name ends up in the version query, and the two file names are joined to each folder below.
const TAplicativo kVesk{L"VESK", L"corvexa_vesk.exe", L"CORVEXA_VESK_updated.exe"};

// Everything downstream reads these; a path or an address made wrongly here is wrong for the
// whole run.
TEST(MakeUpdateRun, JoinsBothFilesToTheFolderAndReadsTheHostSettingOnce) {
  // Each folder is joined to the file names with one backslash even when it already ends in one,
  // so "C:\" gives a doubled separator. The UNC share keeps its leading pair as it is.
  const struct {
    const wchar_t* folder;
    const wchar_t* exe;
    const wchar_t* download;
  } cases[] = {
      {L"C:\\Apps\\Corvexa", L"C:\\Apps\\Corvexa\\corvexa_vesk.exe",
       L"C:\\Apps\\Corvexa\\CORVEXA_VESK_updated.exe"},
      {L"C:\\", L"C:\\\\corvexa_vesk.exe", L"C:\\\\CORVEXA_VESK_updated.exe"},
      {L"\\\\server\\share\\VESK", L"\\\\server\\share\\VESK\\corvexa_vesk.exe",
       L"\\\\server\\share\\VESK\\CORVEXA_VESK_updated.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.folder)));
    // The fifth argument comes back as the only redirect host. The host setting gives the server's
    // host, port and Host header.
    const UpdateRun run =
        MakeUpdateRun(kVesk, c.folder, "127.0.0.1:18080", L"2.1.4", "127.0.0.1:18100");
    EXPECT_EQ(run.folder, c.folder);
    EXPECT_EQ(run.exe, c.exe);
    EXPECT_EQ(run.download, c.download);
    EXPECT_EQ(run.app.Nome, L"VESK");
    EXPECT_EQ(run.installedVersion, L"2.1.4");
    // The addresses of this host setting and application, whatever the folder.
    EXPECT_EQ(run.addresses.server.host, "127.0.0.1");
    EXPECT_EQ(run.addresses.server.port, 18080);
    EXPECT_EQ(run.addresses.server.hostHeader, "127.0.0.1:18080");
    EXPECT_EQ(run.addresses.versionQuery, "/services/index.php/versao/listar?programa=VESK");
    EXPECT_EQ(run.addresses.statement, "/atualizacoes/corvexa_vesk.exe.sig");
    EXPECT_EQ(run.addresses.releaseTarget, "/atualizacoes/corvexa_vesk.exe");
    EXPECT_EQ(run.addresses.release, L"http://127.0.0.1:18080/atualizacoes/corvexa_vesk.exe");
    ASSERT_EQ(run.addresses.redirectHosts.size(), 1u);
    EXPECT_EQ(run.addresses.redirectHosts[0].host, "127.0.0.1");
    EXPECT_EQ(run.addresses.redirectHosts[0].port, 18100);
  }
}

// A port of 0 is refused, and the message quotes the setting exactly as given. The call passes
// only four arguments, so the redirect host has a default.
TEST(MakeUpdateRun, RefusesAHostSettingThatNamesNoServer) {
  EXPECT_EQ(ErrorText([] { MakeUpdateRun(kVesk, L"C:\\Apps", "host:0", L""); }),
            "Invalid server address: \"host:0\".");
}

}  // namespace
