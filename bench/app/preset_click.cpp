// Preset click benchmark: the longest stall of the window's event loop while a prebuilt address is
// applied to a link whose network manager takes its time (the scripted seam's apply waits as long as a
// manager does), next to the apply's own duration, which is the stall a window that made the call on
// its GUI thread would have. A 1 ms timer on the GUI thread records the gaps between its ticks.
// usage: bench_preset_click [APPLY_MS] [ROUNDS]

#include "adapter/selected_adapter.h"
#include "app/main_window.h"
#include "config/prebuilt_file.h"
#include "tests/support/fake_adapters.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace zandrel;

// Runs the event loop until `done` holds, recording the longest gap between two ticks of a 1 ms timer;
// message boxes are answered as they come.
double longest_gap_ms(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Ok)->click();
    });
    ticker.start(1);
    while (!done())
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return static_cast<double>(longest) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    const int apply_ms = argc > 1 ? std::atoi(argv[1]) : 800;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir folder;
    QDir::setCurrent(folder.path());

    adapter::AdapterState state = test::make_adapter_state("enp3s0", "00:1a:2b:3c:4d:5e", "10.0.0.5", 8);
    state.manager = adapter::Manager::NetworkManager;
    test::FakeAdapters adapters({state});
    adapters.set_apply_delay(std::chrono::milliseconds(apply_ms));
    store_selected_adapter(state.id);
    store_prebuilt_addresses({{"Labor A", "10.1.2.3", "255.255.0.0", "10.1.0.1"},
                              {"Labor B", "10.4.5.6", "255.255.0.0", "10.4.0.1"}});

    MainWindow window(adapters);
    window.show();
    longest_gap_ms([&] { return !window.adapter_call_running(); });
    auto* presets = window.findChild<QComboBox*>(QStringLiteral("combobox_prebuilt_address"));

    double worst_stall = 0;
    double slowest_change = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer change;
        change.start();
        presets->setCurrentIndex(2 + round % 2);
        // Until the change has come back and its success box is closed.
        const double stall = longest_gap_ms(
            [&] { return !window.adapter_call_running() && QApplication::activeModalWidget() == nullptr; });
        worst_stall = std::max(worst_stall, stall);
        slowest_change = std::max(slowest_change, static_cast<double>(change.nsecsElapsed()) / 1e6);
    }

    // What the same apply costs a caller that waits for it, as the GUI thread once did.
    QElapsedTimer direct;
    direct.start();
    adapters.apply(state.id, adapter::StaticConfiguration{*Ipv4Address::parse("10.7.8.9"),
                                                          *SubnetMask::from_prefix_length(16), std::nullopt});
    const double apply_duration = static_cast<double>(direct.nsecsElapsed()) / 1e6;

    std::printf("preset click on a managed link, apply %d ms, %d rounds\n", apply_ms, rounds);
    std::printf("  longest event-loop stall during the click: %8.2f ms (limit 50 ms)\n", worst_stall);
    std::printf("  apply's own duration (synchronous stall):  %8.2f ms\n", apply_duration);
    std::printf("  click to result, slowest round:            %8.2f ms\n", slowest_change);
    return worst_stall <= 50.0 ? 0 : 1;
}
