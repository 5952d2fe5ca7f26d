// Preset click benchmark: the longest stall of the window's event loop while a prebuilt address is
// chosen in the drop-down as a user does (the list opened, the entry clicked) and applied to a link
// that a network manager owns, next to the apply's own duration, which is the stall a window that made
// the call on its GUI thread would have. A 1 ms timer on the GUI thread records the gaps between its
// ticks; the click itself runs between two ticks, so its own cost is counted too.
//
// The drop-down applies only a real choice, never a changed index, so a benchmark that set the index
// would time nothing: every round checks that the window said the change succeeded and that the
// adapter holds the chosen address, and the benchmark ends with status 2 and the reason otherwise.
//
//   bench_preset_click [APPLY_MS] [ROUNDS]
//       the scripted seam, whose apply waits APPLY_MS (default 800) as a manager does
//   managed_links_env.sh bench_preset_click --managed [ROUNDS]
//       the Linux backend on z10a, the NetworkManager link of tests/adapter/managed_links_env.sh
// Exit status: 0 within the 50 ms limit, 1 above it, 2 when a click changed nothing.

#include "adapter/adapters.h"
#include "adapter/selected_adapter.h"
#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "config/prebuilt_file.h"
#include "tests/support/fake_adapters.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using namespace zandrel;

// The managed link of managed_links_env.sh.
constexpr const char* MANAGED_MAC = "02:00:00:00:10:a1";
constexpr const char* MANAGED_NAME = "z10a";

struct Preset {
    const char* name;
    const char* address;
    const char* mask;
    const char* gateway;
};
// Drop-down entries 2 and 3 (after the empty entry and <DHCP>).
constexpr Preset PRESETS[] = {{"Labor A", "10.1.2.3", "255.255.0.0", "10.1.0.1"},
                              {"Labor B", "10.4.5.6", "255.255.0.0", "10.4.0.1"}};
constexpr int FIRST_PRESET_ENTRY = 2;

[[noreturn]] void changed_nothing(int round, const std::string& why) {
    std::fprintf(stderr, "bench_preset_click: round %d: the click changed nothing: %s\n", round + 1,
                 why.c_str());
    std::exit(2);
}

// Records the longest gap between two ticks of a 1 ms timer on the GUI thread while it runs, and
// answers the message boxes as they come, keeping their texts.
class StallMeter {
public:
    StallMeter() {
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [this] { tick(); });
    }

    void start() {
        boxes.clear();
        longest = 0;
        clock.start();
        last = clock.nsecsElapsed();
        ticker.start(1);
    }

    double stop_ms() {
        ticker.stop();
        return static_cast<double>(longest) / 1e6;
    }

    const QStringList& box_texts() const { return boxes; }

private:
    void tick() {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        boxes << box->text();
        QAbstractButton* answer = box->button(QMessageBox::Ok);
        if (!answer)
            answer = box->defaultButton();
        if (answer)
            answer->click();
        else
            box->reject();
    }

    QElapsedTimer clock;
    QTimer ticker;
    qint64 last = 0;
    qint64 longest = 0;
    QStringList boxes;
};

// Runs the event loop until `done` holds or `limit` has passed; false on the time-out.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limit.count())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void spin_for(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}

