#pragma once
// The names of the Linux backend's interface keys. A link's key is a braced identifier in the form of
// a GUID made of the link's name: the name's bytes (at most 15) in hexadecimal, padded with zero bytes
// to 16, in upper case, grouped 8-4-4-4-12. So "eth0" is {65746830-0000-0000-0000-000000000000}: the
// same link keeps the same key as long as it keeps its name, and the key name gives the link back
// without a table. The registry view (registry_linux.cpp) lists these keys; the configurations
// (wmi_linux.cpp) give them as their SettingID.

#include <optional>
#include <string>

namespace zandrel::linux_net {

std::string interface_key_name(const std::string& link_name);

// The link a key name stands for. Only the canonical spelling names a link (either case; no bytes
// after the padding); any other name gives no value.
std::optional<std::string> link_of_interface_key(const std::string& key_name);

// Key and value names compare without regard to case, as in the registry.
bool equal_ignoring_case(const std::string& a, const std::string& b);

} // namespace zandrel::linux_net
