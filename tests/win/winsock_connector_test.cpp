// The shared connector cases (tests/common/connector_cases.h) against the Windows Sockets
// connector, under Wine: its overlapped receive keeps a reset that came before the receive
// was posted as 10054 ("reset at once"), and a body of several receives arrives whole.
#include "update/win/winsock_connector.h"

#include <chrono>
#include <memory>

#include "connector_cases.h"

namespace {

using namespace std::chrono_literals;

// 11001 with a resolver, 11002 without any network.
INSTANTIATE_TEST_SUITE_P(
    Winsock, ConnectorCases,
    testing::Values(ConnectorUnderTest{
        "Winsock", [] { return std::make_unique<WinsockConnector>(); }, {11001, 11002}, 5s}),
    ConnectorName);

}  // namespace
