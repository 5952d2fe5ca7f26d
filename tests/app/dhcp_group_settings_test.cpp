// The DHCP server group's optional answer fields (gateway, DNS servers), its remembered settings and
// its reservations, driven through the widgets with real servers. The test process runs in a network
// namespace of its own (window_test_main.cpp): "lo" and a veth pair whose end zandrel0 holds
// 192.168.0.254/24.

#include "app/dhcp_group_memory.h"
#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "tests/app/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace zandrel::test {
namespace {

// The bare name is used as it stands, so the tests read and write the remembered settings in the
// process's current directory, which is also what QDir() lists.
const QString MEMORY_FILE = QString::fromLatin1(DHCP_GROUP_MEMORY_FILE);
// The pool a window shows when it has no usable remembered settings. The newlines match what
// toPlainText() returns, so the string can be compared with the field and, as std::string, with
// the stored pool.
const QString DEFAULT_POOL = QStringLiteral("192.168.0.1\n192.168.0.2\n192.168.0.3");

// Adds to the window fixture what these tests need: entering text through key events, so that the
// widgets see the same input as from a user, and reading the four remembered fields back as one
// list.
class DhcpGroupSettingsTest : public DhcpWindowTest {
protected:
    // Replaces a field's text as a user does: click into it, select all, type; lines end with Return.
    static void type_into(QWidget* field, const QString& text) {
        // The click gives the field the focus.
        QTest::mouseClick(field, Qt::LeftButton);
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        // Deleting is a step of its own because the new text may be empty: the split below then
        // yields one empty line, no key is typed, and this key press alone has emptied the field.
        QTest::keyClick(field, Qt::Key_Delete);
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // Return goes between lines, not after the last one: "a\nb" becomes a, Return, b. Text
            // without a newline sends no Return, so a line edit gets none.
            if (i > 0)
                QTest::keyClick(field, Qt::Key_Return);
            QTest::keyClicks(field, lines[i]);
        }
    }

    // The order is pool, lease time, gateway, DNS servers. Lists compared with this one must keep
    // it, as the typed and default lists below do.
    QStringList group_texts() const {
        return {ui->plain_text_edit_dhcp_client_address->toPlainText(), ui->line_edit_dhcp_lease_time->text(),
                ui->line_edit_dhcp_router->text(), ui->line_edit_dhcp_dns_servers->text()};
    }
};

// For literals known to be valid: the parse result is dereferenced without a check, so a text that
// does not parse must not be passed in.
std::vector<Ipv4Address> addresses(std::initializer_list<const char*> texts) {
    std::vector<Ipv4Address> list;
    for (const char* text : texts)
        list.push_back(*Ipv4Address::parse(text));
    return list;
}

