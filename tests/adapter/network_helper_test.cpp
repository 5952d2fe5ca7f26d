// The adapter access operations against the in-memory registry and configuration service.

#include "adapter/fake_backend.h"
#include "adapter/network_helper.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace fs = std::filesystem;

namespace zandrel::test {
namespace {

using wmi::MethodArgument;

// Runs each test in a fresh, empty working directory, since the state files are bare names.
class WorkingDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is kept first so that TearDown can go back to it. The new name joins a
        // clock reading with a serial: the clock keeps runs of the program apart, and the serial,
        // 1 for the first test, keeps two tests apart that read the same tick.
        previous = fs::current_path();
        static int serial = 0;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir = fs::temp_directory_path() /
              ("zandrel-adapter-test-" + std::to_string(stamp) + "-" + std::to_string(++serial));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        // The process leaves the directory before deleting it. Windows refuses to remove a
        // process's current directory, and elsewhere the next SetUp would ask for the path of a
        // directory that no longer exists.
        fs::current_path(previous);
        fs::remove_all(dir);
    }

    // Binary mode keeps "\r\n" and zero bytes exactly as given on every platform. The unnamed
    // stream is closed at the end of the statement, so the bytes are written out before the
    // caller's next load. Earlier content is truncated.
    static void write_file(const char* name, const std::string& content) {
        std::ofstream(name, std::ios::binary) << content;
    }
    // A file that cannot be opened gives an empty string here, the same as an empty file. Tests
    // that must tell the two apart ask fs::exists or fs::file_size.
    static std::string read_file(const char* name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path previous, dir;
};

// --- Selected adapter store -------------------------------------------------------------------------

struct StoredFile {
    // One row per state file, with plain function pointers so that the same tests run against both
    // load and store pairs. `min_length` is the smallest size in bytes that `load` accepts;
    // anything shorter counts as nothing stored.
    const char* name;
    std::optional<std::string> (*load)();
    void (*store)(const std::string&);
    std::size_t min_length;
};

const StoredFile STORED_FILES[] = {
    {SELECTED_MAC_PATH_FILE, load_selected_mac_address, store_selected_mac_address, 8},
    {SELECTED_NIC_PATH_FILE, load_nic_path, store_nic_path, 10},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StoredFile. Without it a failing test would show the parameter as raw bytes.
void PrintTo(const StoredFile& f, std::ostream* os) {
    *os << f.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from WorkingDirectory.
class SelectedAdapterStore : public WorkingDirectory, public ::testing::WithParamInterface<StoredFile> {};

TEST_P(SelectedAdapterStore, LoadsWhatTheFileHoldsFromTheShortestAcceptedLengthOn) {
    const StoredFile& f = GetParam();
    EXPECT_EQ(f.load(), std::nullopt) << "no file";

    // The limit is tested from both sides. With a min_length of 8, substr(1) leaves 7 characters,
    // which load as no value, while all 8 come back unchanged; for the other file the pair is 9
    // and 10.
    const std::string shortest(f.min_length, 'x');
    // The last case holds a zero byte and needs its explicit length of 11: built from the bare
    // literal, the string would end after "ab" and be too short. It passes only if load goes by
    // the file's size and not by a terminator.
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    } cases[] = {
        {"", std::nullopt},
        {shortest.substr(1), std::nullopt},
        {shortest, shortest},
        {"AA:BB:CC:DD:EE:FF \r\n", "AA:BB:CC:DD:EE:FF \r\n"}, // nothing trimmed or normalised
        {std::string("ab\0cdefghij", 11), std::string("ab\0cdefghij", 11)},
    };
    for (const Case& c : cases) {
        write_file(f.name, c.content);
        EXPECT_EQ(f.load(), c.expected) << "content of " << c.content.size() << " bytes";
    }
}

TEST_P(SelectedAdapterStore, StoreReplacesTheWholeFileWithTheTextAlone) {
    const StoredFile& f = GetParam();
    // The first text is longer on purpose, 24 bytes against 17. A store that overwrote without
    // truncating would leave 7 old bytes at the end, which the size check below would show.
    f.store("SYSTEM\\Long\\{0123456789}");
    f.store("AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(read_file(f.name), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(fs::file_size(f.name), 17u);
    EXPECT_EQ(f.load(), "AA:BB:CC:DD:EE:FF");

    // Storing an empty text is how a selection is cleared: the file stays, with 0 bytes, and load
    // reports no value because that is below the minimum length.
    f.store("");
    EXPECT_EQ(fs::file_size(f.name), 0u);
    EXPECT_EQ(f.load(), std::nullopt);
}

TEST_P(SelectedAdapterStore, FileSystemErrorsReachTheCaller) {
    const StoredFile& f = GetParam();
    // A missing file is an ordinary "nothing selected", but a path that exists and cannot be read
    // as a file is an error. Load must throw here and not return nullopt, or the caller could not
    // tell the two apart.
    fs::create_directory(f.name); // a folder bears the file's name
    EXPECT_THROW(f.load(), fs::filesystem_error);
    EXPECT_THROW(f.store("AA:BB:CC:DD:EE:FF"), fs::filesystem_error);
}

// The test names hang on the order of STORED_FILES: index 0 must remain the MAC file, or the
// results appear under the wrong name.
INSTANTIATE_TEST_SUITE_P(BothFiles, SelectedAdapterStore, ::testing::ValuesIn(STORED_FILES),
                         [](const auto& info) { return info.index == 0 ? "MacText" : "NicPath"; });

TEST_F(WorkingDirectory, TheTwoStateFilesAreIndependent) {
    store_selected_mac_address("AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(load_nic_path(), std::nullopt);
    // The names are spelled out and not taken from the constants, so a changed constant fails
    // here. Renaming a file would lose the selection that users have already stored.
    EXPECT_TRUE(fs::exists("mac_selected_nic.dat"));
    EXPECT_FALSE(fs::exists("reg_path_selected_nic.dat"));
}

// --- Interface registry reader ----------------------------------------------------------------------

class RegistryReader : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // Runs after each test of this fixture and of those derived from it, including tests that
    // return early, so every path through a reader has to close the keys it opened.
    void TearDown() override { EXPECT_EQ(fake::open_key_count(), 0) << "a key was left open"; }
    static std::string path(const std::string& name) { return fake::interface_key_path(name); }
};

TEST_F(RegistryReader, ValueReadersGiveTheFirstTextOrNoValue) {
    const std::string key = path("{K}");
    fake::add_key(key);
    fake::set_value(key, "IPAddress", fake::multi_sz({"10.0.0.2", "10.0.0.3"}));
    fake::set_value(key, "SubnetMask", fake::sz("255.255.255.0")); // REG_SZ: the whole text
    fake::set_value(key, "DefaultGateway", fake::multi_sz({}));    // holds no string
    EXPECT_EQ(read_ip_address_from_registry(key), "10.0.0.2");
    EXPECT_EQ(read_subnet_from_registry(key), "255.255.255.0");
    EXPECT_EQ(read_gateway_from_registry(key), std::nullopt);

    fake::set_value(key, "DefaultGateway", fake::dword(7)); // neither text type
    EXPECT_EQ(read_gateway_from_registry(key), std::nullopt);
    fake::set_value(key, "DefaultGateway", fake::binary({1, 2}));
    EXPECT_EQ(read_gateway_from_registry(key), std::nullopt);

    // A key that does not exist reads just like a key without the value: no text, and DHCP off.
    // The readers do not report which of the two it was.
    const std::string missing = path("{MISSING}");
    EXPECT_EQ(read_ip_address_from_registry(missing), std::nullopt);
    EXPECT_EQ(read_subnet_from_registry(missing), std::nullopt);
    EXPECT_EQ(read_gateway_from_registry(missing), std::nullopt);
    EXPECT_FALSE(read_dhcp_from_registry(missing));
}

// The type counts as well as the number: the text "1" and the four bytes 1, 0, 0, 0, which are a
// little-endian 1, both read as off.
TEST_F(RegistryReader, DhcpIsOnOnlyForTheNumberOne) {
    const std::string key = path("{K}");
    fake::add_key(key);
    EXPECT_FALSE(read_dhcp_from_registry(key)) << "missing";
    const std::pair<registry::RawValue, bool> cases[] = {
        {fake::dword(1), true}, {fake::dword(0), false},        {fake::dword(2), false},
        {fake::sz("1"), false}, {fake::multi_sz({"1"}), false}, {fake::binary({1, 0, 0, 0}), false},
    };
    for (const auto& [value, expected] : cases) {
        fake::set_value(key, "EnableDHCP", value);
        EXPECT_EQ(read_dhcp_from_registry(key), expected);
    }
    fake::deny_access(key);
    // The loop ends on binary data that reads as off anyway. Setting the one value that means on
    // leaves the denied access as the only reason for the false below.
    fake::set_value(key, "EnableDHCP", fake::dword(1));
    EXPECT_FALSE(read_dhcp_from_registry(key)) << "unreadable key";
}

TEST_F(RegistryReader, ManyReadsOfMissingValuesLeaveNoKeyOpen) {
    fake::add_key(path("{K}"));
    // The key exists but lacks the value, so each pass opens it and then finds nothing. A close
    // skipped on that path would add up to a count of 100.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(read_gateway_from_registry(path("{K}")), std::nullopt);
    EXPECT_EQ(fake::open_key_count(), 0);
}

// `expected_key` is the bare key name, which the test expands with path(); nullopt means that the
// search must find nothing.
struct SearchCase {
    const char* name;
    const char* searched;
    std::optional<std::string> expected_key;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.name;
}

class KeySearch : public RegistryReader, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(KeySearch, FindsTheFirstKeyWhoseFirstAddressMatchesExactly) {
    // The first three keys offer no readable address and stand before the matches, so the search
    // must pass over them and go on. Keys are visited in the order they are added: {DUPLICATE}
    // sorts before {FIRST}, yet {FIRST} is the expected result.
    fake::add_key(path("{NOADDRESS}"));
    fake::add_key(path("{EMPTY}"));
    fake::set_value(path("{EMPTY}"), "IPAddress", fake::multi_sz({}));
    fake::add_key(path("{DENIED}"));
    fake::set_value(path("{DENIED}"), "IPAddress", fake::multi_sz({"10.9.9.9"}));
    fake::deny_access(path("{DENIED}"));
    fake::add_interface_key("{SECOND}", "192.168.1.5");
    // Puts the searched address second in a key that comes before {FIRST}. A search that looked at
    // every string of the value would return {SECOND} for 123.123.123.123.
    fake::set_value(path("{SECOND}"), "IPAddress", fake::multi_sz({"192.168.1.5", "123.123.123.123"}));
    fake::add_interface_key("{FIRST}", "123.123.123.123");
    fake::add_interface_key("{DUPLICATE}", "123.123.123.123");
    fake::add_interface_key("{SZ}", std::nullopt);
    fake::set_value(path("{SZ}"), "IPAddress", fake::sz("172.16.0.1"));

    const std::optional<std::string> found = get_registry_path_of_nic(GetParam().searched);
    if (!GetParam().expected_key) {
        EXPECT_EQ(found, std::nullopt);
        return;
    }
    ASSERT_EQ(found, path(*GetParam().expected_key));
    // The path addresses the same key for the readers.
    EXPECT_EQ(read_ip_address_from_registry(*found), GetParam().searched);
}

// The blank cases show that the searched text is not trimmed. The empty one must not match
// {NOADDRESS} or {EMPTY}: having no address is different from having an empty one.
const SearchCase SEARCH_CASES[] = {
    {"FirstOfTwoMatches", "123.123.123.123", "{FIRST}"},
    {"RegSzAddress", "172.16.0.1", "{SZ}"},
    {"OnlyASecondAddress", "123.123.123.124", std::nullopt},
    {"LeadingBlank", " 123.123.123.123", std::nullopt},
    {"TrailingBlank", "123.123.123.123 ", std::nullopt},
    {"UnreadableKeyIsPassedOver", "10.9.9.9", std::nullopt},
    {"Empty", "", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cases, KeySearch, ::testing::ValuesIn(SEARCH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryReader, SearchStopsAtTheFirstMatch) {
    fake::add_interface_key("{A}", "10.0.0.1");
    fake::add_interface_key("{B}", "10.0.0.2");
    fake::add_interface_key("{C}", "10.0.0.2");
    ASSERT_EQ(get_registry_path_of_nic("10.0.0.2"), path("{B}"));
    // The log lists the parent key first and then each key as it is visited. {C} has the same
    // address as {B} but must not appear, since the search ends at {B}.
    const std::vector<std::string> expected = {INTERFACES_KEY_PATH, path("{A}"), path("{B}")};
    EXPECT_EQ(fake::opened_key_log(), expected);
}

TEST_F(RegistryReader, SearchWithoutAnInterfacesKeyFindsNothing) {
    // This search has to run before any interface key is added, while the parent key is still
    // absent. The second one meets a parent that exists but cannot be opened; both give nullopt
    // and no exception.
    EXPECT_EQ(get_registry_path_of_nic("10.0.0.1"), std::nullopt);
    fake::add_interface_key("{A}", "10.0.0.1");
    fake::deny_access(INTERFACES_KEY_PATH);
    EXPECT_EQ(get_registry_path_of_nic("10.0.0.1"), std::nullopt);
}

// --- Adapter configurator ---------------------------------------------------------------------------

class Configurator : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // A `mac` of nullopt makes a configuration without a MAC address. `key` names the interface
    // key that the adapter writes its settings to; tests that look only at the method calls leave
    // it empty.
    static fake::Adapter adapter(std::optional<std::string> mac, std::string description,
                                 std::string key = {}) {
        fake::Adapter a;
        a.MACAddress = std::move(mac);
        a.Description = std::move(description);
        a.key_name = std::move(key);
        return a;
    }
};

TEST_F(Configurator, ListsEveryConfigurationInOrderAndLooksUpByExactMacText) {
    fake::set_adapters({adapter(std::nullopt, "Loopback"), adapter("AA:BB:CC:00:00:01", "eth0"),
                        adapter("AA:BB:CC:00:00:01", "eth0 twin"), adapter("AA:BB:CC:00:00:02", "wlan0")});
    const auto all = get_network_interfaces();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].MACAddress, std::nullopt);
    EXPECT_EQ(all[0].Description, "Loopback");
    EXPECT_EQ(all[3].MACAddress, "AA:BB:CC:00:00:02");

    // Two configurations share this MAC text and the first one wins. Case and separators are
    // compared as they stand, and the empty text does not match the loopback entry, whose MAC is
    // absent and not empty.
    EXPECT_EQ(get_network_interface("AA:BB:CC:00:00:01")->Description, "eth0");
    EXPECT_EQ(get_network_interface("aa:bb:cc:00:00:01"), std::nullopt);
    EXPECT_EQ(get_network_interface("AA-BB-CC-00-00-01"), std::nullopt);
    EXPECT_EQ(get_network_interface(""), std::nullopt);
}

struct StaticCase {
    const char* name;
    std::uint32_t static_return;
    std::uint32_t gateways_return;
    bool expected;
};

void PrintTo(const StaticCase& c, std::ostream* os) {
    *os << c.name;
}

class StaticSetting : public Configurator, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(StaticSetting, CallsBothMethodsAndSucceedsOnlyWhenBothAnswerZero) {
    fake::set_adapters({adapter("AA:00:00:00:00:01", "eth0"), adapter("AA:00:00:00:00:01", "eth0 twin")});
    // Only the first of the two adapters with this MAC gets the prepared answers. A change sent to
    // the twin would show up in the adapter_index check below.
    fake::set_return_value(0, "EnableStatic", GetParam().static_return);
    fake::set_return_value(0, "SetGateways", GetParam().gateways_return);

    EXPECT_EQ(set_network_address("AA:00:00:00:00:01", "192.168.0.10", "255.255.255.0", "192.168.0.1"),
              GetParam().expected);

    const auto calls = fake::method_calls();
    // Two calls are expected in every case, also when EnableStatic answers 70: its failure does
    // not hold back SetGateways, it only makes the final result false.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].adapter_index, 0u) << "the first configuration with the MAC text is changed";
    EXPECT_EQ(calls[0].method, "EnableStatic");
    const std::vector<MethodArgument> static_arguments = {{"IPAddress", {"192.168.0.10"}},
                                                          {"SubnetMask", {"255.255.255.0"}}};
    EXPECT_EQ(calls[0].arguments, static_arguments);
    EXPECT_EQ(calls[1].method, "SetGateways");
    const std::vector<MethodArgument> gateway_arguments = {{"DefaultIPGateway", {"192.168.0.1"}}};
    EXPECT_EQ(calls[1].arguments, gateway_arguments);
}

// An answer of 1 means done but a restart is needed. It counts as failure too, since only 0 from
// both methods gives true.
const StaticCase STATIC_CASES[] = {
    {"BothSucceed", 0, 0, true},
    {"StaticFails", 70, 0, false},
    {"GatewayFails", 0, 71, false},
    {"BothNeedARestart", 1, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, StaticSetting, ::testing::ValuesIn(STATIC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Configurator, WithoutAnAddressSwitchesToDhcpAlone) {
    fake::set_adapters({adapter("AA:00:00:00:00:01", "eth0")});
    // The missing address alone selects DHCP; the mask and gateway passed along are ignored. The
    // calls pile up over the three rounds, so three EnableDHCP entries in the log prove that no
    // round called anything else.
    for (std::uint32_t answer : {0u, 1u, 84u}) {
        fake::set_return_value(0, "EnableDHCP", answer);
        EXPECT_EQ(set_network_address("AA:00:00:00:00:01", std::nullopt, "255.0.0.0", "10.0.0.1"),
                  answer == 0);
    }
    const auto calls = fake::method_calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.method, "EnableDHCP");
        EXPECT_TRUE(call.arguments.empty());
    }
}

TEST_F(Configurator, UnknownMacTextChangesNothing) {
    fake::set_adapters({adapter(std::nullopt, "Loopback"), adapter("AA:BB:CC:DD:EE:FF", "eth0")});
    EXPECT_FALSE(set_network_address("aa:bb:cc:dd:ee:ff", "10.0.0.1", "255.0.0.0", "10.0.0.254"));
    // With the address left out this takes the DHCP branch, while the line above takes the static
    // one. Both must look the adapter up first and stop with false when the text differs, here by
    // a trailing blank.
    EXPECT_FALSE(set_network_address("AA:BB:CC:DD:EE:FF "));
    EXPECT_TRUE(fake::method_calls().empty());
}

TEST_F(Configurator, ServiceFailuresReachTheCaller) {
    fake::set_adapters({adapter("AA:00:00:00:00:01", "eth0")});
    // An unreachable service throws, whereas an unknown MAC or a refused change returns false or
    // nullopt. Callers have to handle both ways.
    fake::fail_service();
    EXPECT_THROW(get_network_interfaces(), wmi::WmiError);
    EXPECT_THROW(get_network_interface("AA:00:00:00:00:01"), wmi::WmiError);
    EXPECT_THROW(set_network_address("AA:00:00:00:00:01"), wmi::WmiError);
}

// The dialog's probe followed by the key search, and the read-back of a static configuration, with an
// adapter that writes through to its interface key the way the platform does.
TEST_F(Configurator, ProbeThenSearchThenReadBack) {
    fake::add_interface_key("{OTHER}", "10.0.0.5", "255.0.0.0");
    // {MINE} starts without an address, so the search can find it only after the first change
    // below has written the probe address into it.
    fake::add_interface_key("{MINE}", std::nullopt, std::nullopt, std::nullopt, true);
    fake::set_adapters({adapter("AA:00:00:00:00:01", "eth0", "{MINE}")});
    fake::set_return_value(0, "SetGateways", 71);

    // The result is false because SetGateways answers 71, but EnableStatic has already succeeded
    // and its address stands in the key. The search relies on that: a false result does not mean
    // that nothing was changed.
    EXPECT_FALSE(set_network_address("AA:00:00:00:00:01", "123.123.123.123", "255.255.255.0", "127.0.0.1"));
    const auto path = get_registry_path_of_nic("123.123.123.123");
    ASSERT_EQ(path, fake::interface_key_path("{MINE}"));

    // The prepared answer stays in force until it is replaced, so it must go back to 0 before a
    // change that is expected to succeed.
    fake::set_return_value(0, "SetGateways", 0);
    EXPECT_TRUE(set_network_address("AA:00:00:00:00:01", "192.168.5.2", "255.255.255.0", "192.168.5.1"));
    EXPECT_EQ(read_ip_address_from_registry(*path), "192.168.5.2");
    EXPECT_EQ(read_subnet_from_registry(*path), "255.255.255.0");
    EXPECT_EQ(read_gateway_from_registry(*path), "192.168.5.1");
    EXPECT_FALSE(read_dhcp_from_registry(*path));

    // The path is still good after the address has gone, because it names the key. A new search by
    // address could not find the adapter now, so the path has to be obtained while the probe
    // address is set.
    EXPECT_TRUE(set_network_address("AA:00:00:00:00:01"));
    EXPECT_TRUE(read_dhcp_from_registry(*path));
    EXPECT_EQ(read_ip_address_from_registry(*path), std::nullopt);
    // This fixture has no check for open keys in a TearDown, so the test makes its own after
    // mixing searches, reads and changes.
    EXPECT_EQ(fake::open_key_count(), 0);
}

} // namespace
} // namespace zandrel::test
