// Lease flood benchmark: a DhcpServer with a 254-address pool, started through the window's check box,
// gets DHCPDISCOVERs from 254 clients at 1,000 a second for 10 s, all over "lo" of a network namespace
// this process makes for itself. A 1 ms timer on the GUI thread measures the longest stall; every shown
// table is checked to be newer than the one before, and the list must end on the server's last table.
// The server probes every address before its first offer as the window always does; nobody answers on
// "lo", so each client's first offer comes a probe's time (about 500 ms) after its DISCOVER, and the run
// waits for those after the flood. It runs in a folder of its own: a lease file left by an earlier run
// would hand the clients their rows back without a probe. Exits 1 when no table reached the list.
// usage: lease_flood [SECONDS] [RATE]    (as root, for the namespace and port 67)

#include "app/lease_feed.h"
#include "app/main_window.h"
#include "tests/support/fake_adapters.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string network_namespace_id() {
    char link[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/ns/net", link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

// A namespace of our own with "lo" up; nothing else exists in it, so nothing leaves this process.
bool enter_private_network() {
    const std::string host = network_namespace_id();
    if (host.empty() || unshare(CLONE_NEWNET) != 0 || network_namespace_id() == host)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

// A folder of its own for the window's lease file, removed at the end.
struct ScratchFolder {
    ScratchFolder() {
        char name[] = "/tmp/zandrel-lease-flood-XXXXXX";
        if (mkdtemp(name)) {
            path = name;
            std::filesystem::current_path(path);
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// A client's DHCPDISCOVER as a client puts it on the wire: a BOOTREQUEST (op 1, Ethernet), the magic
// cookie, the message type and an end option, padded to 300 bytes. The codec encodes answers only.
std::vector<std::uint8_t> discover_of(int client, std::uint32_t xid) {
    std::vector<std::uint8_t> packet(300, 0);
    packet[0] = 1;
    packet[1] = 1;
    packet[2] = 6;
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
    const std::uint64_t mac = 0x020000000000ULL + static_cast<std::uint64_t>(client);
    for (int i = 0; i < 6; ++i)
        packet[28 + i] = static_cast<std::uint8_t>(mac >> (40 - 8 * i));
    const std::uint8_t tail[] = {99, 130, 83, 99, 53, 1, 1, 255};
    std::copy(std::begin(tail), std::end(tail), packet.begin() + 236);
    return packet;
}

struct Stats {
    std::vector<double> gaps_ms;
    double longest_ms() const {
        return gaps_ms.empty() ? 0 : *std::max_element(gaps_ms.begin(), gaps_ms.end());
    }
    double percentile_ms(double p) const {
        if (gaps_ms.empty())
            return 0;
        std::vector<double> sorted = gaps_ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
    }
};

// Runs the event loop for the given time while a 1 ms timer records the gaps between its ticks.
Stats measure_gui(int milliseconds, const std::function<void()>& on_tick) {
    Stats stats;
    QElapsedTimer clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    qint64 last = -1;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            stats.gaps_ms.push_back(static_cast<double>(now - last) / 1e6);
        last = now;
        on_tick();
    });
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    clock.start();
    ticker.start();
    loop.exec();
    return stats;
}

// The window's fields that the flood drives, found by their object names.
struct WindowFields {
    explicit WindowFields(const zandrel::MainWindow& window)
        : ip_address(window.findChild<QLineEdit*>(QStringLiteral("line_edit_ip_address")))
        , subnet_mask(window.findChild<QLineEdit*>(QStringLiteral("line_edit_subnet_mask")))
        , address_pool(
              window.findChild<QPlainTextEdit*>(QStringLiteral("plain_text_edit_dhcp_client_address")))
        , lease_time(window.findChild<QLineEdit*>(QStringLiteral("line_edit_dhcp_lease_time")))
        , dhcp_active(window.findChild<QCheckBox*>(QStringLiteral("check_box_dhcp_active")))
        , lease_list(window.findChild<QListWidget*>(QStringLiteral("list_dhcp_leases"))) {}

    bool complete() const {
        return ip_address && subnet_mask && address_pool && lease_time && dhcp_active && lease_list;
    }

    QLineEdit* ip_address;
    QLineEdit* subnet_mask;
    QPlainTextEdit* address_pool;
    QLineEdit* lease_time;
    QCheckBox* dhcp_active;
    QListWidget* lease_list;
};

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    if (!enter_private_network()) {
        std::fprintf(stderr, "lease_flood: needs a network namespace of its own (run as root)\n");
        return 1;
    }
    const ScratchFolder folder;
    if (folder.path.empty()) {
        std::fprintf(stderr, "lease_flood: cannot make a folder for the lease file\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The server's progress lines would cost more than the list; they go nowhere here.
    std::fflush(stdout);
    std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    std::FILE* report = std::fopen("/dev/stderr", "w");

    QApplication application(argc, argv);
    // No adapter is chosen: the window reads none, only the server group works.
    zandrel::test::FakeAdapters adapters;
    zandrel::MainWindow window(adapters);
    window.show();
    const WindowFields fields(window);
    if (!fields.complete()) {
        std::fprintf(report, "lease_flood: a widget of the window is missing\n");
        return 1;
    }

    QString pool;
    for (int i = 1; i <= 254; ++i)
        pool += QStringLiteral("127.0.1.%1%2").arg(i).arg(i < 254 ? "\n" : "");
    fields.ip_address->setText(QStringLiteral("127.0.0.1"));
    fields.subnet_mask->setText(QStringLiteral("255.0.0.0"));
    fields.address_pool->setPlainText(pool);
    fields.lease_time->setText(QStringLiteral("3600"));

    // Baseline: the same measurement with the server idle.
    fields.dhcp_active->setChecked(true);
    zandrel::DhcpServer* server = window.current_dhcp_server();
    if (!server || !server->is_running()) {
        std::fprintf(report, "lease_flood: the server did not start\n");
        return 1;
    }
    const Stats idle = measure_gui(2000, [] {});

    // Every table the server raises, counted; the last one kept to compare with the list at the end.
    std::mutex last_mutex;
    std::vector<zandrel::Lease> last_table;
    std::atomic<long> raised{0};
    server->on_lease_changed.subscribe([&](const std::vector<zandrel::Lease>& rows) {
        std::lock_guard lock(last_mutex);
        last_table = rows;
        ++raised;
    });

    std::atomic<bool> feeding{true};
    std::atomic<long> sent{0};
    std::thread feeder([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(zandrel::DhcpServer::DHCP_LISTEN_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = std::chrono::steady_clock::now();
        for (long i = 0; feeding && i < static_cast<long>(seconds) * rate; ++i) {
            const auto packet = discover_of(static_cast<int>(i % 254), static_cast<std::uint32_t>(i));
            sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++sent;
            next += period;
            std::this_thread::sleep_until(next);
        }
        close(fd);
        feeding = false;
    });

    std::uint64_t last_shown = window.shown_lease_table();
    long shown_tables = 0;
    bool went_back = false;
    auto check_order = [&] {
        const std::uint64_t shown = window.shown_lease_table();
        went_back = went_back || shown < last_shown;
        shown_tables += shown != last_shown ? 1 : 0;
        last_shown = shown;
    };
    const Stats flood = measure_gui(seconds * 1000, check_order);
    feeder.join();
    // Let the last answers and their tables arrive: the offers of the last probes come up to a probe's
    // time after the flood. Settled once no table was raised for a second (10 s at most).
    long settled_at = raised.load();
    for (int quiet_steps = 0, step = 0; quiet_steps < 4 && step < 40; ++step) {
        measure_gui(250, check_order);
        const long now_raised = raised.load();
        quiet_steps = now_raised == settled_at ? quiet_steps + 1 : 0;
        settled_at = now_raised;
    }

    QStringList expected;
    {
        std::lock_guard lock(last_mutex);
        for (const auto& row : last_table)
            expected << zandrel::lease_line(row);
    }
    QStringList shown_lines;
    for (int i = 0; i < fields.lease_list->count(); ++i)
        shown_lines << fields.lease_list->item(i)->text();
    const bool ends_on_latest = !expected.isEmpty() && shown_lines == expected;

    // Counted before the box is unticked: stop() raises an empty table of its own.
    const long raised_by_flood = raised.load();
    fields.dhcp_active->setChecked(false);

    std::fprintf(report, "lease_flood: %d s at %d datagrams/s, pool 254\n", seconds, rate);
    std::fprintf(report, "  datagrams sent        %ld\n", sent.load());
    std::fprintf(report, "  tables raised         %ld\n", raised_by_flood);
    std::fprintf(report, "  tables shown          %ld (the rest coalesced)\n", shown_tables);
    std::fprintf(report, "  GUI gap idle          longest %.2f ms, p99 %.2f ms\n", idle.longest_ms(),
                 idle.percentile_ms(0.99));
    std::fprintf(report, "  GUI gap under flood   longest %.2f ms, p99 %.2f ms (target longest <= 16 ms)\n",
                 flood.longest_ms(), flood.percentile_ms(0.99));
    std::fprintf(report, "  order                 %s\n",
                 went_back ? "an older table was shown after a newer one" : "never went back");
    std::fprintf(report, "  list at the end       %s\n",
                 ends_on_latest ? "the latest table" : "NOT the latest table");
    // Figures of a run in which the list never saw the flood measure nothing.
    if (raised_by_flood == 0 || shown_tables == 0) {
        std::fprintf(report,
                     "lease_flood: FAILED: no table of the flood reached the list (%ld raised, %ld shown)\n",
                     raised_by_flood, shown_tables);
        return 1;
    }
    if (went_back || !ends_on_latest) {
        std::fprintf(report, "lease_flood: FAILED: the list %s\n",
                     went_back ? "went back to an older table" : "did not end on the latest table");
        return 1;
    }
    return 0;
}
