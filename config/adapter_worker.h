#pragma once
// The one thread on which the windows talk to the adapters. The seam's calls block until the platform
// answers (a network manager may take seconds), so the GUI thread never makes them: it hands a call to
// this worker and gets the result back as a queued call on the GUI thread. Calls run one at a time, in
// the order they were handed over, as the seam expects. The main window and the configuration dialog
// share one worker, so that a read for the window's status line never overlaps the dialog's call.

#include "adapter/adapters.h"

#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace zandrel {

class AdapterWorker : public QObject {
    Q_OBJECT
public:
    // The worker uses `adapters` until it is destroyed. Construct it on the GUI thread.
    explicit AdapterWorker(adapter::Adapters& adapters);
    // Waits for the call that runs (every backend call is bounded in time) and drops the queued ones;
    // no result is delivered afterwards.
    ~AdapterWorker() override;

    AdapterWorker(const AdapterWorker&) = delete;
    AdapterWorker& operator=(const AdapterWorker&) = delete;

    // Runs `call` on the worker thread, then `done` with its result on the GUI thread, unless `context`
    // is gone by then. A call that throws gives an AdapterError of kind Unavailable with the exception's
    // text, so the thread goes on and the window learns of it.
    template <class R>
    void run(QObject* context, std::function<R(adapter::Adapters&)> call, std::function<void(R)> done) {
        static_assert(std::is_constructible_v<R, adapter::AdapterError>,
                      "a worker call must be able to carry an AdapterError");
        auto delivery = std::make_shared<Delivery<R>>(QPointer<QObject>(context), std::move(done));
        post([this, call = std::move(call), delivery] {
            auto result = std::make_shared<R>(guarded(call));
            QMetaObject::invokeMethod(
                this,
                [delivery, result] {
                    if (delivery->context)
                        delivery->done(std::move(*result));
                },
                Qt::QueuedConnection);
        });
    }

private:
    template <class R>
    struct Delivery {
        Delivery(QPointer<QObject> context, std::function<void(R)> done)
            : context(std::move(context))
            , done(std::move(done)) {}
        QPointer<QObject> context; // only looked at on the GUI thread
        std::function<void(R)> done;
    };

    template <class R>
    R guarded(const std::function<R(adapter::Adapters&)>& call) {
        try {
            return call(adapters);
        } catch (const std::exception& error) {
            return R(adapter::AdapterError{
                adapter::FailureKind::Unavailable, adapter::Step::Read, error.what(), {}});
        } catch (...) {
            return R(adapter::AdapterError{adapter::FailureKind::Unavailable, adapter::Step::Read, {}, {}});
        }
    }

    void post(std::function<void()> job);
    void serve();

    adapter::Adapters& adapters;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};

} // namespace zandrel
