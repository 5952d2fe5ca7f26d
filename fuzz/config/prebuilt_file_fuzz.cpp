// Feeds arbitrary bytes to the prebuilt address reader. Damaged input must end in the read error and
// nothing else; whatever decodes must survive a round trip: its encoding decodes to the same rows and
// encodes again to the same bytes.

#include "config/prebuilt_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    zandrel::PrebuiltAddresses rows;
    try {
        rows = zandrel::decode_prebuilt_addresses(bytes);
    } catch (const zandrel::PrebuiltFileReadError&) {
        return 0;
    }
    const QByteArray encoded = zandrel::encode_prebuilt_addresses(rows);
    const zandrel::PrebuiltAddresses again = zandrel::decode_prebuilt_addresses(encoded);
    if (again != rows) {
        std::fprintf(stderr, "round trip changed the rows: %lld rows became %lld\n", (long long)rows.size(),
                     (long long)again.size());
        std::abort();
    }
    if (zandrel::encode_prebuilt_addresses(again) != encoded) {
        std::fprintf(stderr, "encoding the same rows twice gave different bytes\n");
        std::abort();
    }
    return 0;
}
