#pragma once
// Text conversions shared by the Windows backends: this program's texts are UTF-8, the Windows calls
// take and give UTF-16.

// windows.h comes before the standard headers and stays apart from them.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstdio>
#include <optional>
#include <string>

namespace zandrel::win {

// No value for a text that is no valid UTF-8: it names no key, value or property.
inline std::optional<std::wstring> to_wide(const std::string& text) {
    if (text.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), length);
    return wide;
}

// Unpaired surrogates, which Windows texts may hold, become U+FFFD.
inline std::string to_utf8(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                        nullptr);
    return text;
}

// The system's description of a Win32 error code or HRESULT, one line.
inline std::string describe_error(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    char number[16];
    snprintf(number, sizeof number, "0x%08lx", code);
    return text.empty() ? std::string("error ") + number : to_utf8(text) + " (" + number + ")";
}

} // namespace zandrel::win
