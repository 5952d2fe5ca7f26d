// The DHCP server group with real servers. The test process runs in a network namespace of its own
// (window_test_main.cpp): "lo" and a veth pair whose end zandrel0 holds 192.168.0.254/24 and 1.2.3.4/32.

#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "tests/app/test_support.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace zandrel::test {
namespace {

// The rows of the default pool while no client holds an address, in pool order.
const QString FREE_LINES[] = {"n.A. - 192.168.0.1 - nicht zugewiesen",
                              "n.A. - 192.168.0.2 - nicht zugewiesen",
                              "n.A. - 192.168.0.3 - nicht zugewiesen"};

// Lets the tests judge the group by what its widgets show, and lets a table of cases name a field
// without holding a widget pointer.
class DhcpGroupTest : public DhcpWindowTest {
protected:
    // Reads the rows from the list widget and not from the server, so a row left over after a stop
    // would be seen.
    QStringList lease_lines() const {
        QStringList lines;
        for (int i = 0; i < ui->list_dhcp_leases->count(); ++i)
            lines << ui->list_dhcp_leases->item(i)->text();
        return lines;
    }

    enum class Field { none, address, mask, pool, lease_time };
    // Looks the widget up when asked, in the current ui. Field::none stands for cases that expect
    // no refusal and gives null.
    QWidget* field(Field which) const {
        switch (which) {
        case Field::address:
            return ui->line_edit_ip_address;
        case Field::mask:
            return ui->line_edit_subnet_mask;
        case Field::pool:
            return ui->plain_text_edit_dhcp_client_address;
        case Field::lease_time:
            return ui->line_edit_dhcp_lease_time;
        case Field::none:
            break;
        }
        return nullptr;
    }
};

// A DHCPDISCOVER from the given client, sent to the server's own address over "lo".
void send_discover(const std::string& mac, std::uint32_t xid) {
    DhcpMessage request;
    request.message_type = DhcpMessageType::DHCP_DISCOVER;
    request.xid = xid;
    request.set_client_mac_address(mac);
    // The encoder writes replies; the same layout with op 1 is a client's request.
    auto packet = request.generate_packet("255.0.0.0", 10, "127.0.0.1");
    packet[0] = 1;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A fatal assertion leaves this helper only; the calling test goes on and would fail later, at
    // its wait for the row.
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The target is the loopback address, so a server hears this only when its own address is
    // 127.0.0.1. No answer is read here.
    to.sin_port = htons(DhcpServer::DHCP_LISTEN_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success means no more than that the whole datagram was handed over. The server handles it on
    // its own thread, so callers have to wait for the effect.
    EXPECT_EQ(
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(packet.size()));
    ::close(fd);
}

// Switches the box by setChecked() and not by mouse, through starts, stops and replaced servers,
// with one answerer over the whole test: at the end not a single box may have opened.
TEST_F(DhcpGroupTest, CheckBoxStartsStopsAndReplacesServers) {
    BoxAnswerer answerer;
    auto* check_box = ui->check_box_dhcp_active;

    check_box->setChecked(true);
    ASSERT_TRUE(server_running());
    EXPECT_EQ(window->current_dhcp_server()->lease_time, 10);
    EXPECT_EQ(window->current_dhcp_server()->interface_address, "192.168.0.254");
    // The rows are there as soon as the box is ticked, with no wait for the event loop.
    EXPECT_EQ(lease_lines(), QStringList(std::begin(FREE_LINES), std::end(FREE_LINES)));

    // Unchecking empties the list at once, without waiting for the event loop, and keeps the server.
    check_box->setChecked(false);
    EXPECT_TRUE(lease_lines().isEmpty());
    // The stopped server object stays reachable, so tests must ask is_running() and not take a
    // non-null pointer for a running server.
    ASSERT_NE(window->current_dhcp_server(), nullptr);
    EXPECT_FALSE(window->current_dhcp_server()->is_running());

    // Every new server binds the port again, however fast the box is switched: the old serving thread
    // has ended before the new server is created.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ui->plain_text_edit_dhcp_client_address->setPlainText(QStringLiteral("192.168.0.%1").arg(10 + round));
        check_box->setChecked(true);
        ASSERT_TRUE(server_running());
        EXPECT_EQ(lease_lines(),
                  QStringList{QStringLiteral("n.A. - 192.168.0.%1 - nicht zugewiesen").arg(10 + round)});
        check_box->setChecked(false);
        EXPECT_TRUE(lease_lines().isEmpty());
    }

    // Unchecking with an empty address field (the adapter went to DHCP meanwhile) stops without a check.
    check_box->setChecked(true);
    // A start with this field empty would be refused with a warning. The stop has to go through
    // without reading it.
    ui->line_edit_ip_address->clear();
    check_box->setChecked(false);
    EXPECT_FALSE(server_running());
    EXPECT_TRUE(lease_lines().isEmpty());
    EXPECT_TRUE(answerer.texts().isEmpty());
}

// Every case goes through refusal, repair, start and stop with single clicks. If a refusal left
// the box and its inner state out of step, the click after the repair would stop instead of start,
// and the test would fail there.
TEST_F(DhcpGroupTest, ClickingTheBoxAfterARefusalStartsAServerThatServes) {
    struct Case {
        const char* name;
        // The functions refer to the widget pointers above by reference, so they may be called
        // only while this test's locals exist.
        std::function<void()> spoil;
        std::function<void()> mend;
        // Compared as a beginning, since the warning about a failed start goes on with the
        // system's own detail after the opening parenthesis.
        QString warning_start;
    };
    auto* pool = ui->plain_text_edit_dhcp_client_address;
    auto* ip = ui->line_edit_ip_address;
    auto* mask = ui->line_edit_subnet_mask;
    auto* lease_time = ui->line_edit_dhcp_lease_time;
    const QString good_pool = QStringLiteral("192.168.0.1\n192.168.0.2");
    const Case cases[] = {
        {"pool line that is no address", [&] { pool->setPlainText("foo"); },
         [&] { pool->setPlainText(good_pool); }, TEXT_POOL_LINE_NOT_ADDRESS.arg(1).arg("foo")},
        {"short address", [&] { ip->setText("1.2.3"); }, [&] { ip->setText("192.168.0.254"); },
         TEXT_SERVER_INVALID_IP},
        {"short mask", [&] { mask->setText("255"); }, [&] { mask->setText("255.255.255.0"); },
         TEXT_SERVER_INVALID_MASK},
        {"no lease time", [&] { lease_time->clear(); }, [&] { lease_time->setText("10"); },
         TEXT_NO_LEASE_TIME},
        {"address on no adapter", [&] { ip->setText("192.168.0.77"); }, [&] { ip->setText("192.168.0.254"); },
         TEXT_SERVER_NOT_STARTED.arg("192.168.0.77", TEXT_ADDRESS_ON_NO_ADAPTER.arg("192.168.0.77")) + " ("},
    };
    // Two addresses instead of the default three; the two rows expected after each repair come
    // from here.
    pool->setPlainText(good_pool);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh answerer per case, so the count of one at the end of the case covers the refusal
        // and also shows that the repaired start and the stop were silent.
        BoxAnswerer answerer;
        c.spoil();
        click_check_box();
        ASSERT_EQ(answerer.texts().size(), 1) << answerer.texts().join('|').toStdString();
        EXPECT_TRUE(answerer.texts()[0].startsWith(c.warning_start)) << answerer.texts()[0].toStdString();
        EXPECT_FALSE(ui->check_box_dhcp_active->isChecked());
        EXPECT_FALSE(server_running());

        // The very next click, once the field is mended, starts a server; the one after stops it.
        c.mend();
        click_check_box();
        EXPECT_TRUE(ui->check_box_dhcp_active->isChecked());
        ASSERT_TRUE(server_running());
        EXPECT_EQ(lease_lines().size(), 2);
        click_check_box();
        EXPECT_FALSE(ui->check_box_dhcp_active->isChecked());
        EXPECT_FALSE(server_running());
        EXPECT_TRUE(answerer.texts().size() == 1) << answerer.texts().join('|').toStdString();
    }

