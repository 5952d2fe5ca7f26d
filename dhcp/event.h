#pragma once

// The server's way of telling others what happened: a multicast callback.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zandrel {

// Handlers run synchronously, in subscription order, on the raising thread. Raising calls the handlers
// subscribed at that moment; a handler may subscribe further handlers.
template <typename... Args>
class Event {
public:
    // Handlers take the arguments by reference: raising never copies them once per handler.
    using Handler = std::function<void(const Args&...)>;

    void subscribe(Handler handler) {
        std::lock_guard lock(mutex);
        handlers.push_back(std::make_shared<const Handler>(std::move(handler)));
    }

    bool empty() const {
        std::lock_guard lock(mutex);
        return handlers.empty();
    }

    void raise(const Args&... args) const {
        std::vector<std::shared_ptr<const Handler>> current;
        {
            std::lock_guard lock(mutex);
            current = handlers;
        }
        for (const auto& handler : current)
            (*handler)(args...);
    }

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<const Handler>> handlers;
};

} // namespace zandrel
