// The Linux backend's parts that need no kernel: the stored keys it accepts and the values it refuses
// before anything changes.

#include "adapter/adapters_linux.h"
#include "adapter/link_change_linux.h"

#include <gtest/gtest.h>

namespace zandrel::adapter {
namespace {

TEST(StoredKey, ANameIsItselfAndAKeyOfThePreviousVersionIsItsDecodedName) {
    const std::string prefix = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
    const struct {
        std::string key, name;
    } cases[] = {
        {"eth0", "eth0"},
        {"enp0s31f6", "enp0s31f6"},
        {prefix + "{65746830-0000-0000-0000-000000000000}", "eth0"},
        {prefix + "{7a743000-0000-0000-0000-000000000000}", "zt0"}, // lower case, as a user may have typed
        // 15 bytes, the longest interface name
        {prefix + "{656E7030-7333-3166-3631-323334353600}", "enp0s31f6123456"},
        // Not of the old form: kept as it is and so found by nobody (the MAC address decides).
        {prefix + "{65746830-0000-0000-0000-000000000041}",
         prefix + "{65746830-0000-0000-0000-000000000041}"},
        {prefix + "{00000000-0000-0000-0000-000000000000}",
         prefix + "{00000000-0000-0000-0000-000000000000}"},
        {prefix + "{6574683-00000-0000-0000-000000000000}",
         prefix + "{6574683-00000-0000-0000-000000000000}"},
        {prefix + "{65746830-0000-0000-0000-0000000000}", prefix + "{65746830-0000-0000-0000-0000000000}"},
        {prefix + "{65746830-0000-0000-0000-00000000000G}",
         prefix + "{65746830-0000-0000-0000-00000000000G}"},
        {prefix + "{656E7030-7333-3166-3631-323334353637}",
         prefix + "{656E7030-7333-3166-3631-323334353637}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interface_name_of_key(c.key), c.name) << c.key;
}

} // namespace
} // namespace zandrel::adapter