    // After a last refusal, the started server really serves: a DHCP client gets its address.
    BoxAnswerer answerer;
    pool->setPlainText("foo");
    click_check_box();
    pool->setPlainText(good_pool);
    click_check_box();
    ASSERT_TRUE(server_running());
    EXPECT_EQ(udhcpc_lease("$ip"), QStringLiteral("192.168.0.1"));
    // The lease reaches the list through the event loop, after the client already has its address,
    // so the row is waited for.
    EXPECT_TRUE(
        wait_until([&] { return lease_lines().value(0).startsWith(QStringLiteral("n.A.")) == false; }));
    EXPECT_EQ(answerer.texts().size(), 1);
}

// Runs the ip tool and waits for it. A tool that cannot be started or crashes gives a negative
// result, so that counts as failure just like a non-zero exit code.
bool ip_command(const QStringList& words) {
    return QProcess::execute(QStringLiteral("ip"), words) == 0;
}

// Takes 192.168.0.254 off zandrel0 until restore() or the end of the object; the other tests need it.
class ServerAddressRemoved {
public:
    ServerAddressRemoved() {
        // Remembers whether the removal worked. Only then is there something to put back, and the
        // test asks removed() before it goes on.
        address_removed = ip_command({"addr", "del", "192.168.0.254/24", "dev", "zandrel0"});
    }
    // Also runs when a fatal assertion leaves the test early, so the address is back for the tests
    // that follow.
    ~ServerAddressRemoved() { restore(); }
    bool removed() const { return address_removed; }
    void restore() {
        if (address_removed)
            ip_command({"addr", "add", "192.168.0.254/24", "dev", "zandrel0"});
        // Makes restore() harmless to repeat: after an explicit call the destructor finds the flag
        // cleared and does not add the address a second time.
        address_removed = false;
    }

private:
    bool address_removed = false;
};

