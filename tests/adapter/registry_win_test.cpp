// The interface registry reader on the Windows registry itself: each test writes interface keys of
// its own below the Interfaces key with the Win32 calls and removes them again. Names carry the
// process id, so keys of other runs or of the system are never touched.

#include "adapter/network_helper.h"
#include "adapter/registry.h"

// windows.h comes before the standard headers and stays apart from them.
// clang-format off
#include <windows.h>
// clang-format on

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::test {
namespace {

// Each byte becomes one wide character unchanged, which is right for ASCII only. A key name
// outside ASCII therefore goes to create_wide as wide text from the start.
std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// One value to store: a list of strings (REG_MULTI_SZ), one string (REG_SZ), a number (REG_DWORD) or
// raw bytes of another type.
struct Value {
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;

    // Every string gets its own terminator and one more ends the list: {"a", "b"} is stored as a,
    // 0, b, 0, 0, which is 5 characters or 10 bytes with the 2-byte wchar_t of Windows. An empty
    // list is still one terminator, 2 bytes, and not a value of zero length.
    static Value multi(std::wstring name, const std::vector<std::wstring>& strings) {
        std::wstring joined;
        for (const auto& s : strings)
            joined += s + L'\0';
        joined += L'\0';
        return {std::move(name), REG_MULTI_SZ, bytes_of(joined)};
    }
    // The terminator is appended as a real character because bytes_of stores only what size()
    // counts. L"1" thus takes 4 bytes.
    static Value sz(std::wstring name, const std::wstring& text) {
        return {std::move(name), REG_SZ, bytes_of(text + L'\0')};
    }
    static Value dword(std::wstring name, DWORD number) {
        std::vector<BYTE> data(sizeof number);
        std::memcpy(data.data(), &number, sizeof number);
        return {std::move(name), REG_DWORD, data};
    }
    // Copies size() characters, so terminators inside the text are kept and the callers must
    // append the last one themselves.
    static std::vector<BYTE> bytes_of(const std::wstring& text) {
        const auto* begin = reinterpret_cast<const BYTE*>(text.data());
        return {begin, begin + text.size() * sizeof(wchar_t)};
    }
};

// Googletest makes a new fixture object for each test, so `created` starts empty and names only
// the keys of the running test. The tests write below HKEY_LOCAL_MACHINE and need the rights for
// that.
class InterfaceKeys : public ::testing::Test {
protected:
    // Sub-key names sort after the system's braced identifiers and in the order of `suffix`.
    std::string sub_key(const std::string& suffix) const {
        return "{zz-zandrel-test-" + std::to_string(GetCurrentProcessId()) + "-" + suffix + "}";
    }
    // The path is relative to HKEY_LOCAL_MACHINE, the same form that the search returns and the
    // readers take.
    std::string nic_path(const std::string& suffix) const {
        return std::string(INTERFACES_KEY_PATH) + "\\" + sub_key(suffix);
    }

    void create(const std::string& suffix, const std::vector<Value>& values) {
        create_wide(widen(sub_key(suffix)), values);
    }
    // Takes the name as wide text, so that it can hold any character. A failed ASSERT leaves only
    // this helper: no path is recorded, no value is written, and the calling test goes on with a
    // failure noted.
    void create_wide(const std::wstring& name, const std::vector<Value>& values) {
        const std::wstring path = widen(INTERFACES_KEY_PATH) + L"\\" + name;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        // Recorded before the values are written, so that TearDown removes the key even when
        // storing a value fails.
        created.push_back(path);
        for (const Value& v : values)
            EXPECT_EQ(RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(),
                                     static_cast<DWORD>(v.data.size())),
                      ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Runs after a failed assertion too, so a broken test leaves no keys that a later search could
    // find. RegDeleteTreeW removes each key together with its values.
    void TearDown() override {
        for (const std::wstring& path : created)
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    }

    std::vector<std::wstring> created;
};

TEST_F(InterfaceKeys, FoundPathAddressesTheSameKeyForEveryReader) {
    create("a", {Value::multi(L"IPAddress", {L"198.51.100.7", L"198.51.100.8"}),
                 Value::multi(L"SubnetMask", {L"255.255.255.0", L"255.255.0.0"}),
                 Value::multi(L"DefaultGateway", {L"198.51.100.1"}), Value::dword(L"EnableDHCP", 0)});

    // The path comes from the search and is then handed to all four readers. The key stores two
    // addresses and two masks, and the first of each is the expected answer.
    const std::optional<std::string> path = get_registry_path_of_nic("198.51.100.7");
    ASSERT_EQ(path, nic_path("a"));
    EXPECT_EQ(read_ip_address_from_registry(*path), "198.51.100.7");
    EXPECT_EQ(read_subnet_from_registry(*path), "255.255.255.0");
    EXPECT_EQ(read_gateway_from_registry(*path), "198.51.100.1");
    EXPECT_FALSE(read_dhcp_from_registry(*path));
}

TEST_F(InterfaceKeys, SearchComparesOnlyTheFirstAddressExactly) {
    create("a", {}); // no IPAddress at all
    create("b", {Value::multi(L"IPAddress", {})});
    create("c", {Value::multi(L"IPAddress", {L"198.51.100.20", L"198.51.100.21"})});
    create("d", {Value::multi(L"IPAddress", {L"198.51.100.21"})});
    create("e", {Value::multi(L"IPAddress", {L"198.51.100.21"})});

    // Keys without a usable value are passed over; of two matches the first enumerated wins.
    EXPECT_EQ(get_registry_path_of_nic("198.51.100.21"), nic_path("d"));
    for (const char* text : {" 198.51.100.20", "198.51.100.20 ", "198.51.100.2", "198.51.100.222", ""})
        EXPECT_EQ(get_registry_path_of_nic(text), std::nullopt) << "'" << text << "'";
}

TEST_F(InterfaceKeys, ValuesOfEveryRegistryType) {
    create("types", {Value::sz(L"IPAddress", L"198.51.100.30"), Value::multi(L"SubnetMask", {}),
                     Value{L"DefaultGateway", REG_BINARY, {198, 51, 100, 1}}});
    const std::string path = nic_path("types");
    EXPECT_EQ(read_ip_address_from_registry(path), "198.51.100.30");
    EXPECT_EQ(get_registry_path_of_nic("198.51.100.30"), path);
    EXPECT_EQ(read_subnet_from_registry(path), std::nullopt);
    EXPECT_EQ(read_gateway_from_registry(path), std::nullopt);
}

TEST_F(InterfaceKeys, DhcpIsOnOnlyForTheNumberOne) {
    struct Case {
        const char* suffix;
        std::vector<Value> values;
        bool expected;
    };
    // The type counts as well as the content: "bytes" holds the same four bytes as the number 1,
    // and "text" the digit 1, yet both mean off. The case "two" shows that being non-zero is not
    // enough.
    const std::vector<Case> cases = {
        {"one", {Value::dword(L"EnableDHCP", 1)}, true},
        {"zero", {Value::dword(L"EnableDHCP", 0)}, false},
        {"two", {Value::dword(L"EnableDHCP", 2)}, false},
        {"text", {Value::sz(L"EnableDHCP", L"1")}, false},
        {"bytes", {Value{L"EnableDHCP", REG_BINARY, {1, 0, 0, 0}}}, false},
        {"missing", {}, false},
    };
    for (const Case& c : cases) {
        create(c.suffix, c.values);
        EXPECT_EQ(read_dhcp_from_registry(nic_path(c.suffix)), c.expected) << c.suffix;
    }
}

TEST_F(InterfaceKeys, MissingKeyGivesNothing) {
    // No key is created under this suffix. The text readers report that as no value, whereas the
    // DHCP reader has only false for it, the same answer as for a stored 0.
    const std::string path = nic_path("never-created");
    EXPECT_EQ(read_ip_address_from_registry(path), std::nullopt);
    EXPECT_EQ(read_subnet_from_registry(path), std::nullopt);
    EXPECT_EQ(read_gateway_from_registry(path), std::nullopt);
    EXPECT_FALSE(read_dhcp_from_registry(path));
}

TEST_F(InterfaceKeys, KeyNamesOutsideAsciiSurviveTheRoundTrip) {
    const std::wstring name =
        L"{zz-zandrel-test-" + std::to_wstring(GetCurrentProcessId()) + L"-\u00e9\u4e2d}";
    create_wide(
        name, {Value::multi(L"IPAddress", {L"198.51.100.40"}), Value::multi(L"SubnetMask", {L"255.0.0.0"})});

    // The search must return the name as UTF-8: U+00E9 becomes the bytes c3 a9 and U+4E2D the
    // bytes e4 b8 ad. The last read passes that text back in, so the conversion has to work in
    // both directions.
    const std::optional<std::string> path = get_registry_path_of_nic("198.51.100.40");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, std::string(INTERFACES_KEY_PATH) + "\\{zz-zandrel-test-" +
                         std::to_string(GetCurrentProcessId()) + "-\xc3\xa9\xe4\xb8\xad}");
    EXPECT_EQ(read_subnet_from_registry(*path), "255.0.0.0");
}

TEST_F(InterfaceKeys, SeamGivesWin32StatusesAndClosesKeys) {
    create("seam", {Value::multi(L"IPAddress", {L"198.51.100.50"})});
    registry::Key key = 0;
    ASSERT_EQ(
        registry::open_key(registry::ROOT_LOCAL_MACHINE, nic_path("seam"), registry::ACCESS_KEY_READ, key),
        registry::STATUS_SUCCESS);
    registry::RawValue value;
    // A missing value gives the same status as a missing key, which is checked further down.
    EXPECT_EQ(registry::query_value(key, "NoSuchValue", value), registry::STATUS_FILE_NOT_FOUND);
    std::string name;
    // The key has a value but no sub-keys, so index 0 is already past the end.
    EXPECT_EQ(registry::enum_key(key, 0, name), registry::STATUS_NO_MORE_ITEMS);
    EXPECT_EQ(registry::close_key(key), registry::STATUS_SUCCESS);
    // Nothing may open a key between the two closes, since a reused handle slot could make the
    // second one succeed.
    EXPECT_NE(registry::close_key(key), registry::STATUS_SUCCESS) << "the key was closed already";

    EXPECT_EQ(
        registry::open_key(registry::ROOT_LOCAL_MACHINE, nic_path("absent"), registry::ACCESS_KEY_READ, key),
        registry::STATUS_FILE_NOT_FOUND);
    // The byte ff occurs nowhere in valid UTF-8, so the path cannot be converted to UTF-16 and the
    // conversion error is what comes back.
    EXPECT_EQ(
        registry::open_key(registry::ROOT_LOCAL_MACHINE, "SYSTEM\\\xff", registry::ACCESS_KEY_READ, key),
        ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_FALSE(registry::describe_status(registry::STATUS_FILE_NOT_FOUND).empty());
}

// Handle slots are reused once freed: a key opened after many reads gets the slot of the one opened
// before them only when every read has closed its keys again.
TEST_F(InterfaceKeys, ManyReadsOfMissingValuesLeaveNoKeyOpen) {
    create("handles", {});
    const std::string path = nic_path("handles");
    // Returns the number of a handle that is already closed. It serves only for comparison and
    // must not be used as a key.
    const auto probe_handle = [&] {
        registry::Key key = 0;
        EXPECT_EQ(registry::open_key(registry::ROOT_LOCAL_MACHINE, path, registry::ACCESS_KEY_READ, key),
                  registry::STATUS_SUCCESS);
        registry::close_key(key);
        return key;
    };
    read_gateway_from_registry(path); // the first call may load and keep libraries
    get_registry_path_of_nic("198.51.100.60");
    const registry::Key before = probe_handle();
    // The key has no values, so each reader takes its path for a missing value, the one where a
    // forgotten close would show. A key left open would keep its slot occupied and shift the
    // number that the last probe gets.
    for (int i = 0; i < 50; ++i) {
        read_ip_address_from_registry(path);
        read_subnet_from_registry(path);
        read_gateway_from_registry(path);
        read_dhcp_from_registry(path);
        get_registry_path_of_nic("198.51.100.60");
    }
    EXPECT_EQ(probe_handle(), before);
}

} // namespace
} // namespace zandrel::test
