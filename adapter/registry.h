#pragma once
// The four registry operations the interface registry reader relies on, mirroring the Win32 calls of
// the same purpose. One implementation per platform, picked by the build: the Windows registry, a view
// of the Linux kernel's live network state, or the in-memory fake that tests script.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::registry {

// An open key, or one of the predefined root keys. Opaque to callers.
using Key = std::uintptr_t;

// The predefined root key HKEY_LOCAL_MACHINE (same value as on Windows).
inline constexpr Key ROOT_LOCAL_MACHINE = 0x80000002u;

// Access rights, same values as on Windows.
inline constexpr std::uint32_t ACCESS_KEY_READ = 0x20019u;

// Status codes, same values as the Win32 error codes they stand for.
using Status = long;
inline constexpr Status STATUS_SUCCESS = 0;
inline constexpr Status STATUS_FILE_NOT_FOUND = 2;
inline constexpr Status STATUS_ACCESS_DENIED = 5;
inline constexpr Status STATUS_INVALID_HANDLE = 6;
inline constexpr Status STATUS_GENERAL_FAILURE = 31;
inline constexpr Status STATUS_MORE_DATA = 234;
inline constexpr Status STATUS_NO_MORE_ITEMS = 259;

enum class ValueType { Sz, MultiSz, Dword, Other };

// A value's type and data: text for Sz, the strings for MultiSz, the number for Dword, the raw
// bytes for Other. Every field has an initializer, so a value names only the fields of its type.
struct RawValue {
    ValueType type = ValueType::Other;
    std::string text{};
    std::vector<std::string> strings{};
    std::uint32_t number = 0;
    std::vector<std::uint8_t> data{};
};

// Values of each type, as a backend reports them.
inline RawValue sz(std::string text) {
    return {.type = ValueType::Sz, .text = std::move(text)};
}
inline RawValue multi_sz(std::vector<std::string> strings) {
    return {.type = ValueType::MultiSz, .strings = std::move(strings)};
}
inline RawValue dword(std::uint32_t number) {
    return {.type = ValueType::Dword, .number = number};
}
inline RawValue binary(std::vector<std::uint8_t> data) {
    return {.type = ValueType::Other, .data = std::move(data)};
}

// RegOpenKeyEx: on success sets `key`, which the caller must close.
Status open_key(Key root, const std::string& path, std::uint32_t access, Key& key);
// RegEnumKeyEx: the name of the sub-key at `index`; STATUS_NO_MORE_ITEMS past the last one.
Status enum_key(Key key, std::uint32_t index, std::string& name);
// RegQueryValueEx: STATUS_FILE_NOT_FOUND when there is no such value.
Status query_value(Key key, const std::string& value_name, RawValue& value);
// RegCloseKey.
Status close_key(Key key);

// A one-line description of a status, for diagnostics.
std::string describe_status(Status status);

// The words for the statuses that every backend without a system message table shares; such a
// backend names its own statuses and leaves the rest to this.
inline std::string describe_common_status(Status status) {
    switch (status) {
    case STATUS_SUCCESS:
        return "success";
    case STATUS_FILE_NOT_FOUND:
        return "the key or value does not exist";
    case STATUS_ACCESS_DENIED:
        return "access denied";
    case STATUS_INVALID_HANDLE:
        return "invalid key handle";
    case STATUS_NO_MORE_ITEMS:
        return "no more sub-keys";
    default:
        return "registry error " + std::to_string(status);
    }
}

} // namespace zandrel::registry