// The one warning for a server that lost its address, shared by the tests in which a client finds
// out and in which the window does.
const QString SERVER_ADDRESS_GONE = TEXT_SERVER_ADDRESS_GONE.arg("192.168.0.254");

TEST_F(DhcpGroupTest, ServerWhoseAddressWentAwayStopsItselfWhenAClientAsks) {
    BoxAnswerer answerer;
    click_check_box();
    ASSERT_TRUE(server_running());
    // Must come after the start, because a server cannot start on an address the adapter does not
    // have.
    ServerAddressRemoved gone;
    ASSERT_TRUE(gone.removed());

    // The answer to this client cannot leave from an address the adapter no longer has.
    EXPECT_EQ(udhcpc_lease("$ip", 1), QString());
    // The serving thread meets the failure, and the window learns of it afterwards, so the box is
    // waited for. The state checks below rely on that wait.
    ASSERT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }));
    EXPECT_EQ(answerer.texts(), QStringList{SERVER_ADDRESS_GONE});
    EXPECT_FALSE(server_running());
    EXPECT_FALSE(ui->check_box_dhcp_active->isChecked());
    EXPECT_TRUE(lease_lines().isEmpty());

    // The box is in step with its state: one click later a server runs again, once the address is back.
    gone.restore();
    // A single click must start the server. Had the box kept its tick while the server stopped,
    // this click would only have cleared it.
    click_check_box();
    EXPECT_TRUE(server_running());
    EXPECT_EQ(answerer.texts().size(), 1);
}

// Our own change of the adapter took the server's address away (here the test takes it, as the adapter
// backend would): the window stops the server at once, without waiting for a client to ask.
TEST_F(DhcpGroupTest, ChangingTheAdapterUnderARunningServerStopsIt) {
    // The adapter backend is given a state that matches the real zandrel0, so the window finds the
    // server's address on the selected adapter. Changes the window makes go to this backend; the
    // real address is taken away by the test itself.
    const adapter::AdapterState state =
        make_adapter_state("zandrel0", "00:1a:2b:3c:4d:5e", "192.168.0.254", 24);
    adapters.set_state(state);
    store_selected_adapter(state.id);
    // DHCP obtains an address at once, so that the DHCP case ends in its success.
    adapters.set_dhcp_lease({{*Ipv4Address::parse("192.168.0.77"), *SubnetMask::from_prefix_length(24)}});

    struct Case {
        const char* name;
        std::function<void()> change;
        QString outcome;
    };
    // Each way of changing the adapter ends with its own success message, and the warning about
    // the server must follow it as the second box.
    const Case cases[] = {
        {"IP-Konfiguration setzen", [&] { QTest::mouseClick(ui->button_change_ip_address, Qt::LeftButton); },
         TEXT_STATIC_DONE},
        {"<DHCP> picked", [&] { pick_entry(ui->combobox_prebuilt_address, 1); }, TEXT_DHCP_DONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswerer answerer;
        // Filled in anew each round, since the start takes the server's address and mask from
        // these fields and a change of the adapter may have altered them.
        ui->line_edit_ip_address->setText("192.168.0.254");
        ui->line_edit_subnet_mask->setText("255.255.255.0");
        click_check_box();
        ASSERT_TRUE(server_running());
        // Lives until the end of the round, so its destructor puts the address back before the
        // next round starts a server on it.
        ServerAddressRemoved gone;
        ASSERT_TRUE(gone.removed());
        c.change();
        // Waits for both boxes, because the state checks that follow hold only once the second one
        // has been raised.
        EXPECT_TRUE(wait_until([&] { return answerer.texts().size() >= 2; }, 5000));
        EXPECT_EQ(answerer.texts(), (QStringList{c.outcome, SERVER_ADDRESS_GONE}));
        EXPECT_FALSE(server_running());
        EXPECT_FALSE(ui->check_box_dhcp_active->isChecked());
        EXPECT_TRUE(lease_lines().isEmpty());
    }

    // A change that leaves the server its address leaves the server running.
    BoxAnswerer answerer;
    ui->line_edit_ip_address->setText("192.168.0.254");
    ui->line_edit_subnet_mask->setText("255.255.255.0");
    click_check_box();
    // No address is taken off zandrel0 this time, so after the change the server must still be
    // running and the success message must be the only box.
    QTest::mouseClick(ui->button_change_ip_address, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }, 5000));
    EXPECT_EQ(answerer.texts(), QStringList{TEXT_STATIC_DONE});
    EXPECT_TRUE(server_running());
    EXPECT_TRUE(ui->check_box_dhcp_active->isChecked());
}

