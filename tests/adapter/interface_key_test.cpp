// The names of the Linux backend's interface keys, both ways; no kernel needed.

#include "adapter/interface_key_linux.h"

#include <gtest/gtest.h>

namespace zandrel::test {
namespace {

TEST(InterfaceKey, NamesAndLinksGoBothWays) {
    const struct {
        std::string link;
        std::string key;
    } cases[] = {
        {"eth0", "{65746830-0000-0000-0000-000000000000}"},
        {"zt1", "{7A743100-0000-0000-0000-000000000000}"},
        {"enp0s31f6-vlan9", "{656E7030-7333-3166-362D-766C616E3900}"}, // the longest name a link has
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(linux_net::interface_key_name(c.link), c.key);
        EXPECT_EQ(linux_net::link_of_interface_key(c.key), c.link);
    }
}

TEST(InterfaceKey, OnlyCanonicalNamesGiveALink) {
    EXPECT_EQ(linux_net::link_of_interface_key("{7a743100-0000-0000-0000-000000000000}"), "zt1"); // any case
    for (const std::string key : {
             "{00000000-0000-0000-0000-000000000000}", // no name at all
             "{7A740031-0000-0000-0000-000000000000}", // a byte after the padding
             "{7A743100-0000-0000-0000-000000000041}",
             "{7A743100-0000-0000-0000-00000000000}",   // short
             "{7A743100-0000-0000-0000-0000000000000}", // long
             "{7A7431000-000-0000-0000-000000000000}",  // dash misplaced
             "{7A743100-0000-0000-0000-00000000000G}",
             "7A743100-0000-0000-0000-000000000000",
             "",
         }) {
        EXPECT_FALSE(linux_net::link_of_interface_key(key)) << key;
    }
}

} // namespace
} // namespace zandrel::test
