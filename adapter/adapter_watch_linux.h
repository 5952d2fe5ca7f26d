#pragma once
// The watch of the Linux backend: an rtnetlink socket of its own, subscribed to the link, IPv4 address
// and IPv4 route groups, read on a thread of its own. A burst of messages (a manager setting up a link
// sends a dozen) becomes one call: after the first message the thread waits until the socket has been
// quiet for a moment, at most a short while in all.

#include "adapter/adapters.h"

#include <functional>
#include <memory>

namespace zandrel::linux_net {

// Called on the watch's thread: `on_link` at once for every message of a link that appeared, went or
// changed, with its index (0 when messages were lost: any link may have changed), so what the backend
// remembers of that link and its owner is stale from then on; `on_burst` once for every burst, after
// the last `on_link` of it.
adapter::Result<std::unique_ptr<adapter::AdapterWatch>> start_watch(std::function<void(int ifindex)> on_link,
                                                                    std::function<void()> on_burst);

} // namespace zandrel::linux_net
