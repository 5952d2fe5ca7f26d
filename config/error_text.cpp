/*
 * Turns exceptions, system error codes and adapter failures into German sentences. For an
 * exception, error_text is the full path: german_description picks the sentence by the dynamic
 * type, passing system codes to german_reason and prebuilt file errors to two helpers, and
 * with_system_detail appends the exception's own text. Adapter failures take a separate path,
 * where adapter_failure_text joins the sentence for the kind with the source's detail. Nothing is
 * stored between calls, but the two helpers look at the file system when called, so they describe
 * the file as it is then, not as it was when the error arose.
 */
#include "config/error_text.h"

#include "config/prebuilt_file.h"

#include <QFileInfo>
#include <filesystem>

namespace zandrel {

namespace {

QString prebuilt_file_name() {
    return QString::fromLatin1(PREBUILT_ADDRESS_FILE);
}

// Why the prebuilt file could not be read, as far as the file itself shows it.
QString prebuilt_read_problem(const PrebuiltFileReadError& error) {
    // Asks whether an offset is present, not whether it is non-zero, so damage at byte 0 is
    // reported as well. Without an offset the cause is looked for in the file's present state.
    if (error.offset)
        return QStringLiteral("Die Datei \"%1\" ist ab Byte %2 beschädigt")
            .arg(prebuilt_file_name())
            .arg(*error.offset);
    const QFileInfo info(prebuilt_file_name());
    // Tested before the permissions, since a folder exists too and an unreadable one would
    // otherwise be reported as a file without read permission.
    if (info.isDir())
        return QStringLiteral("Die Datei \"%1\" kann nicht gelesen werden: An ihrer Stelle steht ein Ordner")
            .arg(prebuilt_file_name());
    // isReadable() is also false for a missing file; without the exists() test that case would be
    // blamed on permissions instead of getting the general sentence below.
    if (info.exists() && !info.isReadable())
        return QStringLiteral("Die Datei \"%1\" kann nicht gelesen werden: Keine Leseberechtigung")
            .arg(prebuilt_file_name());
    return QStringLiteral("Die Datei \"%1\" kann nicht gelesen werden").arg(prebuilt_file_name());
}

QString prebuilt_write_problem() {
    const QFileInfo info(prebuilt_file_name());
    const QFileInfo folder(info.absolutePath());
    if (info.isDir())
        return QStringLiteral(
                   "Die Datei \"%1\" kann nicht geschrieben werden: An ihrer Stelle steht ein Ordner")
            .arg(prebuilt_file_name());
    // The containing folder must be writable in either case, while the file's own permission
    // counts only once it exists: a file not yet written is no permission problem.
    if (!folder.isWritable() || (info.exists() && !info.isWritable()))
        return QStringLiteral("Die Datei \"%1\" kann nicht geschrieben werden: Keine Schreibberechtigung")
            .arg(prebuilt_file_name());
    return QStringLiteral("Die Datei \"%1\" kann nicht geschrieben werden").arg(prebuilt_file_name());
}

} // namespace

QString german_reason(const std::error_code& code) {
    // Maps platform codes to the portable conditions, so one switch serves all systems: Windows
    // error 5 (access denied), for example, becomes permission_denied. A code without such a
    // mapping keeps its own category and skips the switch, as its number would mean something else
    // there.
    const std::error_condition condition = code.default_error_condition();
    if (condition.category() == std::generic_category()) {
        switch (static_cast<std::errc>(condition.value())) {
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return QStringLiteral("Keine Berechtigung");
        case std::errc::address_in_use:
            return QStringLiteral("Die Adresse oder der Port wird bereits verwendet");
        case std::errc::address_not_available:
            return QStringLiteral("Keine Netzwerkschnittstelle trägt diese Adresse");
        case std::errc::network_down:
            return QStringLiteral("Keine Netzwerkverbindung (Netzwerkkabel nicht angesteckt?)");
        case std::errc::network_unreachable:
            return QStringLiteral("Das Netzwerk ist nicht erreichbar");
        case std::errc::no_such_device:
            return QStringLiteral("Die Netzwerkschnittstelle ist nicht vorhanden");
        case std::errc::no_such_file_or_directory:
            return QStringLiteral("Die Datei oder der Ordner ist nicht vorhanden");
        case std::errc::is_a_directory:
            return QStringLiteral("An Stelle der Datei steht ein Ordner");
        case std::errc::read_only_file_system:
            return QStringLiteral("Das Dateisystem ist schreibgeschützt");
        case std::errc::no_space_on_device:
            return QStringLiteral("Auf dem Datenträger ist kein Platz mehr frei");
        case std::errc::io_error:
            return QStringLiteral("Fehler beim Lesen oder Schreiben des Datenträgers");
        default:
            break;
        }
    }
    // Shows the original number rather than the mapped condition's, so that it can be looked up
    // among the system's own codes.
    return QStringLiteral("Systemfehler %1").arg(code.value());
}

QString with_system_detail(const QString& text, const std::exception& error) {
    // Both values go into one arg() call, so a "%1" or "%2" inside the text or the error's words
    // is not taken for a marker. what() is read in the local 8-bit encoding, whereas with_detail
    // reads its detail as UTF-8.
    return QStringLiteral("%1 (%2)").arg(text, QString::fromLocal8Bit(error.what()));
}

QString german_description(const std::exception& error) {
    // Must come before the system_error test: filesystem_error derives from system_error, and the
    // later branch would drop the path. A missing "a.txt" gives: Die Datei oder der Ordner ist
    // nicht vorhanden: "a.txt". Only the first path is shown, even for operations that involve
    // two.
    if (const auto* file_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return QStringLiteral("%1: \"%2\"")
            .arg(german_reason(file_error->code()), QString::fromStdString(file_error->path1().string()));
    if (const auto* system_error = dynamic_cast<const std::system_error*>(&error))
        return german_reason(system_error->code());
    if (const auto* read_error = dynamic_cast<const PrebuiltFileReadError*>(&error))
        return prebuilt_read_problem(*read_error);
    if (dynamic_cast<const PrebuiltFileWriteError*>(&error))
        return prebuilt_write_problem();
    return QStringLiteral("Unerwarteter Fehler");
}

QString adapter_failure_reason(adapter::FailureKind kind, const QString& adapter_name) {
    using adapter::FailureKind;
    // Has no default, so a compiler can warn when a new kind is left without a case. At run time
    // such a kind would get the sentence after the switch, the one Unavailable reaches by its
    // break.
    switch (kind) {
    case FailureKind::NoRight:
#ifdef _WIN32
        return QStringLiteral("Keine Berechtigung: Zandrel braucht Administratorrechte, um "
                              "Netzwerkschnittstellen zu ändern.");
#else
        // The rights lie with zandrel-helper and the network manager's own rules, not with the window.
        return QStringLiteral("Keine Berechtigung: Das System erlaubt diesem Benutzer nicht, die "
                              "Netzwerkschnittstelle zu ändern.");
#endif
    case FailureKind::InvalidAddress:
        return QStringLiteral("Die IP-Adresse wurde als ungültig abgelehnt.");
    case FailureKind::InvalidMask:
        return QStringLiteral("Die Subnetzmaske wurde als ungültig abgelehnt.");
    case FailureKind::InvalidGateway:
        return QStringLiteral("Das Gateway wurde als ungültig abgelehnt.");
    case FailureKind::NoCarrier:
        return QStringLiteral("Die Netzwerkschnittstelle hat keine Netzwerkverbindung (Netzwerkkabel nicht "
                              "angesteckt oder Gegenstelle ausgeschaltet).");
    case FailureKind::AddressInUse:
        return QStringLiteral("Die Adresse wird im Netz bereits von einem anderen Gerät verwendet.");
    case FailureKind::Refused:
        return QStringLiteral("Das System hat die Änderung abgelehnt.");
    case FailureKind::Gone:
        return QStringLiteral("Der Adapter %1 ist nicht mehr vorhanden.").arg(adapter_name);
    case FailureKind::TimeOut:
        return QStringLiteral("Der Netzwerkdienst hat nicht rechtzeitig geantwortet.");
    case FailureKind::NotConfirmed:
        return QStringLiteral(
            "Die Änderung wurde angenommen, die Netzwerkschnittstelle zeigt sie aber nicht.");
    case FailureKind::NotIdentified:
        return QStringLiteral("Die Netzwerkschnittstelle konnte nicht eindeutig zugeordnet werden.");
    case FailureKind::Unavailable:
        break;
    }
    return QStringLiteral("Der Dienst zur Konfiguration der Netzwerkschnittstellen ist nicht erreichbar.");
}

QString with_detail(const QString& text, const std::string& detail) {
    if (detail.empty())
        return text;
    return QStringLiteral("%1 (%2)").arg(text, QString::fromStdString(detail));
}

QString adapter_failure_text(const adapter::AdapterError& error, const QString& adapter_name) {
    return with_detail(adapter_failure_reason(error.kind, adapter_name), error.detail);
}

QString error_text(const std::exception& error) {
    // The description leaves out what(), so the error's own text appears once: a
    // std::runtime_error("x") becomes "Unerwarteter Fehler (x)".
    return with_system_detail(german_description(error), error);
}

} // namespace zandrel