TEST_F(DhcpGroupTest, CheckingValidatesFieldsBeforeAServerIsCreated) {
    struct Case {
        const char* name;
        QString ip, mask, pool, lease_time;
        // A beginning suffices because a failed start adds details that depend on the system.
        QString warning_start; // empty: the server starts
        Field focus;
        // Compared only in the cases that start; refused cases carry 0. The type is wide enough
        // for 4294967295, which a signed 32-bit number could not hold.
        std::int64_t lease_seconds;
    };
    constexpr Field ip = Field::address, mask = Field::mask, pool = Field::pool, lease = Field::lease_time;
    const QString pool_ok = QStringLiteral("192.168.0.1\n192.168.0.2");
    const Case cases[] = {
        {"empty address", "", "255.255.255.0", pool_ok, "10", TEXT_SERVER_INVALID_IP, ip, 0},
        {"six-character address", "1.2.3.", "255.255.255.0", pool_ok, "10", TEXT_SERVER_INVALID_IP, ip, 0},
        {"six-character mask", "192.168.0.254", "255.0.", pool_ok, "10", TEXT_SERVER_INVALID_MASK, mask, 0},
        {"mask that is no address", "192.168.0.254", "255.255.255.x", pool_ok, "10",
         TEXT_MASK_NOT_ADDRESS.arg("255.255.255.x"), mask, 0},
        {"empty line after the last address", "192.168.0.254", "255.255.255.0", pool_ok + "\n", "10",
         TEXT_POOL_LINE_NOT_ADDRESS.arg(3).arg(""), pool, 0},
        {"blank around an address", "192.168.0.254", "255.255.255.0", " 192.168.0.1", "10",
         TEXT_POOL_LINE_NOT_ADDRESS.arg(1).arg(" 192.168.0.1"), pool, 0},
        {"empty lease time", "192.168.0.254", "255.255.255.0", pool_ok, "", TEXT_NO_LEASE_TIME, lease, 0},
        {"lease time beyond 32 bits", "192.168.0.254", "255.255.255.0", pool_ok, "4294967296",
         TEXT_LEASE_TIME_TOO_LONG.arg(4294967295u), lease, 0},
        {"address on no adapter", "10.99.99.99", "255.255.255.0", "10.99.99.1", "10",
         TEXT_SERVER_NOT_STARTED.arg("10.99.99.99", QString()), ip, 0},
        {"lease time 0", "192.168.0.254", "255.255.255.0", pool_ok, "0", TEXT_LEASE_TIME_TOO_SHORT, lease, 0},
        {"mask with a gap", "192.168.0.254", "255.0.255.0", pool_ok, "10",
         TEXT_MASK_NOT_CONTIGUOUS.arg("255.0.255.0"), mask, 0},
        {"repeated pool line", "192.168.0.254", "255.255.255.0", pool_ok + "\n192.168.0.1", "10",
         TEXT_POOL_LINE_REPEATED.arg(TEXT_POOL_LINE.arg(3), "192.168.0.1").arg(1), pool, 0},
        {"pool line outside the subnet", "192.168.0.254", "255.255.255.0", "192.168.0.1\n192.168.1.2", "10",
         TEXT_POOL_LINE_OUTSIDE_SUBNET.arg(TEXT_POOL_LINE.arg(2), "192.168.0.254", "255.255.255.0",
                                           "192.168.1.2"),
         pool, 0},
        {"seven-character address", "1.2.3.4", "255.0.0.0", "1.2.3.5\n1.2.3.6", "10", "", Field::none, 10},
        {"leading zeros", "192.168.0.254", "255.255.255.0", pool_ok, "010", "", Field::none, 10},
        {"largest lease time", "192.168.0.254", "255.255.255.0", pool_ok, "4294967295", "", Field::none,
         4294967295},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswerer answerer;
        // Stops the server a successful case left running. It is also needed for the signal:
        // setChecked(true) on a box already ticked changes nothing and would start no check.
        ui->check_box_dhcp_active->setChecked(false);
        ui->line_edit_ip_address->setText(c.ip);
        ui->line_edit_subnet_mask->setText(c.mask);
        ui->plain_text_edit_dhcp_client_address->setPlainText(c.pool);
        ui->line_edit_dhcp_lease_time->setText(c.lease_time);
        ui->line_edit_ip_address->setFocus(); // away from any field that must get it
        // If the address field is the one expected to get the focus, the focus has to begin
        // elsewhere, or the check at the end would pass without the window doing anything.
        if (c.focus == ip)
            ui->line_edit_gateway_address->setFocus();

        ui->check_box_dhcp_active->setChecked(true);
        if (c.warning_start.isEmpty()) {
            EXPECT_TRUE(answerer.texts().isEmpty()) << answerer.texts().join('|').toStdString();
            ASSERT_TRUE(server_running());
            // Shows that the typed text was converted correctly and not merely accepted.
            EXPECT_EQ(window->current_dhcp_server()->lease_time, c.lease_seconds);
            // Every case that starts has a pool of two lines, hence two rows.
            EXPECT_EQ(lease_lines().size(), 2);
            // The server is left running here; the next case unticks the box before it sets its
            // fields.
            continue;
        }
        ASSERT_EQ(answerer.boxes().size(), 1) << answerer.texts().join('|').toStdString();
        EXPECT_TRUE(answerer.texts()[0].startsWith(c.warning_start)) << answerer.texts()[0].toStdString();
        EXPECT_FALSE(ui->check_box_dhcp_active->isChecked());
        EXPECT_FALSE(server_running());
        EXPECT_TRUE(lease_lines().isEmpty());
        EXPECT_EQ(window->focusWidget(), field(c.focus));
    }
}

