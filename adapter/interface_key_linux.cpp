/*
 * Turns a link name into its key and back through one fixed layout, so both directions must change
 * together. The decoder reads digits by position, then encodes its result again and compares. The
 * encoder thus decides which spellings count.
 */
#include "adapter/interface_key_linux.h"

#include "common/hex.h"

#include <algorithm>
#include <cctype>

namespace zandrel::linux_net {

namespace {

constexpr std::size_t KEY_BYTES = 16;
constexpr std::size_t KEY_NAME_LENGTH = 2 + 2 * KEY_BYTES + 4; // braces, digits, dashes

// Before the bytes at these positions the identifier has a dash.
bool dash_before(std::size_t byte) {
    return byte == 4 || byte == 6 || byte == 8 || byte == 10;
}

} // namespace

std::string interface_key_name(const std::string& link_name) {
    std::string name = "{";
    for (std::size_t i = 0; i < KEY_BYTES; ++i) {
        if (dash_before(i))
            name += '-';
        name += hex_byte(i < link_name.size() ? static_cast<std::uint8_t>(link_name[i]) : 0);
    }
    return name + "}";
}

std::optional<std::string> link_of_interface_key(const std::string& key_name) {
    if (key_name.size() != KEY_NAME_LENGTH || key_name.front() != '{' || key_name.back() != '}')
        return std::nullopt;
    std::string link_name;
    std::size_t at = 1;
    for (std::size_t i = 0; i < KEY_BYTES; ++i) {
        // `at` moves only where a dash is due, since && skips the increment elsewhere; the length
        // check keeps `at + 1` in range.
        if (dash_before(i) && key_name[at++] != '-')
            return std::nullopt;
        const std::optional<std::uint8_t> high = hex_digit_value(key_name[at]);
        const std::optional<std::uint8_t> low = hex_digit_value(key_name[at + 1]);
        at += 2;
        if (!high || !low)
            return std::nullopt;
        link_name += static_cast<char>(*high << 4 | *low);
    }
    // Without a zero byte, find gives npos and min keeps all 16 bytes.
    link_name.resize(std::min(link_name.size(), link_name.find('\0'))); // the padding
    // Digits 65 74 68 00 31 were cut to "eth", whose key has 00 for the 31, so they are refused
    // here.
    if (link_name.empty() || !equal_ignoring_case(interface_key_name(link_name), key_name))
        return std::nullopt;
    return link_name;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    // Passing both ends makes different lengths unequal; toupper is undefined for negative char
    // values, hence the casts.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    });
}

} // namespace zandrel::linux_net
