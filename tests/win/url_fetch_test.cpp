// Fetching the detached signature: whole small bodies only.
#include "platform/url_fetch.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <optional>
#include <string>
#include <vector>

#include "loopback_http.h"

namespace {

class UrlFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comInitialized = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ASSERT_NE(server.Port(), 0);
  }
  void TearDown() override {
    if (comInitialized) ::CoUninitialize();
  }
  bool comInitialized = false;
  LoopbackHttp server;
};

TEST_F(UrlFetchTest, BodiesUpToTheLimitComeBackWhole) {
  struct Case {
    const char* path;
    std::string body;
    bool accepted;  // then the result is exactly the body
  };
  const std::vector<Case> cases = {
      {"/binary.sig", std::string("\x30\x45\x02\x20\x00\xff\x00\x01", 8), true},  // NULs inside
      {"/one.sig", "x", true},
      {"/limit.sig", std::string(1024, 'a'), true},
      {"/over.sig", std::string(1025, 'b'), false},
      {"/large.sig", std::string(200000, 'c'), false},
      {"/empty.sig", "", false},
  };
  for (const Case& c : cases) server.Set(c.path, 200, c.body);
  for (const Case& c : cases) {
    const std::optional<std::string> got = FetchSmallFile(server.Url(c.path), 1024);
    ASSERT_EQ(got.has_value(), c.accepted) << c.path;
    if (got) {
      EXPECT_TRUE(*got == c.body) << c.path << ": " << got->size() << " bytes";
    }
  }
}

TEST_F(UrlFetchTest, AnErrorPageIsReturnedAsItsBodyOrNotAtAll) {
  // The HTTP status is not examined; what matters is that whatever comes back is an error
  // page, never a signature, and the verification rejects it.
  server.Set("/missing.sig", 404, "<html>not found</html>");
  const std::optional<std::string> got = FetchSmallFile(server.Url("/missing.sig"), 1024);
  if (got) {
    EXPECT_EQ(*got, "<html>not found</html>");
  }
}

TEST_F(UrlFetchTest, NoServerGivesNothing) {
  std::wstring refused;
  {
    LoopbackHttp closed;
    refused = closed.Url("/x.sig");
  }
  EXPECT_FALSE(FetchSmallFile(refused, 1024).has_value());
}

TEST_F(UrlFetchTest, AnEarlierCopyIsNotServedFromTheCache) {
  // An answer the cache would happily keep for an hour.
  const std::string cacheable =
      "Cache-Control: public, max-age=3600\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
  server.Set("/again.sig", 200, "first", cacheable);
  EXPECT_EQ(FetchSmallFile(server.Url("/again.sig"), 1024).value_or("none"), "first");
  server.Set("/again.sig", 200, "second", cacheable);
  EXPECT_EQ(FetchSmallFile(server.Url("/again.sig"), 1024).value_or("none"), "second");
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
