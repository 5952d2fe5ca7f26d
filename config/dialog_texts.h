#pragma once
// The messages of the configuration dialog, in the words the user reads. Texts with %1 and further
// markers are completed with QString::arg where they are shown.

#include <QString>

namespace zandrel {

inline const QString TEXT_CHOOSE_ADAPTER = QStringLiteral("Bitte wählen Sie eine Netzwerkschnittstelle aus.");
inline const QString TEXT_ADAPTER_STORED = QStringLiteral(
    "Die Netzwerkschnittstelle wurde gespeichert. Bitte konfigurieren Sie jetzt die Adresse entsprechend "
    "Ihren Wünschen im Hauptfenster. Sie können die Einstellungen jetzt schließen.");
// %1 the probe address.
inline const QString TEXT_PROBE_NOT_FOUND = QStringLiteral(
    "Die Netzwerkschnittstelle konnte nicht initialisiert werden: Die Testadresse %1 wurde auf "
    "keiner Netzwerkschnittstelle gefunden. Die bisherigen Einstellungen bleiben erhalten.");
// %1 the probe address, %2 empty or " (the adapters that still hold it)".
inline const QString TEXT_PROBE_ELSEWHERE = QStringLiteral(
    "Die Netzwerkschnittstelle konnte nicht initialisiert werden: Die Testadresse %1 wurde nicht auf der "
    "gewählten, sondern auf einer anderen Netzwerkschnittstelle gefunden%2. Bitte entfernen Sie die Adresse "
    "dort und versuchen Sie es erneut. Die bisherigen Einstellungen bleiben erhalten.");
// %1 the error.
inline const QString TEXT_NOT_INITIALIZED =
    QStringLiteral("Die Netzwerkschnittstelle konnte nicht initialisiert werden: %1");
inline const QString TEXT_CHOOSE_ROW = QStringLiteral("Bitte wählen Sie zuerst einen Eintrag aus.");

// Problems met while the dialog is built, shown together in one box. %1 the error.
inline const QString TEXT_STORED_ADAPTER_NOT_READ =
    QStringLiteral("Die gespeicherte Netzwerkschnittstelle konnte nicht gelesen werden: %1");
inline const QString TEXT_ADAPTERS_NOT_LISTED =
    QStringLiteral("Die Netzwerkschnittstellen konnten nicht aufgelistet werden: %1");
// %1 what was wrong with the file, %2 its name, %3 the name its copy would get.
inline const QString TEXT_TABLE_STARTS_EMPTY = QStringLiteral(
    "Die vordefinierten Adressen konnten nicht gelesen werden: %1.\nDie Tabelle beginnt leer. "
    "Die Datei \"%2\" bleibt unverändert, solange Sie die Tabelle nicht bearbeiten; andernfalls "
    "wird ihr alter Inhalt als \"%3\" aufbewahrt.");

// Writing the table on close. %1 the file, %2 its copy, %3 the reason.
inline const QString TEXT_COPY_NOT_KEPT =
    QStringLiteral("Die vordefinierten Adressen wurden nicht gespeichert: Der alte Inhalt der Datei \"%1\" "
                   "konnte nicht als \"%2\" aufbewahrt werden (%3).");
// %1 the error.
inline const QString TEXT_TABLE_NOT_STORED =
    QStringLiteral("Die vordefinierten Adressen konnten nicht gespeichert werden: %1");

// Escape or the close button with edits in the table; answered with Ja, Nein or Abbrechen.
inline const QString TEXT_SAVE_CHANGES =
    QStringLiteral("Änderungen an den vordefinierten Adressen speichern?");
// %1 the stored adapter (its MAC address, and its interface name or key where one is stored).
inline const QString TEXT_STORED_ADAPTER_MISSING = QStringLiteral(
    "Die gespeicherte Netzwerkschnittstelle %1 ist nicht vorhanden. Bitte wählen Sie eine vorhandene aus "
    "und klicken Sie auf \"Initialisieren\".");

} // namespace zandrel
