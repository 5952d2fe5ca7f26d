// Windows: each probe is one SendARP call on a worker of its own (SendARP blocks until an answer or
// its own time-out). SendARP may answer from the ARP cache, which makes it report use a little more
// readily than a probe on the wire. The question for another DHCP server needs raw frames, which
// Windows does not offer without a capture driver: it reports that it cannot ask.

#include "dhcp/address_prober.h"
#include "dhcp/other_server.h"

// Windows headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <future>
#include <mutex>
#include <system_error>

namespace zandrel {

namespace {

class SendArpProber final : public AddressProber {
public:
    explicit SendArpProber(std::uint32_t source)
        : source(source) {}

    ~SendArpProber() override {
        for (auto& w : workers)
            w.result.wait();
    }

    void start_probe(std::uint64_t id, std::uint32_t address, const MacAddress& client) override {
        const std::uint32_t from = source;
        workers.push_back(Worker{std::async(
            std::launch::async, [id, address, client, from] { return probe(id, address, client, from); })});
    }

    std::vector<ProbeResult> take_finished() override {
        std::vector<ProbeResult> done;
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ++it;
                continue;
            }
            done.push_back(it->result.get());
            it = workers.erase(it);
        }
        return done;
    }

private:
    struct Worker {
        std::future<ProbeResult> result;
    };

    static ProbeResult probe(std::uint64_t id, std::uint32_t address, const MacAddress& client,
                             std::uint32_t source) {
        ProbeResult result{id, address, std::nullopt, std::nullopt};
        ULONG mac[2] = {};
        ULONG length = 6;
        const DWORD status = SendARP(htonl(address), htonl(source), mac, &length);
        if (status == NO_ERROR && length == 6) {
            MacAddress answered;
            std::memcpy(answered.bytes.data(), mac, 6);
            if (answered != client)
                result.answered_by = answered;
        } else if (status != ERROR_BAD_NET_NAME && status != ERROR_GEN_FAILURE) {
            result.error = "SendARP failed with code " + std::to_string(status);
        }
        return result;
    }

    std::uint32_t source;
    std::vector<Worker> workers;
};

} // namespace

std::unique_ptr<AddressProber> open_address_prober(const std::string& interface_address) {
    in_addr address{};
    if (inet_pton(AF_INET, interface_address.c_str(), &address) != 1)
        throw std::system_error(std::make_error_code(std::errc::address_not_available),
                                "\"" + interface_address + "\" is no ip address");
    return std::make_unique<SendArpProber>(ntohl(address.s_addr));
}

std::optional<OtherDhcpServer> find_other_dhcp_server(const std::string&, std::chrono::milliseconds) {
    throw std::system_error(
        std::make_error_code(std::errc::operation_not_supported),
        "asking for another DHCP server needs raw frames, which this platform does not offer");
}

} // namespace zandrel
