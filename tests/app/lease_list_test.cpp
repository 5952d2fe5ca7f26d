// The lease list as a technician reads it: each row's state by its look and tooltip, by the clock,
// the makers from a small registry file, the line under the list, and the context menu, driven by
// right clicks and the Menu key on real rows.

#include "app/lease_feed.h"
#include "app/lease_list.h"
#include "app/theme.h"
#include "tests/app/test_support.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolTip>
#include <cmath>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// The fixed instant that the rows' times are written against and at which the list's clock starts,
// so a time left is an exact number that does not depend on how fast the test runs.
const LeaseClock::time_point T0 = LeaseClock::from_time_t(1'800'000'000);
// In seconds. A row handed out at T0 - 5s has 55 s left at T0, and one from T0 - 61s has run out
// by a single second.
constexpr std::int64_t LEASE_TIME = 60;

// Two makers in the registry's own layout, with its header and address lines around them.
const char FIXTURE_OUI[] = "OUI/MA-L                                                    Organization\n"
                           "company_id                                                  Organization\n"
                           "\n"
                           "00-1D-9C   (hex)\t\tRockwell Automation\n"
                           "001D9C     (base 16)\t\tRockwell Automation\n"
                           "\t\t\t\t1 Allen-Bradley Dr.\n"
                           "\n"
                           "08-00-06   (hex)\t\tSiemens AG\n"
                           "080006     (base 16)\t\tSiemens AG\n";

// The state is set apart from the start time, so a row can still say bound although its time is up
// by the clock. Tests add the hold time, host name, reservation or answering device to the
// returned lease themselves.
Lease row(std::optional<std::string> mac, std::string address, LeaseState state,
          std::optional<LeaseClock::time_point> since = std::nullopt) {
    Lease lease(std::move(mac), std::move(address), since);
    lease.state = state;
    return lease;
}

// Shows a real list on screen with a clock the test sets by hand and a registry file of its own.
// Tests hand tables to the list, move the time by assigning to now, and read the result from the
// items, the tooltip, the summary or the menu.
class LeaseListTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends the set-up, and GoogleTest then skips the test body, so no test
    // runs on a half-prepared list.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QFile oui(dir.filePath(QStringLiteral("oui.txt")));
        ASSERT_TRUE(oui.open(QIODevice::WriteOnly));
        oui.write(FIXTURE_OUI);
        // Closing flushes the buffered text to disk before the list is given the path and may
        // start reading.
        oui.close();
        list.set_oui_file(oui.fileName());
        // The clock reads the member at each call, so assigning to now is enough to move the
        // list's time; nothing has to be set again.
        list.set_clock([this] { return now; });
        list.set_lease_time(LEASE_TIME);
        list.resize(500, 300);
        list.show();
        // Hovering and clicking aim at the positions of real rows, so the window must be on screen
        // before a test begins.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    }

    QListWidget* view() const { return list.list(); }

    // The tooltip as hovering shows it.
    QString hovered_tooltip(int index) {
        // The help event needs the same point twice: relative to the viewport, to find the row,
        // and in screen coordinates, to place the tooltip.
        const QPoint at = view()->visualItemRect(view()->item(index)).center();
        QHelpEvent help(QEvent::ToolTip, at, view()->viewport()->mapToGlobal(at));
        // sendEvent returns after the event has been handled, so the tooltip can be read in the
        // next line without waiting.
        QApplication::sendEvent(view()->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    QMenu* open_menu_by_right_click(int index) {
        right_click_row(view(), index);
        return shown_row_menu(list);
    }

    QMenu* open_menu_by_menu_key(int index) {
        // A key carries no position. Focus and the current row have to be set first, as they are
        // what ties the key press to the wanted row.
        view()->setFocus();
        view()->setCurrentRow(index);
        QTest::keyClick(view(), Qt::Key_Menu);
        return shown_row_menu(list);
    }

    static QAction* action(QMenu* menu, const QString& text) { return menu_action(menu, text); }
    static void click(QMenu* menu, const QString& text) { click_menu_action(menu, text); }

    // Members are destroyed in reverse order, so the list goes first, while the clock value it
    // reads and the folder with its registry file still exist.
    QTemporaryDir dir;
    LeaseClock::time_point now = T0;
    LeaseList list;
};

TEST_F(LeaseListTest, EachStateShowsByTooltipAndLookAndKeepsTheThreeTexts) {
    Lease declined = row(std::nullopt, "192.168.0.4", LeaseState::declined);
    // A row without a start time counts down to its hold time instead: 600 s after T0 reads as
    // 10:00 min.
    declined.hold_until = T0 + 600s;
    Lease in_use = row(std::nullopt, "192.168.0.5", LeaseState::in_use);
    // The row has no MAC of its own; the maker in its tooltip comes from the device that answered
    // for the address.
    in_use.in_use_by = "00:1d:9c:00:00:05";
    in_use.hold_until = T0 + 125s;
    Lease reserved_free = row(std::nullopt, "192.168.0.6", LeaseState::free);
    reserved_free.reserved = true;
    // 20 of the 60 seconds are used up, which leaves the 40 s in the expected tooltip.
    Lease reserved_bound = row("08:00:06:00:00:07", "192.168.0.7", LeaseState::bound, T0 - 20s);
    reserved_bound.reserved = true;

    // The three foregrounds told apart below: none set on the item, the palette's text colour made
    // translucent, and an opaque reddish one.
    enum class Tone { text, dimmed, alert };
    struct Case {
        Lease lease;
        QString tooltip;
        bool italic;
        bool bold;
        Tone tone;
    };
    // The order matters: the position in this array is also the row's index in the list. The
    // offered row expects no maker line, since its prefix is not in the registry file.
    const Case cases[] = {
        {row("aa:00:00:00:00:01", "192.168.0.1", LeaseState::offered, T0 - 5s), "angeboten\nRestzeit: 55 s",
         true, false, Tone::text},
        {row("08:00:06:00:00:02", "192.168.0.2", LeaseState::bound, T0),
         "vergeben\nHersteller: Siemens AG\nRestzeit: 1:00 min", false, false, Tone::text},
        // Bound in the table, run out by the clock.
        {row("00:1d:9c:00:00:03", "192.168.0.3", LeaseState::bound, T0 - 61s),
         "abgelaufen\nHersteller: Rockwell Automation", true, false, Tone::dimmed},
        {declined, "abgelehnt\nRestzeit: 10:00 min", false, false, Tone::alert},
        {in_use, "belegt von 00:1d:9c:00:00:05\nHersteller: Rockwell Automation\nRestzeit: 2:05 min", false,
         false, Tone::alert},
        {reserved_free, "reserviert", false, true, Tone::dimmed},
        {reserved_bound, "vergeben, reserviert\nHersteller: Siemens AG\nRestzeit: 40 s", false, true,
         Tone::text},
        {row(std::nullopt, "192.168.0.8", LeaseState::free), "frei", false, false, Tone::dimmed},
    };
    std::vector<Lease> rows;
    for (const Case& c : cases)
        rows.push_back(c.lease);
    list.show_rows(rows);
    // The makers arrive once the registry file has been read in the background.
    ASSERT_TRUE(wait_until([&] { return view()->item(1)->toolTip().contains(QStringLiteral("Siemens")); }));

    const QColor text = view()->palette().color(QPalette::Text);
    // Must stop the test on a mismatch, because the loop runs to the view's count and uses the
    // same index on the cases array.
    ASSERT_EQ(view()->count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < view()->count(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.tooltip.toStdString());
        QListWidgetItem* item = view()->item(i);
        EXPECT_EQ(item->text(), lease_line(c.lease));
        EXPECT_EQ(hovered_tooltip(i), c.tooltip);
        EXPECT_EQ(item->font().italic(), c.italic);
        EXPECT_EQ(item->font().bold(), c.bold);
        // An item without a brush of its own returns an invalid variant here and is drawn in the
        // palette's text colour.
        const QVariant foreground = item->data(Qt::ForegroundRole);
        switch (c.tone) {
        case Tone::text:
            EXPECT_FALSE(foreground.isValid());
            break;
        case Tone::dimmed: {
            const QColor colour = foreground.value<QBrush>().color();
            // rgb() leaves the alpha out, so this compares the base colour alone; the translucency
            // is checked separately by the next expectation.
            EXPECT_EQ(colour.rgb(), text.rgb());
            EXPECT_LT(colour.alphaF(), 0.8);
            break;
        }
        case Tone::alert: {
            const QColor colour = foreground.value<QBrush>().color();
            EXPECT_GT(colour.red(), colour.green() + 60);
            EXPECT_EQ(colour.alphaF(), 1.0);
            break;
        }
        }
    }
    EXPECT_EQ(list.summary()->text(), QStringLiteral("2 von 8 vergeben"));
}

// The WCAG contrast ratio of a text colour, blended onto the surface by its alpha, to the surface.
double contrast_ratio(const QColor& text, const QColor& surface) {
    const auto luminance = [](double r, double g, double b) {
        // Undoes the sRGB curve, since the weights for red, green and blue apply to linear light
        // and not to the stored channel values.
        const auto linear = [](double c) {
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    // The blend is done on the stored channel values, before the curve is undone: white text at
    // alpha 0.5 on black becomes 0.5 in each channel.
    const double a = text.alphaF();
    const double l_text =
        luminance(a * text.redF() + (1 - a) * surface.redF(), a * text.greenF() + (1 - a) * surface.greenF(),
                  a * text.blueF() + (1 - a) * surface.blueF());
    const double l_surface = luminance(surface.redF(), surface.greenF(), surface.blueF());
    // Taking the larger value on top makes the result the same for light on dark and dark on
    // light. Black on white gives 1.05 / 0.05 = 21, equal colours give 1.
    return (std::max(l_text, l_surface) + 0.05) / (std::min(l_text, l_surface) + 0.05);
}

// Under the program's dark theme every look keeps its contrast to the list's surface.
TEST_F(LeaseListTest, LooksStayReadableUnderTheTheme) {
    qApp->setStyleSheet(theme_style_sheet(QStringLiteral("dark_amber.xml")));
    Lease declined = row(std::nullopt, "192.168.0.1", LeaseState::declined);
    declined.hold_until = T0 + 600s;
    // These rows each carry their own foreground brush. A row without one would read back as the
    // default brush's black, not as the colour it is drawn in.
    list.show_rows({declined, row("aa:00:00:00:00:02", "192.168.0.2", LeaseState::bound, T0 - 61s),
                    row(std::nullopt, "192.168.0.3", LeaseState::free)});
    const QColor surface = view()->palette().color(QPalette::Base);
    std::vector<QColor> colours;
    for (int i = 0; i < view()->count(); ++i)
        colours.push_back(view()->item(i)->data(Qt::ForegroundRole).value<QBrush>().color());
    // The style sheet applies to the whole application and would carry over into later tests. The
    // surface and the row colours have been copied by now, so the checks below do not depend on
    // it.
    qApp->setStyleSheet(QString());
    // Makes sure the dark sheet really was in force while the colours were read; otherwise the
    // ratios would be measured against a light surface.
    EXPECT_LT(surface.lightness(), 100) << surface.name().toStdString();
    for (const QColor& colour : colours)
        EXPECT_GE(contrast_ratio(colour, surface), 4.5) << colour.name(QColor::HexArgb).toStdString();
}

// One table is shown once and only the clock moves afterwards, to 25 s and then to 61 s, so the
// later changes in tooltip, font and summary come from the list itself.
TEST_F(LeaseListTest, HostNameMakerAndTimeLeftCountDownUntilTheLeaseRunsOut) {
    Lease plc = row("00:1d:9c:12:34:56", "192.168.0.1", LeaseState::bound, T0);
    plc.host_name = "plc-17";
    // A locally administered (randomised) MAC names no maker, even with a registered prefix.
    Lease phone = row("0a:1d:9c:12:34:56", "192.168.0.2", LeaseState::offered, T0);
    list.show_rows({plc, phone});
    // Waiting for the first row's maker also shows that the registry has been read, so the missing
    // maker on the second row is a result and not a matter of looking too early.
    ASSERT_TRUE(
        wait_until([&] { return view()->item(0)->toolTip().contains(QStringLiteral("Hersteller")); }));
    EXPECT_EQ(
        view()->item(0)->toolTip(),
        QStringLiteral("vergeben\nHostname: plc-17\nHersteller: Rockwell Automation\nRestzeit: 1:00 min"));
    EXPECT_EQ(view()->item(1)->toolTip(), QStringLiteral("angeboten\nRestzeit: 1:00 min"));

    // No new table: the list's own second tick counts down.
    now = T0 + 25s;
    EXPECT_TRUE(wait_until(
        [&] { return view()->item(0)->toolTip().endsWith(QStringLiteral("Restzeit: 35 s")); }, 2500));
    EXPECT_EQ(list.summary()->text(), QStringLiteral("1 von 2 vergeben"));

    // One second past the lease time. The time left disappears from the tooltip and the row drops
    // out of the summary, though its state in the table is still bound.
    now = T0 + 61s;
    EXPECT_TRUE(wait_until(
        [&] { return view()->item(0)->toolTip().startsWith(QStringLiteral("abgelaufen\n")); }, 2500));
    EXPECT_EQ(view()->item(0)->toolTip(),
              QStringLiteral("abgelaufen\nHostname: plc-17\nHersteller: Rockwell Automation"));
    EXPECT_TRUE(view()->item(0)->font().italic());
    // The row's text holds the client, the address and the start time, none of which depends on
    // the clock, so running out leaves it unchanged.
    EXPECT_EQ(view()->item(0)->text(), lease_line(plc));
    EXPECT_EQ(list.summary()->text(), QStringLiteral("0 von 2 vergeben"));
}

TEST_F(LeaseListTest, MissingRegistryFileNamesNoMakerAndNoError) {
    // Replaces the fixture's file, which does list this prefix, so a maker in the tooltip could
    // only come from the earlier registry.
    list.set_oui_file(dir.filePath(QStringLiteral("absent.txt")));
    list.show_rows({row("00:1d:9c:12:34:56", "192.168.0.1", LeaseState::bound, T0)});
    // There is no event to wait for when nothing is expected to appear, so a fixed pause gives the
    // background read time to finish.
    QTest::qWait(200);
    EXPECT_EQ(view()->item(0)->toolTip(), QStringLiteral("vergeben\nRestzeit: 1:00 min"));
}

// The values sit on both sides of each change of unit. Hours are not folded into days: the largest
// 32-bit value, 4294967295 s, is 1193046 hours with 1695 s over, which is 28:15.
TEST(TimeLeftText, WordsSecondsMinutesAndHours) {
    EXPECT_EQ(time_left_text(0s), QStringLiteral("0 s"));
    EXPECT_EQ(time_left_text(59s), QStringLiteral("59 s"));
    EXPECT_EQ(time_left_text(60s), QStringLiteral("1:00 min"));
    EXPECT_EQ(time_left_text(3599s), QStringLiteral("59:59 min"));
    EXPECT_EQ(time_left_text(3600s + 62s), QStringLiteral("1:01:02 h"));
    EXPECT_EQ(time_left_text(std::chrono::seconds(0xffff'ffffLL)), QStringLiteral("1193046:28:15 h"));
}

TEST_F(LeaseListTest, SummaryCountsBoundRowsAndTurnedAwayDevices) {
    std::uint64_t turned_away = 0;
    list.set_turned_away_source([&] { return turned_away; });
    EXPECT_FALSE(list.summary()->isVisible());
    list.show_rows({row("aa:00:00:00:00:01", "192.168.0.1", LeaseState::bound, T0),
                    row("aa:00:00:00:00:02", "192.168.0.2", LeaseState::bound, T0),
                    row("aa:00:00:00:00:03", "192.168.0.3", LeaseState::bound, T0)});
    EXPECT_TRUE(list.summary()->isVisible());
    // With a count of zero the line ends after the bound rows; the part about turned away devices
    // is left out.
    EXPECT_EQ(list.summary()->text(), QStringLiteral("3 von 3 vergeben"));
    // The server counts without raising a table: the tick picks it up.
    turned_away = 1;
    EXPECT_TRUE(wait_until([&] {
        return list.summary()->text() ==
               QStringLiteral("3 von 3 vergeben · 1 Gerät abgewiesen (Adressbereich erschöpft)");
    }));
    // Checks the plural as well: one device is "Gerät", four are "Geräte".
    turned_away = 4;
    EXPECT_TRUE(wait_until([&] {
        return list.summary()->text() ==
               QStringLiteral("3 von 3 vergeben · 4 Geräte abgewiesen (Adressbereich erschöpft)");
    }));
    // A stopped server's empty table leaves no line behind.
    list.show_rows({});
    // The count is still 4 at this point, so an empty table hides the line whatever the source
    // reports.
    EXPECT_FALSE(list.summary()->isVisible());
}

TEST_F(LeaseListTest, ContextMenuOffersWhatFitsTheRow) {
    Lease in_use = row(std::nullopt, "192.168.0.3", LeaseState::in_use);
    in_use.in_use_by = "00:1d:9c:00:00:03";
    in_use.hold_until = T0 + 600s;
    Lease reserved = row("aa:00:00:00:00:04", "192.168.0.4", LeaseState::bound, T0);
    reserved.reserved = true;
    struct Case {
        Lease lease;
        // Opening in the browser and pinging share one flag, as both need a usable address.
        // Copying the address has none, because it is enabled for each of these rows, even for the
        // one that is no address.
        bool browse_and_ping, copy_mac, reserve;
    };
    // An answering device is enough for copying a MAC but not for a reservation, and a row that is
    // already reserved cannot be reserved again.
    const Case cases[] = {
        {row("aa:00:00:00:00:01", "192.168.0.1", LeaseState::bound, T0), true, true, true},
        {row(std::nullopt, "192.168.0.2", LeaseState::free), true, false, false},
        {in_use, true, true, false},
        {reserved, true, true, false},
        // A pool line that is no address leads nowhere.
        {row(std::nullopt, "kein.host", LeaseState::free), false, false, false},
    };
    std::vector<Lease> rows;
    for (const Case& c : cases)
        rows.push_back(c.lease);
    list.show_rows(rows);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        // Even rows use the right click and odd rows the Menu key, so both ways are covered in one
        // pass. The guarded pointer turns null if the menu is deleted on closing, which the wait
        // at the end of the loop accepts as closed.
        QPointer<QMenu> menu = i % 2 ? open_menu_by_menu_key(i) : open_menu_by_right_click(i);
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(action(menu, "Im Browser öffnen")->isEnabled(), cases[i].browse_and_ping);
        EXPECT_EQ(action(menu, "Ping")->isEnabled(), cases[i].browse_and_ping);
        EXPECT_TRUE(action(menu, "Adresse kopieren")->isEnabled());
        EXPECT_EQ(action(menu, "MAC kopieren")->isEnabled(), cases[i].copy_mac);
        EXPECT_EQ(action(menu, "Adresse fest zuordnen")->isEnabled(), cases[i].reserve);
        // The menu has to be gone before the next round, so that the next lookup cannot find this
        // row's menu again.
        QTest::keyClick(menu, Qt::Key_Escape);
        ASSERT_TRUE(wait_until([&] { return !menu || !menu->isVisible(); }));
    }
}

TEST_F(LeaseListTest, ContextMenuCopiesOpensAndAsksForTheReservation) {
    Lease client = row("08:00:06:ab:cd:ef", "192.168.0.7", LeaseState::bound, T0);
    // Set so that the comparison at the end covers a lease with more in it than the address and
    // MAC shown in the list.
    client.client_identifier = "01:08:00:06:ab:cd:ef";
    Lease in_use = row(std::nullopt, "192.168.0.8", LeaseState::in_use);
    in_use.in_use_by = "00:1d:9c:00:00:08";
    in_use.hold_until = T0 + 600s;
    list.show_rows({client, in_use});
    QClipboard* clipboard = QGuiApplication::clipboard();

    click(open_menu_by_right_click(0), "Adresse kopieren");
    EXPECT_EQ(clipboard->text(), QStringLiteral("192.168.0.7"));
    click(open_menu_by_menu_key(0), "MAC kopieren");
    EXPECT_EQ(clipboard->text(), QStringLiteral("08:00:06:ab:cd:ef"));
    // The device that answered for an address is the one to find.
    click(open_menu_by_right_click(1), "MAC kopieren");
    EXPECT_EQ(clipboard->text(), QStringLiteral("00:1d:9c:00:00:08"));

    UrlCatcher catcher;
    // Qt passes http addresses to this handler instead of starting a browser. The registration
    // holds for the whole process and the catcher is a local object, so it is removed right after
    // the click.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "handle");
    click(open_menu_by_right_click(0), "Im Browser öffnen");
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    EXPECT_EQ(catcher.urls, QList<QUrl>{QUrl(QStringLiteral("http://192.168.0.7"))});

    QSignalSpy reserve(&list, &LeaseList::reserve_requested);
    click(open_menu_by_menu_key(0), "Adresse fest zuordnen");
    // Stops the test if the signal did not come, since the next line reads the first recorded
    // emission.
    ASSERT_EQ(reserve.size(), 1);
    EXPECT_EQ(reserve[0][0].value<Lease>(), client);
}

TEST_F(LeaseListTest, PingAnswersInAStatusNoteWithoutBlocking) {
    // Pinging sends real packets, so outside the private network the test is skipped rather than
    // failed.
    if (!in_private_network())
        GTEST_SKIP() << "pings only inside the test's own network namespace";
    if (!QFileInfo::exists(QStringLiteral("/bin/ping")))
        GTEST_SKIP() << "no /bin/ping (iputils-ping)";
    QSignalSpy notes(&list, &LeaseList::status_note);
    // 127.0.0.1 answers on the namespace's "lo"; nobody holds 192.168.0.77 behind zandrel0.
    list.show_rows({row(std::nullopt, "127.0.0.1", LeaseState::free),
                    row(std::nullopt, "192.168.0.77", LeaseState::free)});
    click(open_menu_by_right_click(0), "Ping");
    click(open_menu_by_right_click(1), "Ping");
    // Both run at once; the menu came back at once, before either answer.
    ASSERT_GE(notes.size(), 2);
    EXPECT_EQ(notes[0][0].toString(), QStringLiteral("Ping 127.0.0.1 …"));
    // Two starting notes plus two answers make four. The long limit leaves room for the ping to
    // the unused address, which ends only when it gives up waiting.
    ASSERT_TRUE(wait_until([&] { return notes.size() >= 4; }, 6000));
    // The two pings finish in no fixed order, so the notes are gathered and searched by content
    // instead of by position.
    QStringList answers;
    for (const auto& note : notes)
        answers << note[0].toString();
    // The round-trip time differs from run to run, so a pattern stands in for the number; exactly
    // one note may match it.
    EXPECT_TRUE(
        answers.filter(QRegularExpression(QStringLiteral("^Ping 127\\.0\\.0\\.1: Antwort nach [0-9.]+ ms$")))
            .size() == 1)
        << answers.join('|');
    EXPECT_TRUE(answers.contains(QStringLiteral("Ping 192.168.0.77: keine Antwort"))) << answers.join('|');
}

} // namespace
} // namespace zandrel::test
