#pragma once
// The window tests' support: the shared one, and the private network the process runs in.

#include "tests/support/window_test_support.h"

namespace zandrel_test {

// True when main() moved the process into a network namespace of its own (with "lo" up and a veth
// end "zandrel0" holding 192.168.0.254/24). Tests that bind sockets skip themselves otherwise.
bool in_private_network();

} // namespace zandrel_test
