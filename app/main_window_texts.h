#pragma once
// The messages of the main window, in the words the user reads. Texts with %1 and further markers are
// completed with QString::arg where they are shown.

#include <QString>

namespace zandrel {

// The address configuration group.
inline const QString TEXT_INVALID_IP = QStringLiteral("Bitte geben Sie eine gültige IP-Adresse ein.");
inline const QString TEXT_INVALID_MASK = QStringLiteral("Bitte geben Sie eine gültige Subnetzmaske ein.");
inline const QString TEXT_NO_ADAPTER =
    QStringLiteral("Bitte wählen Sie zuerst die gewünschte Netzwerkschnittstelle über die Konfiguration.");
// "IP-Konfiguration lesen", "setzen" or a pick without a chosen adapter: the question that leads there.
inline const QString TEXT_NO_ADAPTER_ASK =
    TEXT_NO_ADAPTER + QStringLiteral(" Möchten Sie die Konfiguration jetzt öffnen?");
// The activity line while the arrow keys move through the closed drop-down.
inline const QString TEXT_PRESS_ENTER = QStringLiteral("Eingabetaste übernimmt");
// Appended to a warning about a change that went only part of the way: what the adapter holds now,
// as read after the change. %1 a description as below.
inline const QString TEXT_ADAPTER_NOW = QStringLiteral(" Die Netzwerkschnittstelle hat jetzt: %1.");
// %1 the German reason the read failed.
inline const QString TEXT_ADAPTER_NOW_UNKNOWN =
    QStringLiteral(" Was die Netzwerkschnittstelle jetzt hat, konnte nicht gelesen werden: %1");
// The parts of that description. %1 address, %2 mask; %1 the gateway.
inline const QString TEXT_HOLDS_ADDRESS = QStringLiteral("die Adresse %1 mit der Subnetzmaske %2");
inline const QString TEXT_HOLDS_NO_ADDRESS = QStringLiteral("keine Adresse");
inline const QString TEXT_HOLDS_GATEWAY = QStringLiteral("das Gateway %1");
inline const QString TEXT_HOLDS_NO_GATEWAY = QStringLiteral("kein Gateway");
inline const QString TEXT_HOLDS_DHCP = QStringLiteral("DHCP");
inline const QString TEXT_MISMATCH = QStringLiteral("Das Setzen der Netzwerkadressen war nicht erfolgreich.");
inline const QString TEXT_STATIC_DONE =
    QStringLiteral("Die Netzwerkschnittstelle wurde erfolgreich konfiguriert.");
inline const QString TEXT_STATIC_REFUSED = QStringLiteral(
    "Die Netzwerkschnittstelle konnte nicht entsprechend konfiguriert werden. Gibt es möglicherweise bereits "
    "eine Netzwerkschnittstelle, die die selbe Adresse trägt?");
// %1 address, %2 mask, %3 gateway, %4 the reason the gateway was refused.
inline const QString TEXT_GATEWAY_REFUSED = QStringLiteral(
    "Die Adresse %1 mit der Subnetzmaske %2 wurde gesetzt, das Gateway %3 wurde jedoch abgelehnt: %4");
inline const QString TEXT_DHCP_DONE =
    QStringLiteral("Die Netzwerkschnittstelle wurde erfolgreich auf DHCP konfiguriert.");
// The Windows program's one text for every refusal of DHCP but the missing right.
inline const QString TEXT_DHCP_REFUSED = QStringLiteral(
    "DHCP konnte nicht aktiviert werden. Bedingt durch Windows, muss für die Aktivierung von DHCP eine "
    "Netzwerkverbindung vorhanden sein (Netzwerkkabel angesteckt).");
// A refused change: %1 the German reason (with the source's own words in parentheses).
inline const QString TEXT_CHANGE_FAILED =
    QStringLiteral("Die Netzwerkschnittstelle konnte nicht konfiguriert werden: %1");
inline const QString TEXT_DHCP_FAILED = QStringLiteral("DHCP konnte nicht aktiviert werden: %1");
inline const QString TEXT_READ_FAILED =
    QStringLiteral("Die IP-Konfiguration konnte nicht gelesen werden: %1");
// The fields, checked before anything changes. %1 the text as typed.
inline const QString TEXT_ADDRESS_INVALID = QStringLiteral("Die IP-Adresse %1 ist ungültig.");
inline const QString TEXT_MASK_INVALID = QStringLiteral("Die Subnetzmaske %1 ist ungültig.");
inline const QString TEXT_ADDRESS_IS_NETWORK = QStringLiteral("%1 ist die Netzadresse des Subnetzes.");
inline const QString TEXT_ADDRESS_IS_BROADCAST =
    QStringLiteral("%1 ist die Broadcast-Adresse des Subnetzes.");
inline const QString TEXT_GATEWAY_INVALID = QStringLiteral("Das Gateway %1 ist ungültig.");
// %1 the gateway, %2 the subnet as A/NN.
inline const QString TEXT_GATEWAY_OUTSIDE_SUBNET =
    QStringLiteral("Das Gateway %1 liegt nicht im Subnetz %2.");
inline const QString TEXT_GATEWAY_NOT_HOST =
    QStringLiteral("Das Gateway %1 ist die Netz- oder Broadcast-Adresse des Subnetzes %2.");
// %1 the gateway.
inline const QString TEXT_GATEWAY_IS_ADDRESS = QStringLiteral(
    "Das Gateway %1 ist dieselbe Adresse wie die IP-Adresse. Lassen Sie das Feld leer, wenn die "
    "Netzwerkschnittstelle kein Gateway haben soll.");
// The conflict probe before a static change. %1 the address, %2 the MAC address that answered.
inline const QString TEXT_ADDRESS_IN_USE =
    QStringLiteral("Die Adresse %1 wird im Netz bereits vom Gerät %2 verwendet.");
// %1 the seconds waited.
inline const QString TEXT_DHCP_NO_SERVER = QStringLiteral(
    "DHCP ist eingeschaltet, aber kein DHCP-Server hat geantwortet: Die Netzwerkschnittstelle hat nach %1 "
    "Sekunden noch keine Adresse erhalten.");
// %1 the seconds waited.
inline const QString TEXT_NO_ANSWER = QStringLiteral(
    "Der Netzwerkdienst antwortet seit %1 Sekunden nicht (Zeitüberschreitung). Zandrel meldet das "
    "Ergebnis, sobald es vorliegt.");
// What the window is doing while a call runs.
inline const QString TEXT_BUSY_CHANGE = QStringLiteral("Die Netzwerkschnittstelle wird konfiguriert …");
inline const QString TEXT_BUSY_READ = QStringLiteral("Die IP-Konfiguration wird gelesen …");
// The marks of the configuration dialog's table on cells this window would refuse.
inline const QString TEXT_PREBUILT_NO_NAME =
    QStringLiteral("Der Name fehlt: Ohne Namen wird die Zeile im Hauptfenster nicht zur Auswahl angeboten.");
inline const QString TEXT_PREBUILT_NO_ADDRESS = QStringLiteral("Die IP-Adresse fehlt.");
inline const QString TEXT_PREBUILT_NO_MASK = QStringLiteral("Die Subnetzmaske fehlt.");
// The status line under the two groups.
inline const QString TEXT_STATUS_NO_CABLE = QStringLiteral("Kein Netzwerkkabel");
inline const QString TEXT_STATUS_NO_ADAPTER = QStringLiteral("Kein Adapter gewählt – Konfiguration öffnen");
// %1 the adapter's name.
inline const QString TEXT_STATUS_NOT_FOUND = QStringLiteral("Adapter %1 nicht gefunden");
inline const QString TEXT_ACCESS_DENIED = QStringLiteral(
    "Die Netzwerkschnittstelle konnte nicht konfiguriert werden: Keine Berechtigung. Zandrel braucht "
    "Administratorrechte, um Netzwerkschnittstellen zu ändern.");
inline const QString TEXT_NO_NIC_PATH = QStringLiteral(
    "Die konfigurierte Netzwerkschnittstelle wurde nicht gefunden. Bitte überprüfen Sie die Konfiguration.");
// The errors of the adapter access: each followed by the German description of the error.
inline const QString TEXT_STORED_ADAPTER_UNREADABLE =
    QStringLiteral("Die gespeicherte Netzwerkschnittstelle konnte nicht gelesen werden: ");
// %1 what was wrong with the file, %2 its name.
inline const QString TEXT_PREBUILT_UNREADABLE = QStringLiteral(
    "Die vordefinierten Adressen konnten nicht gelesen werden: %1. Die Datei \"%2\" bleibt unverändert.");

// The DHCP server group.
inline const QString TEXT_SERVER_INVALID_IP =
    QStringLiteral("Bitte geben Sie eine gültige IP-Adresse ein und weisen Sie diese zu");
inline const QString TEXT_SERVER_INVALID_MASK =
    QStringLiteral("Bitte geben Sie eine gültige Subnetzmaske ein");
// %1 the mask as typed.
inline const QString TEXT_MASK_NOT_ADDRESS =
    QStringLiteral("Die Subnetzmaske \"%1\" ist keine gültige IPv4-Adresse.");
// %1 the line number from 1, %2 the line.
inline const QString TEXT_POOL_LINE_NOT_ADDRESS =
    QStringLiteral("Zeile %1 der Client Adressen ist keine gültige IPv4-Adresse: \"%2\"");
inline const QString TEXT_NO_LEASE_TIME = QStringLiteral("Bitte geben Sie eine Leasetime in Sekunden ein.");
// %1 the lease time as typed.
inline const QString TEXT_LEASE_TIME_NOT_NUMBER =
    QStringLiteral("Die Leasetime \"%1\" ist keine ganze Zahl von Sekunden.");
// %1 the largest lease time.
inline const QString TEXT_LEASE_TIME_TOO_LONG =
    QStringLiteral("Die Leasetime darf höchstens %1 Sekunden betragen.");
// Settings that parse but cannot work. %1 the mask as typed.
inline const QString TEXT_MASK_NOT_CONTIGUOUS =
    QStringLiteral("Die Subnetzmaske \"%1\" ist ungültig: ihre Einsen müssen lückenlos vorne stehen.");
inline const QString TEXT_MASK_LEAVES_NO_CLIENTS =
    QStringLiteral("Mit der Subnetzmaske \"%1\" kann der DHCP-Server keine Adressen vergeben.");
inline const QString TEXT_LEASE_TIME_TOO_SHORT =
    QStringLiteral("Die Leasetime muss mindestens 1 Sekunde betragen.");
// %1 the line number from 1; the start of the texts below.
inline const QString TEXT_POOL_LINE = QStringLiteral("Zeile %1 der Client Adressen");
// %1 TEXT_POOL_LINE, %2 the address, %3 the number of the line that holds it first.
inline const QString TEXT_POOL_LINE_REPEATED =
    QStringLiteral("%1 wiederholt die Adresse \"%2\" aus Zeile %3.");
// %1 TEXT_POOL_LINE, %2 the line.
inline const QString TEXT_POOL_LINE_IS_SERVER =
    QStringLiteral("%1 ist die Adresse des DHCP-Servers selbst: \"%2\"");
inline const QString TEXT_POOL_LINE_IS_NETWORK =
    QStringLiteral("%1 ist die Netzadresse des Subnetzes: \"%2\"");
inline const QString TEXT_POOL_LINE_IS_BROADCAST =
    QStringLiteral("%1 ist die Broadcast-Adresse des Subnetzes: \"%2\"");
// %1 TEXT_POOL_LINE, %2 the server's address, %3 its mask, %4 the line.
inline const QString TEXT_POOL_LINE_OUTSIDE_SUBNET =
    QStringLiteral("%1 liegt nicht im Subnetz des DHCP-Servers (%2 / %3): \"%4\"");
// The optional gateway and DNS servers sent to the clients. %1 the text as typed.
inline const QString TEXT_DHCP_ROUTER_NOT_ADDRESS =
    QStringLiteral("Das Gateway für die Clients ist keine gültige IPv4-Adresse: \"%1\"");
inline const QString TEXT_DHCP_DNS_NOT_ADDRESS =
    QStringLiteral("Der DNS-Server für die Clients ist keine gültige IPv4-Adresse: \"%1\"");
// %1 the most DNS servers an answer carries.
inline const QString TEXT_DHCP_TOO_MANY_DNS =
    QStringLiteral("Es können höchstens %1 DNS-Server für die Clients angegeben werden.");
// The start of the texts below: %1 the address.
inline const QString TEXT_DHCP_ROUTER = QStringLiteral("Das Gateway für die Clients \"%1\"");
inline const QString TEXT_DHCP_DNS = QStringLiteral("Der DNS-Server für die Clients \"%1\"");
// %1 TEXT_DHCP_ROUTER or TEXT_DHCP_DNS; %2 the server's address, %3 its mask.
inline const QString TEXT_DHCP_OPTION_OUTSIDE_SUBNET =
    QStringLiteral("%1 liegt nicht im Subnetz des DHCP-Servers (%2 / %3).");
// %1 TEXT_DHCP_ROUTER or TEXT_DHCP_DNS.
inline const QString TEXT_DHCP_OPTION_IS_NETWORK = QStringLiteral("%1 ist die Netzadresse des Subnetzes.");
inline const QString TEXT_DHCP_OPTION_IS_BROADCAST =
    QStringLiteral("%1 ist die Broadcast-Adresse des Subnetzes.");
// The group's remembered settings. %1 what was wrong, %2 the file's name.
inline const QString TEXT_DHCP_MEMORY_UNREADABLE = QStringLiteral(
    "Die gespeicherten Einstellungen des DHCP-Servers konnten nicht gelesen werden: %1. Es gelten die "
    "Voreinstellungen; die Datei \"%2\" wird vor dem nächsten Speichern als Kopie aufbewahrt.");
// %1 the line number from 1, %2 the file's name.
inline const QString TEXT_DHCP_MEMORY_DAMAGED = QStringLiteral("Die Datei \"%2\" ist in Zeile %1 beschädigt");
// %1 the German reason.
inline const QString TEXT_DHCP_MEMORY_NOT_STORED =
    QStringLiteral("Die Einstellungen des DHCP-Servers konnten nicht gespeichert werden: %1");
// %1 the server's address, %2 the reason.
inline const QString TEXT_SERVER_NOT_STARTED =
    QStringLiteral("Der DHCP-Server konnte auf %1 nicht gestartet werden: %2");
inline const QString TEXT_PORT_TAKEN =
    QStringLiteral("Port 67 ist bereits belegt. Läuft auf diesem Rechner schon ein anderer DHCP-Server?");
// %1 the server's address.
inline const QString TEXT_ADDRESS_ON_NO_ADAPTER =
    QStringLiteral("Keine Netzwerkschnittstelle trägt die Adresse %1. Bitte weisen Sie die Adresse zuerst "
                   "mit \"IP-Konfiguration setzen\" zu.");
#ifdef _WIN32
inline const QString TEXT_NO_RIGHT_FOR_PORT =
    QStringLiteral("Keine Berechtigung, Port 67 zu öffnen. Zandrel braucht dafür Administratorrechte.");
#else
// On Linux the port is opened by zandrel-helper, whose rights come from its installation.
inline const QString TEXT_NO_RIGHT_FOR_PORT =
    QStringLiteral("Keine Berechtigung, Port 67 zu öffnen: zandrel-helper hat das Recht dazu nicht.");
#endif
// %1 the other server's address, %2 its MAC address.
inline const QString TEXT_OTHER_SERVER_ASK =
    QStringLiteral("Im Netz antwortet bereits der DHCP-Server %1 (%2). Trotzdem starten?");
// Under the box while the cable is asked for another server.
inline const QString TEXT_ASKING_FOR_OTHER_SERVER =
    QStringLiteral("Suche nach einem anderen DHCP-Server im Netz …");
// %1 the server's address.
inline const QString TEXT_SERVER_ADDRESS_GONE =
    QStringLiteral("Der DHCP-Server wurde beendet, weil seine Adresse %1 keiner Netzwerkschnittstelle mehr "
                   "zugewiesen ist.");

} // namespace zandrel
