#pragma once

// The built-in DHCP server, the one include for callers: the wire codec (DhcpMessage), the lease row,
// the event that reports its changes, the server engine (DhcpServer) and the check of its settings.
// Nothing here depends on Qt; the server runs one std::thread of its own.

#include "dhcp/dhcp_message.h"
#include "dhcp/dhcp_server.h"
#include "dhcp/dhcp_settings.h"
#include "dhcp/event.h"
#include "dhcp/lease.h"
#include "dhcp/lease_file.h"
#include "dhcp/other_server.h"
