// The registry operations on the Windows registry itself. Texts cross this seam as UTF-8 and the
// registry is asked through its wide-character calls, so key names and values outside ASCII arrive
// unchanged.

#include "adapter/registry.h"
#include "adapter/win_text.h"

// windows.h comes before the standard headers and stays apart from them.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::registry {
namespace {

// The predefined keys are small negative numbers on Windows (HKEY_LOCAL_MACHINE is 0x80000002
// sign-extended to pointer width); the seam carries them as the 32-bit value.
HKEY to_hkey(Key key) {
    if (key >= 0x80000000u && key <= 0x8000000Fu)
        return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(key))));
    return reinterpret_cast<HKEY>(key);
}

// REG_MULTI_SZ data: strings ended by a null character, the list ended by an empty one. Data written
// without its final terminators still counts up to its end.
std::vector<std::string> split_multi_sz(const std::wstring& data) {
    std::vector<std::string> strings;
    std::size_t begin = 0;
    while (begin < data.size()) {
        std::size_t end = data.find(L'\0', begin);
        if (end == std::wstring::npos)
            end = data.size();
        if (end == begin)
            break;
        strings.push_back(win::to_utf8(data.substr(begin, end - begin)));
        begin = end + 1;
    }
    return strings;
}

std::wstring wide_data(const std::vector<std::uint8_t>& bytes) {
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    return text;
}

} // namespace

Status open_key(Key root, const std::string& path, std::uint32_t access, Key& key) {
    const std::optional<std::wstring> wide_path = win::to_wide(path);
    if (!wide_path)
        return ERROR_NO_UNICODE_TRANSLATION;
    HKEY opened = nullptr;
    const LSTATUS status = RegOpenKeyExW(to_hkey(root), wide_path->c_str(), 0, access, &opened);
    if (status == ERROR_SUCCESS)
        key = reinterpret_cast<Key>(opened);
    return status;
}

Status enum_key(Key key, std::uint32_t index, std::string& name) {
    // Key names are at most 255 characters.
    wchar_t buffer[256];
    DWORD length = 256;
    const LSTATUS status =
        RegEnumKeyExW(to_hkey(key), index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_SUCCESS)
        name = win::to_utf8(std::wstring(buffer, length));
    return status;
}

Status query_value(Key key, const std::string& value_name, RawValue& value) {
    const std::optional<std::wstring> wide_name = win::to_wide(value_name);
    if (!wide_name)
        return ERROR_NO_UNICODE_TRANSLATION;

    DWORD type = REG_NONE;
    DWORD size = 0;
    std::vector<std::uint8_t> data;
    LSTATUS status = RegQueryValueExW(to_hkey(key), wide_name->c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between asking its size and reading it; ask again a few times.
    for (int attempt = 0; status == ERROR_SUCCESS || status == ERROR_MORE_DATA; ++attempt) {
        if (attempt == 4)
            return ERROR_MORE_DATA;
        data.resize(size);
        status = RegQueryValueExW(to_hkey(key), wide_name->c_str(), nullptr, &type, data.data(), &size);
        if (status == ERROR_SUCCESS) {
            data.resize(size);
            break;
        }
    }
    if (status != ERROR_SUCCESS)
        return status;

    value = RawValue{};
    switch (type) {
    case REG_SZ: {
        std::wstring text = wide_data(data);
        // Stored with or without its terminator; the text ends at the first null character.
        const std::size_t end = text.find(L'\0');
        if (end != std::wstring::npos)
            text.resize(end);
        value.type = ValueType::Sz;
        value.text = win::to_utf8(text);
        break;
    }
    case REG_MULTI_SZ:
        value.type = ValueType::MultiSz;
        value.strings = split_multi_sz(wide_data(data));
        break;
    case REG_DWORD:
        if (data.size() == sizeof(std::uint32_t)) {
            value.type = ValueType::Dword;
            std::memcpy(&value.number, data.data(), sizeof value.number);
            break;
        }
        // A "number" of the wrong size is no number.
        [[fallthrough]];
    default:
        value.type = ValueType::Other;
        value.data = std::move(data);
        break;
    }
    return ERROR_SUCCESS;
}

Status close_key(Key key) {
    return RegCloseKey(to_hkey(key));
}

std::string describe_status(Status status) {
    return win::describe_error(static_cast<unsigned long>(status));
}

} // namespace zandrel::registry
