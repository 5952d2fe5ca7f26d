/*
 * Turns the first three bytes of a MAC address into a maker's name. The first lookup that passes
 * the address checks starts a thread, which parses the file into a local map, moves it into the
 * shared one under the mutex and then queues the loaded signal. Lookups take the same mutex and
 * return nothing until that map is in place, so a caller has to ask again after loaded.
 */
#include "app/oui_registry.h"

#include "common/hex.h"
#include "common/mac_address.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace zandrel {

QString default_oui_file() {
#ifdef _WIN32
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/oui.txt");
    return QFileInfo::exists(beside) ? beside : QString();
#else
    return QStringLiteral("/usr/share/ieee-data/oui.txt");
#endif
}

namespace {

// "XX-XX-XX" at the start of the line, then "(hex)" and the maker's name.
std::optional<std::pair<std::uint32_t, std::string>> parse_oui_line(const QByteArray& line) {
    if (line.size() < 8 || line[2] != '-' || line[5] != '-')
        return std::nullopt;
    std::uint32_t prefix = 0;
    // Skips the dashes at 2 and 5; each digit shifts in four bits, so "00-1A-2B" becomes 0x001A2B.
    for (int i : {0, 1, 3, 4, 6, 7}) {
        const std::optional<std::uint8_t> digit = hex_digit_value(line[i]);
        if (!digit)
            return std::nullopt;
        prefix = prefix << 4 | *digit;
    }
    const qsizetype marker = line.indexOf("(hex)", 8);
    if (marker < 0)
        return std::nullopt;
    const QByteArray name = line.mid(marker + 5).trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return std::pair{prefix, name.toStdString()};
}

} // namespace

std::unordered_map<std::uint32_t, std::string> read_oui_file(const QString& path) {
    std::unordered_map<std::uint32_t, std::string> makers;
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return makers;
    makers.reserve(40'000);
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // insert keeps the first name when a prefix occurs twice.
        if (auto entry = parse_oui_line(line))
            makers.insert(std::move(*entry));
    }
    return makers;
}

OuiRegistry::OuiRegistry(QString path, QObject* parent)
    : QObject(parent)
    , path(std::move(path)) {}

OuiRegistry::~OuiRegistry() {
    // Destroying a joinable std::thread would terminate the program, and the thread still uses the
    // members.
    if (reader.joinable())
        reader.join();
}

void OuiRegistry::start_reading() {
    // Not guarded by the mutex, so maker must be called from one thread only; a second start would
    // assign over a joinable thread and terminate.
    reading_started = true;
    reader = std::thread([this] {
        // read_oui_file throws nothing but std::bad_alloc; a thread must not die of that either.
        std::unordered_map<std::uint32_t, std::string> read;
        try {
            read = read_oui_file(path);
        } catch (const std::exception&) {
            // A failed read still ends as ready, with an empty map, and is not tried again.
            read.clear();
        }
        {
            std::lock_guard lock(mutex);
            makers = std::move(read);
            ready = true;
        }
        // Queued to the registry's thread; dropped with the registry if it is destroyed first (the
        // destructor joins this thread before the object goes).
        QMetaObject::invokeMethod(this, &OuiRegistry::loaded, Qt::QueuedConnection);
    });
}

std::optional<QString> OuiRegistry::maker(const std::string& mac_address) {
    const auto mac = MacAddress::parse(mac_address);
    // Tested before the read starts, so such an address never triggers it: 0xDA & 0x02 is 2, hence
    // no maker.
    if (!mac || (mac->bytes[0] & 0x02) != 0)
        return std::nullopt;
    if (!reading_started)
        start_reading();
    // Must build the same key as parse_oui_line: bytes 00, 1A, 2B give 0x001A2B.
    const std::uint32_t prefix = static_cast<std::uint32_t>(mac->bytes[0]) << 16 |
                                 static_cast<std::uint32_t>(mac->bytes[1]) << 8 | mac->bytes[2];
    std::lock_guard lock(mutex);
    if (!ready)
        return std::nullopt;
    auto found = makers.find(prefix);
    if (found == makers.end())
        return std::nullopt;
    return QString::fromStdString(found->second);
}

} // namespace zandrel
