// The messages of the windows, word for word. The other tests take the texts from the program's own
// constants; this table is where a changed word still fails a test.

#include "app/main_window_texts.h"
#include "config/dialog_texts.h"
#include "tests/support/window_test_support.h"

namespace zandrel::test {
namespace {

// The table pairs each constant with its wording written out a second time, and a single loop
// compares the pairs. A deliberate change of wording therefore takes two edits, one at the
// constant and one in its row, and a new constant is compared here only once it has a row of its
// own. The texts are compared unfilled: nothing calls arg() on them, so the markers %1 to %4 count
// as ordinary characters. A marker that is dropped, added or renumbered fails here just as a
// changed word does.
TEST(UserTexts, ReadWordForWord) {
    // One row of the table, filled by position: the constant's name, the constant itself, then the
    // expected wording. The last two are both strings, so the compiler would not notice if they
    // were swapped. The test would still pass or fail correctly, but a failure would show the
    // program's text and the expected one in each other's places.
    struct Case {
        // A reference to a string does not know which constant it came from, so the name is
        // repeated here as text. It is used only to label a failure and is never compared with
        // anything. A misspelt name or one copied from the row above leaves the test green, but
        // later points the reader at the wrong constant.
        const char* name;
        // This is a reference, so the row looks at the program's string instead of keeping a copy.
        // A reference member cannot be bound again, which also means that a Case cannot be
        // assigned to after it is built. Rows have to be complete in the initialiser below and
        // cannot be filled in or exchanged later.
        const QString& text;
        // The expected text belongs to the row and must be typed out. Building it from the
        // constant, or from another constant that happens to read the same, would compare the
        // program with itself and could not fail. Spaces at the end belong to the wording as well:
        // TEXT_STORED_ADAPTER_UNREADABLE ends in a colon and a space and has no marker, while
        // TEXT_STORED_ADAPTER_NOT_READ has the same words followed by %1.
        QString words;
    };
    // The compiler joins neighbouring string pieces without adding anything, so a space between
    // two words must stand inside one of the pieces: "Gibt es " and "möglicherweise bereits " each
    // carry their own at the end. The conditional rows follow the platform: TEXT_DHCP_REFUSED is
    // compared on Windows only, and TEXT_NO_RIGHT_FOR_PORT has a different wording for Windows and
    // for the rest. A change to one of these shows only in a build for that platform. The array
    // takes its size from the rows, so adding one needs no count.
    const Case cases[] = {
        // app/main_window_texts.h
        {"TEXT_INVALID_IP", TEXT_INVALID_IP, QStringLiteral("Bitte geben Sie eine gültige IP-Adresse ein.")},
        {"TEXT_INVALID_MASK", TEXT_INVALID_MASK,
         QStringLiteral("Bitte geben Sie eine gültige Subnetzmaske ein.")},
        {"TEXT_NO_ADAPTER", TEXT_NO_ADAPTER,
         QStringLiteral(
             "Bitte wählen Sie zuerst die gewünschte Netzwerkschnittstelle über die Konfiguration.")},
        {"TEXT_MISMATCH", TEXT_MISMATCH,
         QStringLiteral("Das Setzen der Netzwerkadressen war nicht erfolgreich.")},
        {"TEXT_STATIC_DONE", TEXT_STATIC_DONE,
         QStringLiteral("Die Netzwerkschnittstelle wurde erfolgreich konfiguriert.")},
        {"TEXT_STATIC_REFUSED", TEXT_STATIC_REFUSED,
         QStringLiteral("Die Netzwerkschnittstelle konnte nicht entsprechend konfiguriert werden. Gibt es "
                        "möglicherweise bereits "
                        "eine Netzwerkschnittstelle, die die selbe Adresse trägt?")},
        {"TEXT_GATEWAY_REFUSED", TEXT_GATEWAY_REFUSED,
         QStringLiteral("Die Adresse %1 mit der Subnetzmaske %2 wurde gesetzt, das Gateway %3 wurde jedoch "
                        "abgelehnt: %4")},
        {"TEXT_CHANGE_FAILED", TEXT_CHANGE_FAILED,
         QStringLiteral("Die Netzwerkschnittstelle konnte nicht konfiguriert werden: %1")},
        {"TEXT_DHCP_FAILED", TEXT_DHCP_FAILED, QStringLiteral("DHCP konnte nicht aktiviert werden: %1")},
        {"TEXT_READ_FAILED", TEXT_READ_FAILED,
         QStringLiteral("Die IP-Konfiguration konnte nicht gelesen werden: %1")},
        {"TEXT_ADDRESS_INVALID", TEXT_ADDRESS_INVALID, QStringLiteral("Die IP-Adresse %1 ist ungültig.")},
        {"TEXT_MASK_INVALID", TEXT_MASK_INVALID, QStringLiteral("Die Subnetzmaske %1 ist ungültig.")},
        {"TEXT_ADDRESS_IS_NETWORK", TEXT_ADDRESS_IS_NETWORK,
         QStringLiteral("%1 ist die Netzadresse des Subnetzes.")},
        {"TEXT_ADDRESS_IS_BROADCAST", TEXT_ADDRESS_IS_BROADCAST,
         QStringLiteral("%1 ist die Broadcast-Adresse des Subnetzes.")},
        {"TEXT_GATEWAY_INVALID", TEXT_GATEWAY_INVALID, QStringLiteral("Das Gateway %1 ist ungültig.")},
        {"TEXT_GATEWAY_OUTSIDE_SUBNET", TEXT_GATEWAY_OUTSIDE_SUBNET,
         QStringLiteral("Das Gateway %1 liegt nicht im Subnetz %2.")},
        {"TEXT_GATEWAY_NOT_HOST", TEXT_GATEWAY_NOT_HOST,
         QStringLiteral("Das Gateway %1 ist die Netz- oder Broadcast-Adresse des Subnetzes %2.")},
        {"TEXT_GATEWAY_IS_ADDRESS", TEXT_GATEWAY_IS_ADDRESS,
         QStringLiteral(
             "Das Gateway %1 ist dieselbe Adresse wie die IP-Adresse. Lassen Sie das Feld leer, wenn "
             "die Netzwerkschnittstelle kein Gateway haben soll.")},
        {"TEXT_ADDRESS_IN_USE", TEXT_ADDRESS_IN_USE,
         QStringLiteral("Die Adresse %1 wird im Netz bereits vom Gerät %2 verwendet.")},
        {"TEXT_DHCP_NO_SERVER", TEXT_DHCP_NO_SERVER,
         QStringLiteral("DHCP ist eingeschaltet, aber kein DHCP-Server hat geantwortet: Die "
                        "Netzwerkschnittstelle hat nach %1 Sekunden noch keine Adresse erhalten.")},
        {"TEXT_NO_ANSWER", TEXT_NO_ANSWER,
         QStringLiteral("Der Netzwerkdienst antwortet seit %1 Sekunden nicht (Zeitüberschreitung). Zandrel "
                        "meldet das Ergebnis, sobald es vorliegt.")},
        {"TEXT_STATUS_NO_CABLE", TEXT_STATUS_NO_CABLE, QStringLiteral("Kein Netzwerkkabel")},
        {"TEXT_STATUS_NO_ADAPTER", TEXT_STATUS_NO_ADAPTER,
         QStringLiteral("Kein Adapter gewählt – Konfiguration öffnen")},
        {"TEXT_STATUS_NOT_FOUND", TEXT_STATUS_NOT_FOUND, QStringLiteral("Adapter %1 nicht gefunden")},
        {"TEXT_DHCP_DONE", TEXT_DHCP_DONE,
         QStringLiteral("Die Netzwerkschnittstelle wurde erfolgreich auf DHCP konfiguriert.")},
#ifdef _WIN32
        {"TEXT_DHCP_REFUSED", TEXT_DHCP_REFUSED,
         QStringLiteral("DHCP konnte nicht aktiviert werden. Bedingt durch Windows, muss für die Aktivierung "
                        "von DHCP eine "
                        "Netzwerkverbindung vorhanden sein (Netzwerkkabel angesteckt).")},
#endif
        {"TEXT_ACCESS_DENIED", TEXT_ACCESS_DENIED,
         QStringLiteral("Die Netzwerkschnittstelle konnte nicht konfiguriert werden: Keine Berechtigung. "
                        "Zandrel braucht "
                        "Administratorrechte, um Netzwerkschnittstellen zu ändern.")},
        {"TEXT_NO_NIC_PATH", TEXT_NO_NIC_PATH,
         QStringLiteral("Die konfigurierte Netzwerkschnittstelle wurde nicht gefunden. Bitte überprüfen Sie "
                        "die Konfiguration.")},
        {"TEXT_STORED_ADAPTER_UNREADABLE", TEXT_STORED_ADAPTER_UNREADABLE,
         QStringLiteral("Die gespeicherte Netzwerkschnittstelle konnte nicht gelesen werden: ")},
        {"TEXT_PREBUILT_UNREADABLE", TEXT_PREBUILT_UNREADABLE,
         QStringLiteral("Die vordefinierten Adressen konnten nicht gelesen werden: %1. Die Datei \"%2\" "
                        "bleibt unverändert.")},
        {"TEXT_SERVER_INVALID_IP", TEXT_SERVER_INVALID_IP,
         QStringLiteral("Bitte geben Sie eine gültige IP-Adresse ein und weisen Sie diese zu")},
        {"TEXT_SERVER_INVALID_MASK", TEXT_SERVER_INVALID_MASK,
         QStringLiteral("Bitte geben Sie eine gültige Subnetzmaske ein")},
        {"TEXT_MASK_NOT_ADDRESS", TEXT_MASK_NOT_ADDRESS,
         QStringLiteral("Die Subnetzmaske \"%1\" ist keine gültige IPv4-Adresse.")},
        {"TEXT_POOL_LINE_NOT_ADDRESS", TEXT_POOL_LINE_NOT_ADDRESS,
         QStringLiteral("Zeile %1 der Client Adressen ist keine gültige IPv4-Adresse: \"%2\"")},
        {"TEXT_NO_LEASE_TIME", TEXT_NO_LEASE_TIME,
         QStringLiteral("Bitte geben Sie eine Leasetime in Sekunden ein.")},
        {"TEXT_LEASE_TIME_NOT_NUMBER", TEXT_LEASE_TIME_NOT_NUMBER,
         QStringLiteral("Die Leasetime \"%1\" ist keine ganze Zahl von Sekunden.")},
        {"TEXT_LEASE_TIME_TOO_LONG", TEXT_LEASE_TIME_TOO_LONG,
         QStringLiteral("Die Leasetime darf höchstens %1 Sekunden betragen.")},
        {"TEXT_MASK_NOT_CONTIGUOUS", TEXT_MASK_NOT_CONTIGUOUS,
         QStringLiteral("Die Subnetzmaske \"%1\" ist ungültig: ihre Einsen müssen lückenlos vorne stehen.")},
        {"TEXT_MASK_LEAVES_NO_CLIENTS", TEXT_MASK_LEAVES_NO_CLIENTS,
         QStringLiteral("Mit der Subnetzmaske \"%1\" kann der DHCP-Server keine Adressen vergeben.")},
        {"TEXT_LEASE_TIME_TOO_SHORT", TEXT_LEASE_TIME_TOO_SHORT,
         QStringLiteral("Die Leasetime muss mindestens 1 Sekunde betragen.")},
        {"TEXT_POOL_LINE", TEXT_POOL_LINE, QStringLiteral("Zeile %1 der Client Adressen")},
        {"TEXT_POOL_LINE_REPEATED", TEXT_POOL_LINE_REPEATED,
         QStringLiteral("%1 wiederholt die Adresse \"%2\" aus Zeile %3.")},
        {"TEXT_POOL_LINE_IS_SERVER", TEXT_POOL_LINE_IS_SERVER,
         QStringLiteral("%1 ist die Adresse des DHCP-Servers selbst: \"%2\"")},
        {"TEXT_POOL_LINE_IS_NETWORK", TEXT_POOL_LINE_IS_NETWORK,
         QStringLiteral("%1 ist die Netzadresse des Subnetzes: \"%2\"")},
        {"TEXT_POOL_LINE_IS_BROADCAST", TEXT_POOL_LINE_IS_BROADCAST,
         QStringLiteral("%1 ist die Broadcast-Adresse des Subnetzes: \"%2\"")},
        {"TEXT_POOL_LINE_OUTSIDE_SUBNET", TEXT_POOL_LINE_OUTSIDE_SUBNET,
         QStringLiteral("%1 liegt nicht im Subnetz des DHCP-Servers (%2 / %3): \"%4\"")},
        {"TEXT_SERVER_NOT_STARTED", TEXT_SERVER_NOT_STARTED,
         QStringLiteral("Der DHCP-Server konnte auf %1 nicht gestartet werden: %2")},
        {"TEXT_PORT_TAKEN", TEXT_PORT_TAKEN,
         QStringLiteral(
             "Port 67 ist bereits belegt. Läuft auf diesem Rechner schon ein anderer DHCP-Server?")},
        {"TEXT_ADDRESS_ON_NO_ADAPTER", TEXT_ADDRESS_ON_NO_ADAPTER,
         QStringLiteral(
             "Keine Netzwerkschnittstelle trägt die Adresse %1. Bitte weisen Sie die Adresse zuerst "
             "mit \"IP-Konfiguration setzen\" zu.")},
#ifdef _WIN32
        {"TEXT_NO_RIGHT_FOR_PORT", TEXT_NO_RIGHT_FOR_PORT,
         QStringLiteral("Keine Berechtigung, Port 67 zu öffnen. Zandrel braucht dafür Administratorrechte.")},
#else
        {"TEXT_NO_RIGHT_FOR_PORT", TEXT_NO_RIGHT_FOR_PORT,
         QStringLiteral("Keine Berechtigung, Port 67 zu öffnen: zandrel-helper hat das Recht dazu nicht.")},
#endif
        {"TEXT_SERVER_ADDRESS_GONE", TEXT_SERVER_ADDRESS_GONE,
         QStringLiteral(
             "Der DHCP-Server wurde beendet, weil seine Adresse %1 keiner Netzwerkschnittstelle mehr "
             "zugewiesen ist.")},
        {"TEXT_DHCP_ROUTER_NOT_ADDRESS", TEXT_DHCP_ROUTER_NOT_ADDRESS,
         QStringLiteral("Das Gateway für die Clients ist keine gültige IPv4-Adresse: \"%1\"")},
        {"TEXT_DHCP_DNS_NOT_ADDRESS", TEXT_DHCP_DNS_NOT_ADDRESS,
         QStringLiteral("Der DNS-Server für die Clients ist keine gültige IPv4-Adresse: \"%1\"")},
        {"TEXT_DHCP_TOO_MANY_DNS", TEXT_DHCP_TOO_MANY_DNS,
         QStringLiteral("Es können höchstens %1 DNS-Server für die Clients angegeben werden.")},
        {"TEXT_DHCP_ROUTER", TEXT_DHCP_ROUTER, QStringLiteral("Das Gateway für die Clients \"%1\"")},
        {"TEXT_DHCP_DNS", TEXT_DHCP_DNS, QStringLiteral("Der DNS-Server für die Clients \"%1\"")},
        {"TEXT_DHCP_OPTION_OUTSIDE_SUBNET", TEXT_DHCP_OPTION_OUTSIDE_SUBNET,
         QStringLiteral("%1 liegt nicht im Subnetz des DHCP-Servers (%2 / %3).")},
        {"TEXT_DHCP_OPTION_IS_NETWORK", TEXT_DHCP_OPTION_IS_NETWORK,
         QStringLiteral("%1 ist die Netzadresse des Subnetzes.")},
        {"TEXT_DHCP_OPTION_IS_BROADCAST", TEXT_DHCP_OPTION_IS_BROADCAST,
         QStringLiteral("%1 ist die Broadcast-Adresse des Subnetzes.")},
        {"TEXT_DHCP_MEMORY_UNREADABLE", TEXT_DHCP_MEMORY_UNREADABLE,
         QStringLiteral(
             "Die gespeicherten Einstellungen des DHCP-Servers konnten nicht gelesen werden: %1. Es "
             "gelten die Voreinstellungen; die Datei \"%2\" wird vor dem nächsten Speichern als "
             "Kopie aufbewahrt.")},
        {"TEXT_DHCP_MEMORY_DAMAGED", TEXT_DHCP_MEMORY_DAMAGED,
         QStringLiteral("Die Datei \"%2\" ist in Zeile %1 beschädigt")},
        {"TEXT_DHCP_MEMORY_NOT_STORED", TEXT_DHCP_MEMORY_NOT_STORED,
         QStringLiteral("Die Einstellungen des DHCP-Servers konnten nicht gespeichert werden: %1")},
        // config/dialog_texts.h
        {"TEXT_CHOOSE_ADAPTER", TEXT_CHOOSE_ADAPTER,
         QStringLiteral("Bitte wählen Sie eine Netzwerkschnittstelle aus.")},
        {"TEXT_ADAPTER_STORED", TEXT_ADAPTER_STORED,
         QStringLiteral("Die Netzwerkschnittstelle wurde gespeichert. Bitte konfigurieren Sie jetzt die "
                        "Adresse entsprechend "
                        "Ihren Wünschen im Hauptfenster. Sie können die Einstellungen jetzt schließen.")},
        {"TEXT_PROBE_NOT_FOUND", TEXT_PROBE_NOT_FOUND,
         QStringLiteral(
             "Die Netzwerkschnittstelle konnte nicht initialisiert werden: Die Testadresse %1 wurde auf "
             "keiner Netzwerkschnittstelle gefunden. Die bisherigen Einstellungen bleiben erhalten.")},
        {"TEXT_PROBE_ELSEWHERE", TEXT_PROBE_ELSEWHERE,
         QStringLiteral("Die Netzwerkschnittstelle konnte nicht initialisiert werden: Die Testadresse %1 "
                        "wurde nicht auf der "
                        "gewählten, sondern auf einer anderen Netzwerkschnittstelle gefunden%2. Bitte "
                        "entfernen Sie die Adresse "
                        "dort und versuchen Sie es erneut. Die bisherigen Einstellungen bleiben erhalten.")},
        {"TEXT_NOT_INITIALIZED", TEXT_NOT_INITIALIZED,
         QStringLiteral("Die Netzwerkschnittstelle konnte nicht initialisiert werden: %1")},
        {"TEXT_CHOOSE_ROW", TEXT_CHOOSE_ROW, QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus.")},
        {"TEXT_STORED_ADAPTER_NOT_READ", TEXT_STORED_ADAPTER_NOT_READ,
         QStringLiteral("Die gespeicherte Netzwerkschnittstelle konnte nicht gelesen werden: %1")},
        {"TEXT_ADAPTERS_NOT_LISTED", TEXT_ADAPTERS_NOT_LISTED,
         QStringLiteral("Die Netzwerkschnittstellen konnten nicht aufgelistet werden: %1")},
        {"TEXT_TABLE_STARTS_EMPTY", TEXT_TABLE_STARTS_EMPTY,
         QStringLiteral(
             "Die vordefinierten Adressen konnten nicht gelesen werden: %1.\nDie Tabelle beginnt leer. "
             "Die Datei \"%2\" bleibt unverändert, solange Sie die Tabelle nicht bearbeiten; andernfalls "
             "wird ihr alter Inhalt als \"%3\" aufbewahrt.")},
        {"TEXT_COPY_NOT_KEPT", TEXT_COPY_NOT_KEPT,
         QStringLiteral(
             "Die vordefinierten Adressen wurden nicht gespeichert: Der alte Inhalt der Datei \"%1\" "
             "konnte nicht als \"%2\" aufbewahrt werden (%3).")},
        {"TEXT_TABLE_NOT_STORED", TEXT_TABLE_NOT_STORED,
         QStringLiteral("Die vordefinierten Adressen konnten nicht gespeichert werden: %1")},
    };
    // Each row is visited by reference, which spares copying its string. The rows do not depend on
    // each other, so their order matters only to the reader, who finds them grouped by the header
    // they come from.
    for (const Case& c : cases) {
        // All rows are compared by the same statement, so the line number in a failure cannot tell
        // them apart. The trace adds the constant's name to the message. It lasts until the end of
        // this pass through the loop, so a name is never attached to the failure of a later row.
        SCOPED_TRACE(c.name);
        // EXPECT lets the loop go on after a difference, so one run lists every changed text,
        // where ASSERT would stop at the first. The comparison is exact in letter case, umlauts,
        // dashes, quotation marks and punctuation. TEXT_INVALID_MASK and TEXT_SERVER_INVALID_MASK,
        // for example, differ only in the full stop at the end, which the first has and the second
        // lacks. Adding the full stop to the second would fail its row, although the words are the
        // same.
        EXPECT_EQ(c.text, c.words);
    }
}

} // namespace
} // namespace zandrel::test
