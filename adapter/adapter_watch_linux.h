#pragma once
// The watch of the Linux backend: an rtnetlink socket of its own, subscribed to the link, IPv4 address
// and IPv4 route groups, read on a thread of its own. A burst of messages (a manager setting up a link
// sends a dozen) becomes one call: after the first message the thread waits until the socket has been
// quiet for a moment, at most a short while in all.

#include "adapter/adapters.h"

#include <functional>
#include <memory>

namespace zandrel::linux_net {

// Called on the watch's thread for every burst: whether a link appeared, went or changed in it (its
// owner may have changed with it).
using BurstHandler = std::function<void(bool links_changed)>;

// Opens the socket and starts the thread; Unavailable (Step::Watch) when the socket cannot be opened.
adapter::Result<std::unique_ptr<adapter::AdapterWatch>> start_watch(BurstHandler on_burst);

} // namespace zandrel::linux_net