TEST_F(DhcpGroupTest, TakenPortIsReportedAndNoServerRuns) {
    // Another DHCP server on the same adapter holds the port.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Ties the socket to the one adapter. The length takes in the terminating zero of the name.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "zandrel0", sizeof "zandrel0"), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(DhcpServer::DHCP_LISTEN_PORT);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);

    BoxAnswerer answerer;
    // The start is tried while the other socket still holds the port; that socket is closed only
    // afterwards, before the results are looked at.
    ui->check_box_dhcp_active->setChecked(true);
    ::close(fd);
    ASSERT_EQ(answerer.boxes().size(), 1);
    // Said in German; the system's own English words only as the last detail, in parentheses.
    EXPECT_TRUE(
        answerer.texts()[0].startsWith(TEXT_SERVER_NOT_STARTED.arg("192.168.0.254", TEXT_PORT_TAKEN) + " ("))
        << answerer.texts()[0];
    // The system's wording for the taken port has to be the very end of the message, closed by the
    // parenthesis opened after the German text.
    EXPECT_TRUE(answerer.texts()[0].endsWith(QStringLiteral("Address already in use)")))
        << answerer.texts()[0];
    EXPECT_FALSE(ui->check_box_dhcp_active->isChecked());
    EXPECT_FALSE(server_running());

    // Once the port is free again, the next check starts the server.
    ui->check_box_dhcp_active->setChecked(true);
    // A failed start must leave nothing behind that keeps the box or the port from being used
    // again.
    EXPECT_TRUE(server_running());
}

TEST_F(DhcpGroupTest, LeaseListShowsClientsAndNothingStaleAfterTheStop) {
    BoxAnswerer answerer;
    ui->line_edit_ip_address->setText(QStringLiteral("127.0.0.1"));
    ui->line_edit_subnet_mask->setText(QStringLiteral("255.0.0.0"));
    ui->plain_text_edit_dhcp_client_address->setPlainText(QStringLiteral("127.0.0.5\n127.0.0.6"));
    ui->check_box_dhcp_active->setChecked(true);
    ASSERT_TRUE(server_running());

    // The row shows whole seconds, so a lease made at 12:00:00.9 reads 12:00:00, earlier than the
    // moment it was asked for. One second of slack below absorbs that.
    const QTime before = QTime::currentTime().addSecs(-1);
    send_discover("AA:BB:CC:DD:EE:01", 1);
    ASSERT_TRUE(wait_until([&] { return lease_lines().value(0).startsWith("aa:bb:cc:dd:ee:01"); }));
    const QStringList lines = lease_lines();
    ASSERT_EQ(lines.size(), 2);
    // Fixes the lower-case MAC address, though the request was given in upper case, and the first
    // pool address; the group captures the time for the comparison below.
    static const QRegularExpression assigned(
        QStringLiteral("^aa:bb:cc:dd:ee:01 - 127\\.0\\.0\\.5 - (\\d\\d:\\d\\d:\\d\\d)$"));
    const auto match = assigned.match(lines[0]);
    ASSERT_TRUE(match.hasMatch()) << lines[0].toStdString();
    const QTime shown = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
    EXPECT_TRUE(shown >= before && shown <= QTime::currentTime().addSecs(1)) << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("n.A. - 127.0.0.6 - nicht zugewiesen"));

    // A client's request still in flight when the box is unchecked must not bring rows back.
    send_discover("AA:BB:CC:DD:EE:02", 2);
    // Comes straight after the second request with no wait between, so the request may still be on
    // its way or its list update already queued.
    ui->check_box_dhcp_active->setChecked(false);
    EXPECT_TRUE(lease_lines().isEmpty());
    // Keeps the event loop running for a while. An update queued by the old server would be
    // delivered in this time and bring a row back.
    QTest::qWait(400);
    EXPECT_TRUE(lease_lines().isEmpty());
    EXPECT_TRUE(answerer.texts().isEmpty());
}

