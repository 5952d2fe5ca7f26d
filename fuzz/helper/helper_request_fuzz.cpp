// Feeds arbitrary bytes to the helper's request and answer decoders. A request that decodes must encode
// back to the very same bytes: the decoder accepts one spelling of each request only, so nothing it
// lets through can mean something other than what the helper acts on.
#include "helper/protocol.h"

#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto request = zandrel::helper::decode_request(bytes);
    if (const auto* decoded = std::get_if<zandrel::helper::Request>(&request)) {
        const std::vector<std::uint8_t> again = zandrel::helper::encode(*decoded);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data))
            std::abort();
    }
    (void)zandrel::helper::decode_answer(bytes);
    (void)zandrel::helper::serial_of(bytes);
    return 0;
}
