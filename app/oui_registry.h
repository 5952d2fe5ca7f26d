#pragma once

// The device makers of the IEEE OUI registry (MA-L), by the first three bytes of a MAC address. The
// registry's text file is several megabytes: it is read once, on a thread of its own, the first time
// a maker is asked for, so the GUI thread never waits for the disk. Until then, and for a prefix the
// file does not list, there is no maker; a missing or unreadable file simply names none.

#include <QObject>
#include <QString>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace zandrel {

// The registry file where the platform keeps one: Debian's ieee-data package on Linux; on Windows a
// copy beside the program, if anyone put one there. Empty when there is none to look for.
QString default_oui_file();

// The makers of a registry text ("XX-XX-XX   (hex)\t\tName" lines), by prefix (first byte highest).
std::unordered_map<std::uint32_t, std::string> read_oui_file(const QString& path);

class OuiRegistry : public QObject {
    Q_OBJECT
public:
    explicit OuiRegistry(QString path, QObject* parent = nullptr);
    // Waits for a read that is still running.
    ~OuiRegistry() override;

    // The maker of the MAC text's prefix, once the file has been read; starts the read on the first
    // call. A locally administered address (randomised by the device) has no maker.
    std::optional<QString> maker(const std::string& mac_address);

signals:
    // The read has finished: makers asked for before may be known now.
    void loaded();

private:
    void start_reading();

    const QString path;
    std::thread reader;
    bool reading_started = false;
    mutable std::mutex mutex;
    bool ready = false;
    std::unordered_map<std::uint32_t, std::string> makers; // guarded by mutex until ready
};

} // namespace zandrel