double ms_since(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

struct Setup {
    std::unique_ptr<adapter::Adapters> adapters; // the window's
    // Reads the result back and makes the synchronous apply. A backend takes one call at a time, and the
    // window's worker may be refreshing from the watch, so the Linux backend gets an instance of its own;
    // the scripted seam takes calls from any thread and holds the state the window changed.
    std::unique_ptr<adapter::Adapters> own_checker;
    adapter::Adapters* checker = nullptr;
    std::unique_ptr<adapter::AdapterWatch> checker_watch; // as the window keeps one
    adapter::AdapterId id;
    std::string description;
};

Setup scripted_setup(int apply_ms) {
    adapter::AdapterState state = test::make_adapter_state("enp3s0", "00:1a:2b:3c:4d:5e", "10.0.0.5", 8);
    state.manager = adapter::Manager::NetworkManager;
    auto adapters = std::make_unique<test::FakeAdapters>(std::vector<adapter::AdapterState>{state});
    adapters->set_apply_delay(std::chrono::milliseconds(apply_ms));
    Setup setup;
    setup.checker = adapters.get();
    setup.adapters = std::move(adapters);
    setup.id = state.id;
    setup.description = "scripted seam, NetworkManager link, apply " + std::to_string(apply_ms) + " ms";
    return setup;
}

Setup managed_setup() {
    Setup setup;
    setup.adapters = adapter::make_platform_adapters();
    setup.own_checker = adapter::make_platform_adapters();
    setup.checker = setup.own_checker.get();
    if (auto watch = setup.checker->watch([] {}))
        setup.checker_watch = std::move(watch).value();
    setup.id = {*MacAddress::parse(MANAGED_MAC), MANAGED_NAME};
    const adapter::Result<adapter::AdapterState> state = setup.checker->read(setup.id);
    if (!state || state->manager != adapter::Manager::NetworkManager) {
        std::fprintf(stderr,
                     "bench_preset_click: no link %s of NetworkManager here: run it inside "
                     "tests/adapter/managed_links_env.sh\n",
                     MANAGED_NAME);
        std::exit(2);
    }
    setup.description = std::string("Linux backend, ") + MANAGED_NAME + " managed by NetworkManager";
    return setup;
}

// Opens the drop-down as a user does and clicks the entry.
bool click_entry(QComboBox* presets, int entry) {
    presets->showPopup();
    QAbstractItemView* view = presets->view();
    if (!spin_until([view] { return view->isVisible(); }, std::chrono::seconds(2)))
        return false;
    const QRect item = view->visualRect(view->model()->index(entry, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    return true;
}

// The adapter as the seam reads it after the round must hold the preset's address, mask and gateway.
void check_applied(adapter::Adapters& adapters, const adapter::AdapterId& id, const Preset& preset,
                   const QStringList& boxes, int round) {
    if (!boxes.contains(TEXT_STATIC_DONE))
        changed_nothing(round,
                        "no success message; the window said: [" + boxes.join(" | ").toStdString() + "]");
    const adapter::Result<adapter::AdapterState> state = adapters.read(id);
    if (!state)
        changed_nothing(round, "the adapter cannot be read back (failure kind " +
                                   std::to_string(static_cast<int>(state.error().kind)) + ": " +
                                   state.error().detail + ")");
    const adapter::InterfaceAddress wanted{*Ipv4Address::parse(preset.address),
                                           *SubnetMask::parse(preset.mask)};
    if (std::find(state->addresses.begin(), state->addresses.end(), wanted) == state->addresses.end() ||
        state->gateway != Ipv4Address::parse(preset.gateway))
        changed_nothing(round, std::string("the adapter does not hold ") + preset.address);
}

} // namespace

int main(int argc, char** argv) {
    const bool managed = argc > 1 && std::strcmp(argv[1], "--managed") == 0;
    const int apply_ms = !managed && argc > 1 ? std::atoi(argv[1]) : 800;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir folder;
    QDir::setCurrent(folder.path());

    Setup setup = managed ? managed_setup() : scripted_setup(apply_ms);
    adapter::Adapters& adapters = *setup.adapters;
    store_selected_adapter(setup.id);
    PrebuiltAddresses entries;
    for (const Preset& preset : PRESETS)
        entries.push_back({preset.name, preset.address, preset.mask, preset.gateway});
    store_prebuilt_addresses(entries);

    MainWindow window(adapters);
    window.show();
    StallMeter meter;
    meter.start();
    spin_until([&] { return !window.adapter_call_running(); }, std::chrono::seconds(30));
    meter.stop_ms();
    auto* presets = window.findChild<QComboBox*>(QStringLiteral("combobox_prebuilt_address"));

    // A round may wait for the apply, the conflict probe (up to 1 s) and the read-back.
    const auto round_limit = std::chrono::milliseconds(apply_ms) + std::chrono::seconds(30);
    double worst_stall = 0;
    double slowest_change = 0;
    for (int round = 0; round < rounds; ++round) {
        const int entry = FIRST_PRESET_ENTRY + round % 2;
        meter.start();
        spin_for(std::chrono::milliseconds(20)); // the ticks run before the click
        QElapsedTimer change;
        change.start();
        if (!click_entry(presets, entry))
            changed_nothing(round, "the drop-down's list did not open");
        // A choice starts the change (or refuses it with a box) before the click returns.
        if (!window.adapter_call_running() && meter.box_texts().isEmpty())
            changed_nothing(round, "the click started no change");
        // Until the change has come back and its box is closed.
        const bool ended = spin_until(
            [&] {
                return !window.adapter_call_running() && QApplication::activeModalWidget() == nullptr &&
                       !meter.box_texts().isEmpty();
            },
            round_limit);
        const double change_ms = ms_since(change);
        const double stall = meter.stop_ms();
        if (!ended)
            changed_nothing(round, "no result within the round's time");
        check_applied(*setup.checker, setup.id, PRESETS[round % 2], meter.box_texts(), round);
        worst_stall = std::max(worst_stall, stall);
        slowest_change = std::max(slowest_change, change_ms);
    }

    // What the same apply costs a caller that waits for it, as the GUI thread once did.
    QElapsedTimer direct;
    direct.start();
    const auto applied =
        setup.checker->apply(setup.id, adapter::StaticConfiguration{*Ipv4Address::parse("10.7.8.9"),
                                                                    *SubnetMask::from_prefix_length(16),
                                                                    Ipv4Address::parse("10.7.0.1")});
    const double apply_duration = ms_since(direct);

    std::printf("preset click (drop-down opened, entry clicked), %s, %d rounds\n", setup.description.c_str(),
                rounds);
    std::printf("  longest event-loop stall during the click: %8.2f ms (limit 50 ms)\n", worst_stall);
    std::printf("  apply's own duration (synchronous stall):  %8.2f ms%s\n", apply_duration,
                applied ? "" : " (the apply failed)");
    std::printf("  click to result, slowest round:            %8.2f ms\n", slowest_change);
    std::printf("  stall / synchronous apply: %.3fx\n",
                apply_duration > 0 ? worst_stall / apply_duration : 0.0);
    return worst_stall <= 50.0 ? 0 : 1;
}
