#pragma once
// One table of cases for a SocketConnector over real loopback connections, defined once and
// run against the POSIX connector natively (tests/unit) and the Windows Sockets one under
// Wine (tests/win). Each side instantiates the suite with its connector:
//
//   INSTANTIATE_TEST_SUITE_P(Posix, ConnectorCases, testing::Values(ConnectorUnderTest{...}),
//                            ConnectorName);
//
// The cases: the exact request and the body (short and of several receives), reading to the
// close, a close, a reset (at once, while a receive waits, inside the body) and a stall in
// the middle of an answer, a silent server and a trickle against the read and the request
// limits, a receive past its limit giving the connection up (closed, not cancelled), a
// refused connection, an unanswered one and an unknown host.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "update/http_client.h"

struct ConnectorUnderTest {
  const char* name;
  std::function<std::unique_ptr<SocketConnector>()> make;
  // What the resolver may answer for nonexistent.invalid on this side (machines differ).
  std::vector<int> unknownHostErrors;
  // The longest a case that waits out a limit of under a second may take in all.
  std::chrono::milliseconds mostWait;
  // Why this side cannot run here (empty: it can), asked before each case.
  std::function<std::string()> missing = nullptr;
};

inline void PrintTo(const ConnectorUnderTest& c, std::ostream* os) { *os << c.name; }

inline std::string ConnectorName(const testing::TestParamInfo<ConnectorUnderTest>& info) {
  return info.param.name;
}

class ConnectorCases : public testing::TestWithParam<ConnectorUnderTest> {
 protected:
  void SetUp() override {
    const std::string missing = GetParam().missing ? GetParam().missing() : std::string();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  std::unique_ptr<SocketConnector> Connector() const { return GetParam().make(); }
};
