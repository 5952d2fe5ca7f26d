#include "adapter/selected_adapter.h"

#include "adapter/state_file.h"

#include <filesystem>

namespace zandrel {

namespace fs = std::filesystem;

namespace {

// Both files are replaced atomically and never through a link (see state_file.h); the loaders refuse
// anything but a small regular file of the user's own.
void store_text(const char* file_name, const std::string& text) {
    state_file::replace_state_file(fs::path(file_name), text);
}

std::optional<std::string> load_text(const char* file_name, std::size_t min_length) {
    std::optional<std::string> content = state_file::read_state_file(fs::path(file_name));
    if (!content || content->size() < min_length)
        return std::nullopt;
    return content;
}

} // namespace

void store_selected_mac_address(const std::string& mac_address) {
    store_text(SELECTED_MAC_PATH_FILE, mac_address);
}

std::optional<std::string> load_selected_mac_address() {
    return load_text(SELECTED_MAC_PATH_FILE, SELECTED_MAC_MIN_LENGTH);
}

void store_nic_path(const std::string& path) {
    store_text(SELECTED_NIC_PATH_FILE, path);
}

std::optional<std::string> load_nic_path() {
    return load_text(SELECTED_NIC_PATH_FILE, SELECTED_NIC_PATH_MIN_LENGTH);
}

namespace {

// Windows keeps a nic path there, which is never short; Linux keeps the interface name, which may be as
// short as "lo" or "eth0", so only an empty file counts as nothing stored.
std::optional<std::string> load_adapter_key() {
#ifdef _WIN32
    return load_nic_path();
#else
    return load_text(SELECTED_NIC_PATH_FILE, 1);
#endif
}

} // namespace

std::optional<adapter::AdapterId> load_selected_adapter() {
    const std::optional<std::string> mac_text = load_selected_mac_address();
    if (!mac_text)
        return std::nullopt;
    const std::optional<MacAddress> mac = MacAddress::parse(*mac_text);
    if (!mac)
        return std::nullopt;
    return adapter::AdapterId{*mac, load_adapter_key().value_or(std::string())};
}

void store_selected_adapter(const adapter::AdapterId& adapter) {
#ifdef _WIN32
    store_selected_mac_address(adapter.mac.to_string(LetterCase::Upper));
#else
    store_selected_mac_address(adapter.mac.to_string());
#endif
    store_nic_path(adapter.key);
}

} // namespace zandrel