// A real client's lease reads "vergeben", with the host name it sent and its time left.
TEST_F(DhcpGroupTest, LeaseListShowsARealClientAsBoundWithItsHostName) {
    BoxAnswerer answerer;
    ui->plain_text_edit_dhcp_client_address->setPlainText(QStringLiteral("192.168.0.1\n192.168.0.2"));
    ui->line_edit_dhcp_lease_time->setText(QStringLiteral("600"));
    click_check_box();
    ASSERT_TRUE(server_running());
    // A complete exchange by a real client, unlike the bare discover of the other tests, which
    // leaves an address merely offered.
    ASSERT_EQ(udhcpc_lease("$ip", 3, {"-x", "hostname:zll-plc"}), QStringLiteral("192.168.0.1"));
    // The item is fetched once and used throughout, so the test counts on updates changing this
    // row in place and not rebuilding the list.
    QListWidgetItem* item = ui->list_dhcp_leases->item(0);
    ASSERT_TRUE(wait_until([&] { return item->toolTip().startsWith(QStringLiteral("vergeben\n")); }))
        << item->toolTip();
    EXPECT_TRUE(item->toolTip().contains(QStringLiteral("\nHostname: zll-plc\n"))) << item->toolTip();
    // The lease lasts 600 seconds, shown as 10:00. The second alternative, 9:50 to 9:59, leaves
    // about ten seconds for the client and the display to catch up.
    EXPECT_TRUE(
        item->toolTip().contains(QRegularExpression(QStringLiteral("\nRestzeit: (10:00|9:5\\d) min$"))))
        << item->toolTip();
    EXPECT_EQ(ui->list_dhcp_leases->item(1)->toolTip(), QStringLiteral("frei"));
    // Two addresses are in the pool and one client is bound, so the summary counts 1 of 2.
    EXPECT_EQ(named_child<QLabel>(*window, "label_dhcp_lease_summary")->text(),
              QStringLiteral("1 von 2 vergeben"));
    EXPECT_TRUE(answerer.texts().isEmpty());
}

// The row menu's reservation reaches the window, which restarts the server with it; the client keeps
// its row. The row's ping answers in the status line.
TEST_F(DhcpGroupTest, RowMenuReservesTheAddressAndPingsTheDevice) {
    BoxAnswerer answerer;
    ui->line_edit_ip_address->setText(QStringLiteral("127.0.0.1"));
    ui->line_edit_subnet_mask->setText(QStringLiteral("255.0.0.0"));
    ui->plain_text_edit_dhcp_client_address->setPlainText(QStringLiteral("127.0.0.5\n127.0.0.6"));
    ui->line_edit_dhcp_lease_time->setText(QStringLiteral("600"));
    click_check_box();
    ASSERT_TRUE(server_running());
    // A discover alone makes the server offer an address without binding it, which is why the
    // row's tool tip is expected to say "angeboten" further down.
    send_discover("AA:BB:CC:DD:EE:01", 1);
    ASSERT_TRUE(wait_until([&] { return lease_lines().value(0).startsWith("aa:bb:cc:dd:ee:01"); }));
    // The starting point: whatever reservation the server has later came from the menu.
    ASSERT_TRUE(window->current_dhcp_server()->settings().reservations.empty());

    right_click_row(ui->list_dhcp_leases, 0);
    click_menu_action(shown_row_menu(*window), QStringLiteral("Adresse fest zuordnen"));
    ASSERT_TRUE(server_running());
    // The client sent no client identifier, so its reservation is kept by MAC address and the
    // identifier stays empty.
    const DhcpReservation expected{*MacAddress::parse("aa:bb:cc:dd:ee:01"), std::nullopt,
                                   *Ipv4Address::parse("127.0.0.5")};
    EXPECT_EQ(window->current_dhcp_server()->settings().reservations, std::vector<DhcpReservation>{expected});
    EXPECT_TRUE(ui->check_box_dhcp_active->isChecked());
    // The server was restarted with the reservation, yet the client's row must still be there, so
    // the lease has to be carried over to the new server.
    EXPECT_TRUE(lease_lines().value(0).startsWith("aa:bb:cc:dd:ee:01 - 127.0.0.5 - "))
        << lease_lines().join('|');
    EXPECT_TRUE(
        ui->list_dhcp_leases->item(0)->toolTip().startsWith(QStringLiteral("angeboten, reserviert\n")))
        << ui->list_dhcp_leases->item(0)->toolTip();

    // A reserved row has nothing more to reserve.
    right_click_row(ui->list_dhcp_leases, 0);
    // The menu is opened afresh, since its entries depend on the row's state, which the
    // reservation has changed.
    QMenu* menu = shown_row_menu(*window);
    ASSERT_NE(menu, nullptr);
    EXPECT_FALSE(menu_action(menu, QStringLiteral("Adresse fest zuordnen"))->isEnabled());
    if (QFileInfo::exists(QStringLiteral("/bin/ping"))) {
        auto* status = named_child<QLabel>(*window, "label_adapter_activity");
        click_menu_action(menu, QStringLiteral("Ping"));
        // The ping runs beside the event loop, so the status line is polled for up to four
        // seconds.
        EXPECT_TRUE(wait_until(
            [&] {
                return status->isVisible() &&
                       status->text().startsWith(QStringLiteral("Ping 127.0.0.5: Antwort nach "));
            },
            4000))
            << status->text();
    }
    EXPECT_TRUE(answerer.texts().isEmpty());
}

