// The three state files in the working folder ("mac_selected_nic.dat", "reg_path_selected_nic.dat",
// "prebuilt.p") through the operations that the windows call: what is planted at a file's name (links,
// FIFOs, devices, files of another user, huge files) is refused without being followed, read or waited
// for, and a write killed at any moment leaves the old or the new content.

#include "adapter/selected_adapter.h"
#include "config/prebuilt_file.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zandrel::test {
namespace {

// One state file as the program uses it: its name, and a store and a load of a given "version" of
// its content (0 or 1), with load giving back which version it found.
struct StateFile {
    const char* name;
    std::function<void(int version)> store;
    std::function<int()> load; // -1: no value stored
};

PrebuiltAddresses prebuilt_version(int version) {
    // Large enough that a write takes a while, different in length between the versions.
    PrebuiltAddresses rows;
    for (int i = 0; i < 2000 + version * 500; ++i)
        rows.append({QStringLiteral("Zeile %1").arg(i),
                     QStringLiteral("10.0.%1.%2").arg(version).arg(i % 250), QStringLiteral("255.255.255.0"),
                     QString()});
    return rows;
}

const std::string MAC_VERSIONS[] = {"02:00:00:00:00:01", "0A:BB:CC:DD:EE:FF-long"};
// A Windows interface key's path and a Linux interface name, of different lengths.
const std::string NIC_VERSIONS[] = {
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{BBBBBBBB-0000}", "enx001a2b3c4d5e"};

int version_of(const std::optional<std::string>& text, const std::string (&versions)[2]) {
    if (!text)
        return -1;
    for (int v = 0; v < 2; ++v)
        if (*text == versions[v])
            return v;
    return -2; // anything else: a torn or foreign content
}

const StateFile STATE_FILES[] = {
    {SELECTED_MAC_PATH_FILE, [](int v) { store_selected_mac_address(MAC_VERSIONS[v]); },
     [] { return version_of(load_selected_mac_address(), MAC_VERSIONS); }},
    {SELECTED_NIC_PATH_FILE, [](int v) { store_nic_path(NIC_VERSIONS[v]); },
     [] { return version_of(load_nic_path(), NIC_VERSIONS); }},
    {PREBUILT_ADDRESS_FILE, [](int v) { store_prebuilt_addresses(prebuilt_version(v)); },
     [] {
         const PrebuiltAddresses rows = load_prebuilt_addresses();
         if (rows.isEmpty())
             return -1;
         for (int v = 0; v < 2; ++v)
             if (rows == prebuilt_version(v))
                 return v;
         return -2;
     }},
};

std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Something put under a state file's name before the program reads or writes it.
struct Plant {
    const char* what;
    bool needs_root;
    std::function<void(const char* name)> plant;
};

// Runs `check` for every state file with every plant in its place; a plant that needs root is left out
// without it.
void with_each_plant(std::span<const Plant> plants, const std::function<void(const StateFile& file)>& check) {
    for (const StateFile& file : STATE_FILES) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(file.name) + ": " + plant.what);
            if (plant.needs_root && geteuid() != 0)
                continue;
            plant.plant(file.name);
            check(file);
        }
    }
}

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/z11-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        previous = fs::current_path();
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(dir);
    }
    // Names in the folder other than the given ones: a temporary file left behind shows here.
    std::vector<std::string> other_entries(std::initializer_list<std::string> expected) {
        std::vector<std::string> extra;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end())
                extra.push_back(name);
        }
        return extra;
    }
    fs::path dir;
    fs::path previous;
};

// The chosen adapter as one identity: an interface name as short as Linux allows comes back whole, and a
// MAC text that is no MAC address counts as no adapter chosen.
TEST_F(StateFiles, SelectedAdapterKeepsShortInterfaceNames) {
    const adapter::AdapterId eth0{*MacAddress::parse("02:00:00:00:00:01"), "eth0"};
    store_selected_adapter(eth0);
    EXPECT_EQ(load_selected_adapter(), eth0);
    store_selected_adapter({eth0.mac, ""});
    EXPECT_EQ(load_selected_adapter(), (adapter::AdapterId{eth0.mac, ""}));
    store_selected_mac_address("02:00:00:00:00:01 ");
    EXPECT_FALSE(load_selected_adapter());
}

// Stores and loads must both be refused, and the thing planted must be exactly as before.
TEST_F(StateFiles, LinksAndFilesOfOthersAreRefusedNotFollowed) {
    const Plant plants[] = {
        {"link to a file outside", false,
         [](const char* name) {
             std::ofstream("victim") << "precious";
             fs::create_symlink(fs::absolute("victim"), name);
         }},
        {"dangling link", false,
         [](const char* name) { fs::create_symlink("/tmp/z11-state-nothing/x", name); }},
        {"file of another user", true,
         [](const char* name) {
             std::ofstream(name) << "precious";
             ASSERT_EQ(chown(name, 4242, 4242), 0);
         }},
    };
    with_each_plant(plants, [&](const StateFile& file) {
        struct stat before {};
        ASSERT_EQ(lstat(file.name, &before), 0);

        EXPECT_ANY_THROW(file.load());
        EXPECT_ANY_THROW(file.store(1));

        struct stat after {};
        ASSERT_EQ(lstat(file.name, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (fs::exists("victim")) {
            EXPECT_EQ(content_of("victim"), "precious");
        }
        EXPECT_EQ(other_entries({file.name, "victim"}), std::vector<std::string>{});
        fs::remove(file.name);
        fs::remove("victim");
    });
}

TEST_F(StateFiles, OversizedAndNonRegularFilesAreReadErrorsWithoutBlocking) {
    const Plant plants[] = {
        {"FIFO without a writer", false, [](const char* name) { ASSERT_EQ(mkfifo(name, 0600), 0); }},
        {"16 MiB and one byte", false,
         [](const char* name) { fs::resize_file((std::ofstream(name), name), 16u * 1024u * 1024u + 1u); }},
        {"device /dev/zero", true,
         [](const char* name) { ASSERT_EQ(mknod(name, S_IFCHR | 0600, makedev(1, 5)), 0); }},
        {"folder", false, [](const char* name) { fs::create_directory(name); }},
    };
    with_each_plant(plants, [&](const StateFile& file) {
        auto load = std::async(std::launch::async, [&] {
            try {
                file.load();
                return std::string("no error");
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        });
        if (load.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            // Release a reader stuck on the FIFO so that the test can end.
            close(open(file.name, O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "the read blocked";
        }
        EXPECT_NE(load.get(), "no error");
        fs::remove_all(file.name);
    });
}

TEST_F(StateFiles, AKillDuringAWriteLeavesTheOldOrTheNewContent) {
    std::mt19937 random(20261215);
    for (const StateFile& file : STATE_FILES) {
        SCOPED_TRACE(file.name);
        file.store(0);
        for (int round = 0; round < 25; ++round) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (int v = 1;; v ^= 1)
                    file.store(v);
            }
            usleep(std::uniform_int_distribution<useconds_t>(200, 20000)(random));
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            const int found = file.load();
            EXPECT_TRUE(found == 0 || found == 1) << "round " << round << " found " << found;
        }
        // Killed writers may leave their temporary file, never a broken state file; a later store
        // still works.
        file.store(1);
        EXPECT_EQ(file.load(), 1);
    }
}

} // namespace
} // namespace zandrel::test
