// Decoding one DHCPDISCOVER and encoding its DHCPOFFER, the codec's share of every exchange, next
// to a baseline that only copies the same bytes (the ratio is steadier than the absolute figure
// on a shared machine).

#include "dhcp/Dhcp.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

using zandrel::DhcpMessage;
using zandrel::DhcpMessageType;

std::vector<std::uint8_t> discover() {
    std::vector<std::uint8_t> b(300, 0);
    b[0] = 1, b[1] = 1, b[2] = 6;
    const std::uint8_t xid[] = {0x12, 0x34, 0x56, 0x78};
    std::memcpy(&b[4], xid, 4);
    const std::uint8_t mac[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(&b[28], mac, 6);
    const std::uint8_t cookie[] = {99, 130, 83, 99};
    std::memcpy(&b[236], cookie, 4);
    // Type first, as clients send it, then the client identifier and a parameter request list.
    const std::uint8_t options[] = {53, 1, 1, 61, 7, 1, 2, 0, 0, 0, 0, 1, 55, 4, 1, 3, 6, 15, 255};
    std::memcpy(&b[240], options, sizeof options);
    return b;
}

void BM_DecodeDiscoverEncodeOffer(benchmark::State& state) {
    const auto request_bytes = discover();
    for (auto _ : state) {
        const DhcpMessage request(request_bytes);
        DhcpMessage answer;
        answer.xid = request.xid;
        answer.secs = request.secs;
        answer._ch_addr = request._ch_addr;
        answer.set_server_ip_address("192.168.0.254");
        answer.set_your_ip_address("192.168.0.1");
        answer.message_type = DhcpMessageType::DHCP_OFFER;
        auto packet = answer.generate_packet("255.255.255.0", 10, "192.168.0.254");
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_DecodeDiscoverEncodeOffer);

void BM_BaselineCopyBothDatagrams(benchmark::State& state) {
    const auto request_bytes = discover();
    std::uint8_t in[300];
    std::uint8_t out[264];
    for (auto _ : state) {
        std::memcpy(in, request_bytes.data(), sizeof in);
        benchmark::DoNotOptimize(in);
        std::memcpy(out, in, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_BaselineCopyBothDatagrams);

} // namespace

BENCHMARK_MAIN();
