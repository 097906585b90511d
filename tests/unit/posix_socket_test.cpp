// Tests of tools/posix_socket.cpp.
// The shared connector cases (tests/common/connector_cases.h) against the POSIX connector.
#include <chrono>
#include <memory>

#include "connector_cases.h"
#include "posix_socket.h"

namespace {

using namespace std::chrono_literals;

// 11001 with a resolver; 11002 or 11004 as a resolver without network answers.
INSTANTIATE_TEST_SUITE_P(
    Posix, ConnectorCases,
    testing::Values(ConnectorUnderTest{
        "Posix", [] { return std::make_unique<PosixConnector>(); }, {11001, 11002, 11004}, 3s}),
    ConnectorName);

}  // namespace