// Each case types both fields, starts a server, looks at the settings it was given and stops it
// again. What the user typed is compared as parsed addresses, so blanks and separators must be
// gone and the order of the DNS servers kept.
TEST_F(DhcpGroupSettingsTest, TypedGatewayAndDnsReachTheServerAndItsClients) {
    struct Case {
        const char* name;
        QString router, dns;
        // Empty means that the gateway is left out, which is different from sending some zero
        // address; an empty DNS list says the same for the servers.
        std::optional<Ipv4Address> sent_router;
        std::vector<Ipv4Address> sent_dns;
    };
    const Case cases[] = {
        {"both empty: nothing sent", "", "", std::nullopt, {}},
        {"the server itself for both", "192.168.0.254", "192.168.0.254", *Ipv4Address::parse("192.168.0.254"),
         addresses({"192.168.0.254"})},
        {"blanks around, comma between", " 192.168.0.10 ", "192.168.0.10,192.168.0.11",
         *Ipv4Address::parse("192.168.0.10"), addresses({"192.168.0.10", "192.168.0.11"})},
        {"semicolon and blank", "", "192.168.0.11; 192.168.0.10", std::nullopt,
         addresses({"192.168.0.11", "192.168.0.10"})},
        {"blank only", "", "192.168.0.10 192.168.0.11", std::nullopt,
         addresses({"192.168.0.10", "192.168.0.11"})},
    };
    // One answerer spans all cases, so the check after the loop covers every start and stop in it:
    // none may have opened a box.
    BoxAnswerer answerer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type_into(ui->line_edit_dhcp_router, c.router);
        type_into(ui->line_edit_dhcp_dns_servers, c.dns);
        // The click toggles the box. Every case therefore has to end with the second click, or the
        // next case would stop a server where it means to start one.
        click_check_box();
        ASSERT_TRUE(server_running()) << answerer.texts().join('|');
        EXPECT_EQ(window->current_dhcp_server()->settings().router, c.sent_router);
        EXPECT_EQ(window->current_dhcp_server()->settings().dns_servers, c.sent_dns);
        click_check_box();
        EXPECT_FALSE(server_running());
    }
    EXPECT_TRUE(answerer.texts().isEmpty()) << answerer.texts().join('|');

    // A real client is told both.
    type_into(ui->line_edit_dhcp_router, "192.168.0.254");
    type_into(ui->line_edit_dhcp_dns_servers, "192.168.0.254, 192.168.0.10");
    click_check_box();
    ASSERT_TRUE(server_running());
    EXPECT_EQ(udhcpc_lease("$ip|$router|$dns"),
              QStringLiteral("192.168.0.1|192.168.0.254|192.168.0.254 192.168.0.10"));
}

