#pragma once
// Writing interface keys into the real registry for the Windows backend's tests. Paths are relative to
// HKEY_LOCAL_MACHINE; a key is created when a value is first written into it.

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::test::interface_keys {

// A REG_MULTI_SZ value, as the TCP/IP service stores addresses.
void write_texts(const std::string& key_path, const std::string& value_name,
                 const std::vector<std::string>& texts);
// A REG_DWORD value.
void write_number(const std::string& key_path, const std::string& value_name, std::uint32_t number);
// The key with everything below it.
void delete_key(const std::string& key_path);

} // namespace zandrel::test::interface_keys
