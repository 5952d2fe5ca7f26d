#pragma once

// The file of prebuilt addresses: rows of four texts (name, IP address, subnet mask, gateway) kept in
// "prebuilt.p" in a small stack encoding of its own. The codec is pure (bytes in, rows out) so that tests,
// the benchmark and the fuzzer drive it without touching the disk; the two file operations wrap it.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace zandrel {

// Relative on purpose: the file lives in the working directory.
inline constexpr char PREBUILT_ADDRESS_FILE[] = "prebuilt.p";

// Rows in table order; every row holds exactly four texts.
using PrebuiltAddresses = QList<QStringList>;

// The file exists but cannot be read, or its content breaks the format. what() is a complete English
// sentence naming the file (when there is one), what was wrong and, for bad content, the byte offset;
// user_text() gives the same as a QString for a message box.
class PrebuiltFileReadError : public std::runtime_error {
public:
    PrebuiltFileReadError(const std::string& message, std::optional<std::uint64_t> offset = std::nullopt);

    QString user_text() const { return QString::fromUtf8(what()); }

    // Offset of the byte at which the content went wrong; empty when the file itself could not be read.
    std::optional<std::uint64_t> offset;
};

// The file could not be replaced (folder not writable, disk full, a folder in the way) or the rows cannot
// be encoded (a row without exactly four texts). The previous content of the file is left intact.
class PrebuiltFileWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    QString user_text() const { return QString::fromUtf8(what()); }
};

// The exact bytes of the file for these rows. Throws std::invalid_argument for a row that does not hold
// exactly four texts or a text whose UTF-8 form does not fit a four-byte length.
QByteArray encode_prebuilt_addresses(const PrebuiltAddresses& rows);

// The rows held by a whole file's bytes. Throws PrebuiltFileReadError (with the offset) for anything
// outside the format; never gives part of a list.
PrebuiltAddresses decode_prebuilt_addresses(const QByteArray& bytes);

// Reads the file: an empty list when no file of that name exists, PrebuiltFileReadError for every other
// failure. The path defaults to the working directory's file; tests pass their own.
PrebuiltAddresses load_prebuilt_addresses(const QString& path = QString::fromLatin1(PREBUILT_ADDRESS_FILE));

// Replaces the whole file atomically (temporary file in the same folder, then a rename), creating it when
// missing. Throws PrebuiltFileWriteError; on failure the old file is untouched.
void store_prebuilt_addresses(const PrebuiltAddresses& prebuilt_addresses,
                              const QString& path = QString::fromLatin1(PREBUILT_ADDRESS_FILE));

} // namespace zandrel
