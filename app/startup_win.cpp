// Start-up's platform calls on Windows: the shell's administrator check, the elevated restart through
// the shell's "runas" verb and the debugger check. Nothing here needs Qt.

#include "app/startup.h"

// windows.h comes before the other Windows headers and stays apart from the standard ones.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::startup {
namespace {

// main()'s words are in the process's ANSI code page on Windows.
std::optional<std::wstring> from_ansi(const std::string& text) {
    if (text.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// The full path of this executable; paths may be longer than MAX_PATH.
std::optional<std::wstring> own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
    return std::nullopt;
}

std::optional<std::wstring> current_directory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0)
        return std::nullopt;
    std::wstring directory(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, directory.data());
    if (length == 0 || length >= size)
        return std::nullopt;
    directory.resize(length);
    return directory;
}

// One command-line word as the new instance's argument parser reads it back (the rules of
// CommandLineToArgvW): plain words stay as they are; a word with blanks, tabs or quotes, or an empty
// one, is quoted, with backslashes doubled where they precede a quote. Joining the bare words would
// split a word such as a path with a blank into several and let a quote in one word swallow the next.
std::wstring quote_command_line_word(const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return word;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double before a quote, which itself is escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // Backslashes before the closing quote are doubled so that they do not escape it.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

} // namespace

bool is_admin() {
    // IsUserAnAdmin is looked up rather than linked, so that a shell without it counts as "no
    // administrator" instead of keeping the program from loading.
    using IsUserAnAdminFunction = BOOL(WINAPI*)();
    const HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (shell == nullptr)
        return false;
    const auto function = reinterpret_cast<IsUserAnAdminFunction>(
        reinterpret_cast<void*>(GetProcAddress(shell, "IsUserAnAdmin")));
    const bool admin = function != nullptr && function() != FALSE;
    FreeLibrary(shell);
    return admin;
}

bool is_debugger_present() {
    return IsDebuggerPresent() != FALSE;
}

bool request_elevated_restart(const std::vector<std::string>& command_line) {
    const std::optional<std::wstring> executable = own_executable();
    if (!executable) {
        std::cerr
            << "zandrel: the restart with administrator rights failed: the program's own path is unknown\n";
        return false;
    }
    // Every word of the command line, the program word included, joined by single blanks, each quoted
    // only where the new instance would otherwise read it back as other words.
    std::wstring parameters;
    for (std::size_t i = 0; i < command_line.size(); ++i) {
        const std::optional<std::wstring> wide = from_ansi(command_line[i]);
        if (!wide) {
            std::cerr << "zandrel: the restart with administrator rights failed: unreadable command line\n";
            return false;
        }
        if (i > 0)
            parameters += L' ';
        parameters += quote_command_line_word(*wide);
    }
    // An elevated process does not inherit the working directory; without it the program would look
    // for its state files and images in the system folder.
    const std::optional<std::wstring> directory = current_directory();

    const HINSTANCE result = ShellExecuteW(nullptr, L"runas", executable->c_str(), parameters.c_str(),
                                           directory ? directory->c_str() : nullptr, SW_SHOWNORMAL);
    // Values above 32 mean the shell took the request; the user may still decline the prompt.
    if (reinterpret_cast<INT_PTR>(result) <= 32) {
        std::cerr << "zandrel: the restart with administrator rights failed: shell error "
                  << reinterpret_cast<INT_PTR>(result) << '\n';
        return false;
    }
    return true;
}

bool started_elevated() {
    // The shell gives the elevated instance no mark of its own; an administrator never gets here twice.
    return false;
}

void enter_working_folder() {
    // The elevated instance is handed the caller's working directory by the restart itself.
}

void prepare_elevated_instance() {}

void choose_font_engine() {
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool under_wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!under_wine || (platform && *platform))
        return;
    _putenv_s("QT_QPA_PLATFORM", "windows:fontengine=freetype");
}

std::vector<std::string> words_for_qt(const std::vector<std::string>& command_line) {
    // The elevated instance was started by the shell on the administrator's consent.
    return command_line;
}

void close_splash_screen() {
    // The program is started directly, never through a launcher that shows a splash screen.
}

} // namespace zandrel::startup