// A refused start leaves the box unticked, so the next case's click is again an attempt to start.
// Both fields are retyped each time, which clears the previous case's bad entry.
TEST_F(DhcpGroupSettingsTest, GatewayOrDnsThatCannotWorkIsRefusedBeforeAnyServerBinds) {
    enum class Focus { router, dns };
    struct Case {
        const char* name;
        QString router, dns;
        QString warning;
        Focus focus;
    };
    // The server's own address and mask as the fields hold them; the warnings about an address
    // outside the subnet quote both.
    const QString subnet[] = {"192.168.0.254", "255.255.255.0"};
    const Case cases[] = {
        {"gateway no address", "192.168.0.x", "", TEXT_DHCP_ROUTER_NOT_ADDRESS.arg("192.168.0.x"),
         Focus::router},
        {"gateway outside the subnet", "10.0.0.1", "",
         TEXT_DHCP_OPTION_OUTSIDE_SUBNET.arg(TEXT_DHCP_ROUTER.arg("10.0.0.1"), subnet[0], subnet[1]),
         Focus::router},
        {"gateway the network address", "192.168.0.0", "",
         TEXT_DHCP_OPTION_IS_NETWORK.arg(TEXT_DHCP_ROUTER.arg("192.168.0.0")), Focus::router},
        {"DNS no address", "", "192.168.0.10, 1.2.3", TEXT_DHCP_DNS_NOT_ADDRESS.arg("1.2.3"), Focus::dns},
        {"three DNS servers", "", "192.168.0.10 192.168.0.11 192.168.0.12", TEXT_DHCP_TOO_MANY_DNS.arg(2),
         Focus::dns},
        {"DNS the broadcast address", "", "192.168.0.10;192.168.0.255",
         TEXT_DHCP_OPTION_IS_BROADCAST.arg(TEXT_DHCP_DNS.arg("192.168.0.255")), Focus::dns},
        {"DNS outside the subnet", "", "8.8.8.8",
         TEXT_DHCP_OPTION_OUTSIDE_SUBNET.arg(TEXT_DHCP_DNS.arg("8.8.8.8"), subnet[0], subnet[1]), Focus::dns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswerer answerer;
        type_into(ui->line_edit_dhcp_router, c.router);
        type_into(ui->line_edit_dhcp_dns_servers, c.dns);
        click_check_box();
        EXPECT_EQ(answerer.texts(), QStringList{c.warning});
        EXPECT_FALSE(ui->check_box_dhcp_active->isChecked());
        // Null says more than "not running": a server that was stopped stays reachable through
        // this pointer, so null shows that the refusal came before one was made.
        EXPECT_EQ(window->current_dhcp_server(), nullptr) << "no server was created";
        EXPECT_EQ(window->focusWidget(),
                  c.focus == Focus::router ? ui->line_edit_dhcp_router : ui->line_edit_dhcp_dns_servers);
    }
    EXPECT_FALSE(QFileInfo::exists(MEMORY_FILE)) << "refused settings are not remembered";
}

// A range "A-B" is one typed line: a problem after it, or inside it, names the line the user typed.
TEST_F(DhcpGroupSettingsTest, PoolProblemsNameTheTypedLineAlsoAfterARange) {
    struct Case {
        const char* name;
        QString pool;
        QString warning;
    };
    const Case cases[] = {
        {"network address after a range", "192.168.0.1-192.168.0.10\n192.168.0.0",
         TEXT_POOL_LINE_IS_NETWORK.arg(TEXT_POOL_LINE.arg(2), "192.168.0.0")},
        {"address of the range repeated", "192.168.0.1-192.168.0.10\n192.168.0.20\n192.168.0.5",
         TEXT_POOL_LINE_REPEATED.arg(TEXT_POOL_LINE.arg(3), "192.168.0.5").arg(1)},
        {"range that repeats an earlier line", "192.168.0.5\n192.168.0.1-192.168.0.10",
         TEXT_POOL_LINE_REPEATED.arg(TEXT_POOL_LINE.arg(2), "192.168.0.5").arg(1)},
        {"range starting at the network address", "192.168.0.20\n192.168.0.0-192.168.0.3",
         TEXT_POOL_LINE_IS_NETWORK.arg(TEXT_POOL_LINE.arg(2), "192.168.0.0")},
        {"line outside after two ranges", "192.168.0.1-192.168.0.3\n192.168.0.7-192.168.0.9\n10.0.0.1",
         TEXT_POOL_LINE_OUTSIDE_SUBNET.arg(TEXT_POOL_LINE.arg(3), "192.168.0.254", "255.255.255.0",
                                           "10.0.0.1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswerer answerer;
        // Only the pool is changed; the other fields keep values a server can start with, so the
        // one warning expected below can come from the pool alone.
        type_into(ui->plain_text_edit_dhcp_client_address, c.pool);
        click_check_box();
        EXPECT_EQ(answerer.texts(), QStringList{c.warning});
        EXPECT_FALSE(server_running());
        EXPECT_EQ(window->focusWidget(), ui->plain_text_edit_dhcp_client_address);
    }
}

// What a server started with comes back in the next window; what was refused does not replace it.
TEST_F(DhcpGroupSettingsTest, GroupComesBackInTheNextWindow) {
    BoxAnswerer answerer;
    // Same order as group_texts(), so that the list can be compared with the next window's fields
    // as a whole. The texts must come back as typed, with the range unexpanded and the semicolon
    // kept.
    const QStringList typed = {"192.168.0.20-192.168.0.29\n192.168.0.40", "3600", "192.168.0.254",
                               "192.168.0.254; 192.168.0.10"};
    type_into(ui->plain_text_edit_dhcp_client_address, typed[0]);
    type_into(ui->line_edit_dhcp_lease_time, typed[1]);
    type_into(ui->line_edit_dhcp_router, typed[2]);
    type_into(ui->line_edit_dhcp_dns_servers, typed[3]);
    click_check_box();
    ASSERT_TRUE(server_running());
    // Stops the server. Without this the click after the bad gateway would be the stop, and
    // nothing would be refused.
    click_check_box();
    // Typed afterwards and refused: the remembered settings stay those of the server that ran.
    type_into(ui->line_edit_dhcp_router, "10.0.0.1");
    click_check_box();
    EXPECT_EQ(answerer.texts().size(), 1);

    // From here on, window and ui stand for the new window, whose fields can have their texts only
    // from the stored file.
    open_window();
    EXPECT_EQ(group_texts(), typed);
    EXPECT_FALSE(ui->check_box_dhcp_active->isChecked()) << "the server is not started by itself";
    click_check_box();
    ASSERT_TRUE(server_running());
    const DhcpServerSettings& settings = window->current_dhcp_server()->settings();
    EXPECT_EQ(settings.address_pool.size(), 11u);
    EXPECT_EQ(settings.lease_time, 3600u);
    EXPECT_EQ(settings.router, Ipv4Address::parse("192.168.0.254"));
    EXPECT_EQ(settings.dns_servers, addresses({"192.168.0.254", "192.168.0.10"}));
    // Still the one warning from the bad gateway: neither loading the settings nor the second
    // start opened another box.
    EXPECT_EQ(answerer.texts().size(), 1) << answerer.texts().join('|');
}

TEST_F(DhcpGroupSettingsTest, UnreadableFileWarnsKeepsTheDefaultsAndIsKeptAside) {
    struct Case {
        const char* name;
        QByteArray content;
        QString problem;
    };
    const QByteArray header = "zandrel-dhcp-server 1\n";
    const Case cases[] = {
        {"another program's file", "hello\n", TEXT_DHCP_MEMORY_DAMAGED.arg(1).arg(MEMORY_FILE)},
        {"lease time not a number", header + "pool=192.168.0.9\nlease_time=ten\n",
         TEXT_DHCP_MEMORY_DAMAGED.arg(3).arg(MEMORY_FILE)},
        {"reservation that does not parse",
         header + "pool=192.168.0.9\nlease_time=10\nreserve=zz=192.168.0.9\n",
         TEXT_DHCP_MEMORY_DAMAGED.arg(4).arg(MEMORY_FILE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file the previous case's server start wrote, and the copy kept aside, whose
        // name begins with the same text. Otherwise a leftover copy could be taken for this case's
        // own.
        for (const QString& name : QDir().entryList({MEMORY_FILE + "*"}))
            QFile::remove(name);
        write_file(MEMORY_FILE, c.content);
        // The answerer has to exist before the window opens, because the warning comes from
        // loading the file and must be answered without a user.
        BoxAnswerer answerer;
        open_window(true);
        ASSERT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }));
        ASSERT_EQ(answerer.texts().size(), 1);
        // The German description of the damage, then the reader's own English words in parentheses.
        EXPECT_TRUE(answerer.texts()[0].startsWith(TEXT_DHCP_MEMORY_UNREADABLE.arg(c.problem, MEMORY_FILE) +
                                                   " (line "))
            << answerer.texts()[0];
        // The message box had taken the activation; the window needs it back before clicks and
        // focus work as they do for a user.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // Two of the damaged files hold a readable pool line with 192.168.0.9. The default pool is
        // expected all the same: one bad line discards the whole file.
        EXPECT_EQ(group_texts(), (QStringList{DEFAULT_POOL, "10", "", ""}));
        EXPECT_EQ(read_file(MEMORY_FILE), c.content) << "untouched until a server starts";

        // The first start replaces the file; the damaged bytes are kept beside it.
        click_check_box();
        ASSERT_TRUE(server_running());
        EXPECT_EQ(read_file(MEMORY_FILE + ".unlesbar"), c.content);
        // Reading the file back shows that the new one is well formed and holds the settings of
        // the server just started.
        EXPECT_EQ(load_dhcp_group_memory()->address_pool, DEFAULT_POOL.toStdString());
        EXPECT_EQ(answerer.texts().size(), 1);
    }
}

// A link at the file's name is not followed: the window warns, and nothing the link points to is
// read, copied or replaced.
TEST_F(DhcpGroupSettingsTest, LinkAtTheFileNameIsNeitherFollowedNorReplaced) {
    const QByteArray elsewhere = "zandrel-dhcp-server 1\npool=192.168.0.9\nlease_time=99\n";
    write_file("elsewhere.txt", elsewhere);
    ASSERT_TRUE(QFile::link("elsewhere.txt", MEMORY_FILE));
    BoxAnswerer answerer;
    open_window(true);
    ASSERT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The warning is cut before its first placeholder, because the reason filled in there is not
    // fixed by this test.
    const QString start = TEXT_DHCP_MEMORY_UNREADABLE.left(TEXT_DHCP_MEMORY_UNREADABLE.indexOf("%1"));
    ASSERT_EQ(answerer.texts().size(), 1);
    EXPECT_TRUE(answerer.texts()[0].startsWith(start)) << answerer.texts()[0];
    EXPECT_EQ(group_texts(), (QStringList{DEFAULT_POOL, "10", "", ""}));

    click_check_box();
    EXPECT_TRUE(server_running()) << "the server runs though its settings cannot be kept";
    // The second box reports that the settings could not be stored. It is waited for, as it need
    // not be open when the click returns.
    ASSERT_TRUE(wait_until([&] { return answerer.texts().size() == 2; }));
    EXPECT_TRUE(answerer.texts()[1].startsWith(TEXT_DHCP_MEMORY_NOT_STORED.arg(""))) << answerer.texts()[1];
    // Both ways of going wrong are covered: replacing the link with a plain file, and writing
    // through it into the file it points to.
    EXPECT_TRUE(QFileInfo(MEMORY_FILE).isSymLink());
    EXPECT_EQ(read_file("elsewhere.txt"), elsewhere);
}

TEST_F(DhcpGroupSettingsTest, ReservationReachesTheRunningServerAndOutlivesTheWindow) {
    BoxAnswerer answerer;
    click_check_box();
    ASSERT_TRUE(server_running());
    const auto now = std::chrono::system_clock::now();
    const MacAddress mac_a = *MacAddress::parse("aa:bb:cc:dd:ee:01");
    const MacAddress mac_b = *MacAddress::parse("aa:bb:cc:dd:ee:02");
    const Ipv4Address one = *Ipv4Address::parse("192.168.0.1"), two = *Ipv4Address::parse("192.168.0.2"),
                      three = *Ipv4Address::parse("192.168.0.3");

    // By MAC; the running server is restarted with it and the box stays ticked.
    EXPECT_TRUE(window->reserve_lease(Lease{"aa:bb:cc:dd:ee:01", "192.168.0.2", now}));
    ASSERT_TRUE(server_running());
    EXPECT_TRUE(ui->check_box_dhcp_active->isChecked());
    EXPECT_EQ(window->current_dhcp_server()->settings().reservations,
              (std::vector<DhcpReservation>{{mac_a, std::nullopt, two}}));
    EXPECT_TRUE(window->current_dhcp_server()->lease_table_copy()[1].reserved);

    // By client identifier when the row has one; the same client again replaces its reservation.
    Lease with_id{"aa:bb:cc:dd:ee:02", "192.168.0.3", now};
    // With an identifier present the reservation is keyed by it, and the row's MAC address is not
    // stored: the expected entry below holds an empty MacAddress.
    with_id.client_identifier = "01:aa:bb:cc:dd:ee:02";
    EXPECT_TRUE(window->reserve_lease(with_id));
    EXPECT_TRUE(window->reserve_lease(Lease{"aa:bb:cc:dd:ee:01", "192.168.0.1", now}));
    const std::vector<DhcpReservation> kept = {{MacAddress{}, std::string("01:aa:bb:cc:dd:ee:02"), three},
                                               {mac_a, std::nullopt, one}};
    ASSERT_TRUE(server_running());
    EXPECT_EQ(window->current_dhcp_server()->settings().reservations, kept);
    // A row nobody holds names no client.
    EXPECT_FALSE(window->reserve_lease(Lease{std::nullopt, "192.168.0.2", std::nullopt}));
    // The refused row must also leave the running server's list as it was.
    EXPECT_EQ(window->current_dhcp_server()->settings().reservations, kept);

    open_window();
    EXPECT_EQ(window->current_dhcp_server(), nullptr);
    // Without a running server the reservation is kept and no server is started for it; B's address
    // takes over the address reserved for the client identifier.
    EXPECT_TRUE(window->reserve_lease(Lease{"aa:bb:cc:dd:ee:02", "192.168.0.3", now}));
    EXPECT_EQ(window->current_dhcp_server(), nullptr);
    // Another new window, so the reservation can have come only from the file, written although no
    // server was running.
    open_window();
    click_check_box();
    ASSERT_TRUE(server_running());
    EXPECT_EQ(window->current_dhcp_server()->settings().reservations,
              (std::vector<DhcpReservation>{{mac_a, std::nullopt, one}, {mac_b, std::nullopt, three}}));
    EXPECT_TRUE(answerer.texts().isEmpty()) << answerer.texts().join('|');
}

// The file's own format, without a window.
TEST(DhcpGroupMemoryFile, RoundTripsAndRefusesDamageWhole) {
    // The fields are kept as texts, not as values: the leading zero, the leading blank and even
    // DNS text that is no address must survive unchanged. The pool's own newline must come back
    // too, though the file is made of lines.
    DhcpGroupMemory memory{"192.168.0.1-192.168.0.9\n192.168.0.20", "010", " 192.168.0.254", "a; b", {}};
    memory.reservations.push_back(*parse_reservation("02:00:00:00:00:0a=192.168.0.5"));
    memory.reservations.push_back(*parse_reservation("id:01:AA:bb=192.168.0.6"));
    EXPECT_EQ(decode_dhcp_group_memory(encode_dhcp_group_memory(memory)), memory);
    // An empty pool is a value and round-trips, whereas a file without any pool line is refused
    // below.
    DhcpGroupMemory empty_pool{"", "10", "", "", {}};
    EXPECT_EQ(decode_dhcp_group_memory(encode_dhcp_group_memory(empty_pool)), empty_pool);
    // Written on Windows: the line ends change nothing.
    EXPECT_EQ(
        decode_dhcp_group_memory("zandrel-dhcp-server 1\r\npool=192.168.0.9\r\nlease_time=5\r\n").lease_time,
        "5");

    struct Case {
        const char* name;
        std::string text;
        // Counted from 1, with the header as the first line.
        std::size_t line;
    };
    const std::string header = "zandrel-dhcp-server 1\n";
    const Case cases[] = {
        {"empty", "", 1},
        {"no header", "pool=192.168.0.9\nlease_time=5\n", 1},
        {"line without a key", header + "pool=192.168.0.9\nlease_time=5\njunk\n", 4},
        {"unknown key", header + "pool=192.168.0.9\nlease=5\n", 3},
        {"lease time twice", header + "pool=192.168.0.9\nlease_time=5\nlease_time=6\n", 4},
        {"lease time with a sign", header + "pool=192.168.0.9\nlease_time=-5\n", 3},
        {"no pool", header + "lease_time=5\n", 2},
        {"no lease time", header + "pool=192.168.0.9\n", 2},
        {"reservation without an address",
         header + "pool=192.168.0.9\nlease_time=5\nreserve=02:00:00:00:00:0a\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The result is dropped because the call must throw. Returning normally leads to the
            // recorded failure on the next line.
            decode_dhcp_group_memory(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const DhcpGroupMemoryError& error) {
            EXPECT_EQ(error.line, c.line) << error.what();
        }
    }
    // A newline in a one-line field would start a new line in the file and could not be read back
    // as the same value, so encoding refuses it. Only the pool may contain one.
    EXPECT_THROW(encode_dhcp_group_memory(DhcpGroupMemory{"192.168.0.1", "10", "a\nb", "", {}}),
                 std::invalid_argument);
}

} // namespace
} // namespace zandrel::test