TEST_F(DhcpGroupTest, ClosingTheWindowStopsTheServer) {
    ui->check_box_dhcp_active->setChecked(true);
    ASSERT_TRUE(server_running());
    // Closing hides the window but does not destroy it, so window and ui may still be asked until
    // the reset below.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(server_running());
    EXPECT_TRUE(lease_lines().isEmpty());
    // Destroying the window waits for the serving thread; the port is free at once afterwards.
    window.reset();
    // Same address and port as the window's server. It can run only if the old serving thread is
    // gone and its socket closed when the reset returns.
    DhcpServer next("192.168.0.254", "255.255.255.0", 10, {"192.168.0.1"});
    EXPECT_TRUE(next.is_running());
}

// The stop on closing must cope with a null server and must not create one.
TEST_F(DhcpGroupTest, ClosingWithoutAServerTouchesNone) {
    window->close();
    EXPECT_EQ(window->current_dhcp_server(), nullptr);
    EXPECT_TRUE(lease_lines().isEmpty());
}

// dnsmasq serving a second segment: zhpw0 (10.77.0.254/24) here, zhpw1 (10.77.0.1, 02:77:00:00:00:01) in
// a namespace of its own. Gone with the object.
class SegmentWithDnsmasq {
public:
    // Builds the segment step by step and returns at the first failure, leaving ready false for
    // the test to check. The process id in the name keeps namespaces of simultaneous runs apart.
    SegmentWithDnsmasq()
        : name(QStringLiteral("zhpdm%1").arg(getpid())) {
        const QString program =
            QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {"/usr/sbin", "/sbin"});
        if (program.isEmpty())
            return;
        // Recorded at once, so that the destructor deletes the namespace even if a later step
        // fails.
        made = ip_command({"netns", "add", name});
        // The commands depend on their order: both ends of the pair are created here, then zhpw1
        // is moved, and from then on it can be reached only with "-n" and the namespace's name.
        // The chain stops at the first command that fails.
        if (!made ||
            !ip_command({"link", "add", "zhpw0", "type", "veth", "peer", "name", "zhpw1", "address",
                         "02:77:00:00:00:01"}) ||
            !ip_command({"link", "set", "zhpw1", "netns", name}) ||
            !ip_command({"addr", "add", "10.77.0.254/24", "dev", "zhpw0"}) ||
            !ip_command({"link", "set", "zhpw0", "up"}) ||
            !ip_command({"-n", name, "addr", "add", "10.77.0.1/24", "dev", "zhpw1"}) ||
            !ip_command({"-n", name, "link", "set", "zhpw1", "up"}))
            return;
        // Bounded: it ends by itself should the test never stop it.
        dnsmasq.start(QStringLiteral("ip"),
                      {"netns", "exec", name, "timeout", "60", program, "--keep-in-foreground",
                       "--conf-file=/dev/null", "--port=0", "--interface=zhpw1", "--bind-interfaces",
                       "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,2m",
                       "--dhcp-leasefile=" + QDir::current().absoluteFilePath("dnsmasq.leases"),
                       "--user=root", "--group=root", "--pid-file="});
        // dnsmasq ends quickly when it cannot use its interface or options, so still running after
        // one second counts as ready.
        ready = dnsmasq.waitForStarted() && !dnsmasq.waitForFinished(1000);
    }
    // The process is ended first, as it runs inside the namespace deleted last. This also cleans
    // up after a setup that stopped halfway.
    ~SegmentWithDnsmasq() {
        if (dnsmasq.state() != QProcess::NotRunning) {
            dnsmasq.terminate(); // timeout passes it on
            if (!dnsmasq.waitForFinished(3000)) {
                // Used when the polite request has brought no end within three seconds; the wait
                // after it keeps the QProcess from being destroyed while its program still runs.
                dnsmasq.kill();
                dnsmasq.waitForFinished();
            }
        }
        // Removing one end of a veth pair removes the other too. If the pair was never made, the
        // command fails and its result is ignored.
        ip_command({"link", "del", "zhpw0"});
        if (made)
            ip_command({"netns", "del", name});
    }
    bool ready = false;

private:
    QString name;
    bool made = false;
    QProcess dnsmasq;
};

