// Encode and decode cost of the prebuilt address file for tables far larger than a technician keeps,
// to show the cost stays linear. Prints Google Benchmark's table, then the 100,000 / 10,000 row ratio.

#include "config/prebuilt_file.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>

namespace {

// Names with and without umlauts, dotted addresses, a few masks: what the table really holds.
PrebuiltAddresses typical_rows(int count) {
    static const char* const masks[] = {"255.255.255.0", "255.255.0.0", "255.0.0.0", "255.255.255.128"};
    PrebuiltAddresses rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int a = (i / 250) % 250, b = i % 250 + 2;
        const QString name =
            (i % 3 == 0 ? QString::fromUtf8("Prüfstand %1") : QString("Labor-Netz %1")).arg(i);
        rows << QStringList{name, QString("192.168.%1.%2").arg(a).arg(b), QString::fromLatin1(masks[i % 4]),
                            i % 5 == 0 ? QString() : QString("192.168.%1.1").arg(a)};
    }
    return rows;
}

void encode_decode(benchmark::State& state) {
    const PrebuiltAddresses rows = typical_rows(int(state.range(0)));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const QByteArray encoded = encode_prebuilt_addresses(rows);
        const PrebuiltAddresses decoded = decode_prebuilt_addresses(encoded);
        benchmark::DoNotOptimize(decoded.size());
        bytes += encoded.size();
    }
    state.SetBytesProcessed(bytes);
}

void encode(benchmark::State& state) {
    const PrebuiltAddresses rows = typical_rows(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_prebuilt_addresses(rows).size());
}

void decode(benchmark::State& state) {
    const QByteArray bytes = encode_prebuilt_addresses(typical_rows(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_prebuilt_addresses(bytes).size());
}

BENCHMARK(encode_decode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(encode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(decode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Keeps the per-iteration times so the ratio can be printed next to the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"encode_decode", "encode", "decode"}) {
        const auto small = reporter.seconds.find(std::string(name) + "/10000");
        const auto large = reporter.seconds.find(std::string(name) + "/100000");
        if (small != reporter.seconds.end() && large != reporter.seconds.end() && small->second > 0)
            std::printf("%s: 10,000 rows %.3f ms, 100,000 rows %.3f ms, ratio %.2f (linear: 10)\n", name,
                        small->second, large->second, large->second / small->second);
    }
    benchmark::Shutdown();
    return 0;
}
