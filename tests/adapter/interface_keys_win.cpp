/*
 * Puts values into keys under HKEY_LOCAL_MACHINE and removes whole keys again. Both writers turn
 * their argument into raw bytes and pass them to one function, which opens or creates the key,
 * sets the value and closes the key, so no handle outlives a call. A failed write throws with the
 * path in its message; the result of a deletion is not looked at.
 */
#include "tests/adapter/interface_keys_win.h"

#include "adapter/win_text.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <stdexcept>

namespace zandrel::test::interface_keys {

namespace {

HKEY create_key(const std::string& key_path) {
    HKEY key = nullptr;
    const std::wstring path = *win::to_wide(key_path);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot create " + key_path);
    return key;
}

void set_value(const std::string& key_path, const std::string& value_name, DWORD type, const void* data,
               std::size_t size) {
    HKEY key = create_key(key_path);
    const std::wstring name = *win::to_wide(value_name);
    const LSTATUS status =
        RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    // Closed before the status is looked at, so that the throw below leaves no open handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("cannot write " + value_name + " of " + key_path);
}

} // namespace

void write_texts(const std::string& key_path, const std::string& value_name,
                 const std::vector<std::string>& texts) {
    std::wstring joined;
    for (const std::string& text : texts)
        joined += *win::to_wide(text) + L'\0';
    joined += L'\0';
    set_value(key_path, value_name, REG_MULTI_SZ, joined.data(), joined.size() * sizeof(wchar_t));
}

void write_number(const std::string& key_path, const std::string& value_name, std::uint32_t number) {
    const DWORD value = number;
    set_value(key_path, value_name, REG_DWORD, &value, sizeof value);
}

void delete_key(const std::string& key_path) {
    const std::wstring path = *win::to_wide(key_path);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
}

} // namespace zandrel::test::interface_keys