// True when nothing in this namespace holds UDP port 67.
bool port_67_free() {
    // The trial socket asks for the wildcard address without address reuse, so it also collides
    // with a server bound to one single address. If the socket cannot be created or the bind is
    // not permitted, the answer is false as well.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(67);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    ::close(fd);
    // The trial socket is already closed here, so asking does not itself keep a server from
    // binding.
    return bound;
}

TEST_F(DhcpGroupTest, AnotherServerOnTheCableIsNamedAndNothingBindsUntilYes) {
    SegmentWithDnsmasq segment;
    ASSERT_TRUE(segment.ready) << "dnsmasq in a namespace of its own";
    // Puts the real search on the cable behind the window's question; the last part of the test
    // swaps in one that fails.
    window->set_other_server_question(
        [](const std::string& interface_address) { return find_other_dhcp_server(interface_address); });
    ui->line_edit_ip_address->setText(QStringLiteral("10.77.0.254"));
    ui->line_edit_subnet_mask->setText(QStringLiteral("255.255.255.0"));
    ui->plain_text_edit_dhcp_client_address->setPlainText(QStringLiteral("10.77.0.10"));

    // What the user sees when the question opens, and the answer given.
    struct Seen {
        QString text;
        // The port and default button flags begin with the values that would fail the test, as
        // does the server flag, so only what was really observed can make it pass.
        bool default_no = false;
        bool port_free = false;
        bool server = true;
    };
    std::vector<Seen> seen;
    // The timer's function reads this by reference, so the loop below can change the answer
    // between its two rounds.
    QMessageBox::StandardButton reply = QMessageBox::No;
    // The question is a modal box with an event loop of its own, which still delivers timers. That
    // is how the test can look at the open box and answer it.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Everything is noted before the click, because the state while the question is open is
        // what counts: the port must still be free and no server created.
        seen.push_back({box->text(), box->defaultButton() == box->button(QMessageBox::No), port_67_free(),
                        window->current_dhcp_server() != nullptr});
        box->button(reply)->click();
    });
    answerer.start(5);

    const QString question = QStringLiteral(
        "Im Netz antwortet bereits der DHCP-Server 10.77.0.1 (02:77:00:00:00:01). Trotzdem starten?");
    auto* box = ui->check_box_dhcp_active;
    auto* activity = window->findChild<QLabel*>(QStringLiteral("label_dhcp_server_activity"));
    ASSERT_NE(activity, nullptr);
    // "No" has to come first: it leaves the box unticked and nothing running, so the second click
    // is a start again. After "Yes" the server runs and the same click would stop it.
    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::No ? "Nein" : "Ja");
        seen.clear();
        reply = answer;
        // Returns while the search is still going on, so the checks up to the wait see the window
        // in its listening state.
        click_check_box();
        // Listening: the box is greyed, the window says why, and nothing binds.
        EXPECT_TRUE(window->asking_for_other_server());
        EXPECT_FALSE(box->isEnabled());
        EXPECT_TRUE(activity->isVisible());
        EXPECT_TRUE(port_67_free());
        ASSERT_TRUE(wait_until([&] { return !seen.empty(); }, 8000))
            << "no question within the listening time";
        ASSERT_EQ(seen.size(), 1u);
        // The text names the address and the hardware address of zhpw1, so the answer came from
        // the dnsmasq of this test.
        EXPECT_EQ(seen[0].text, question);
        EXPECT_TRUE(seen[0].default_no);
        EXPECT_TRUE(seen[0].port_free) << "bound while the question was open";
        EXPECT_FALSE(seen[0].server);
        EXPECT_TRUE(box->isEnabled());
        EXPECT_FALSE(activity->isVisible());
        if (answer == QMessageBox::No) {
            EXPECT_FALSE(box->isChecked());
            EXPECT_FALSE(window->current_dhcp_server());
            EXPECT_TRUE(port_67_free());
        }
    }
    // After "Ja" the server runs.
    EXPECT_TRUE(box->isChecked());
    ASSERT_TRUE(server_running());
    // Shows that port_67_free() really notices this server, which gives weight to the earlier
    // checks that found the port free.
    EXPECT_FALSE(port_67_free());
    click_check_box();
    EXPECT_FALSE(server_running());

    // Where the cable cannot be asked (Windows, an error), the server starts unasked.
    window->set_other_server_question([](const std::string&) -> std::optional<OtherDhcpServer> {
        // Stands for a system that cannot search. The exception must be taken as "nothing found
        // out" and not keep the server from starting.
        throw std::system_error(ENOTSUP, std::system_category(), "not supported");
    });
    seen.clear();
    click_check_box();
    // The failed search is reported back through the event loop, so the server need not be running
    // when the click returns.
    EXPECT_TRUE(wait_until([&] { return server_running(); }));
    EXPECT_TRUE(seen.empty());
}

} // namespace
} // namespace zandrel::test
