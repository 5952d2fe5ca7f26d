// Encode and decode cost of the prebuilt address file for tables far larger than a technician keeps,
// to show the cost stays linear. Prints Google Benchmark's table, then the 100,000 / 10,000 row ratio.

#include "config/prebuilt_file.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>
#include <vector>

namespace {

// Names with and without umlauts, dotted addresses, a few masks: what the table really holds.
zandrel::PrebuiltAddresses typical_rows(int count) {
    static const char* const masks[] = {"255.255.255.0", "255.255.0.0", "255.0.0.0", "255.255.255.128"};
    zandrel::PrebuiltAddresses rows;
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
    const zandrel::PrebuiltAddresses rows = typical_rows(int(state.range(0)));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const QByteArray encoded = zandrel::encode_prebuilt_addresses(rows);
        const zandrel::PrebuiltAddresses decoded = zandrel::decode_prebuilt_addresses(encoded);
        benchmark::DoNotOptimize(decoded.size());
        bytes += encoded.size();
    }
    state.SetBytesProcessed(bytes);
}

void encode(benchmark::State& state) {
    const zandrel::PrebuiltAddresses rows = typical_rows(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(zandrel::encode_prebuilt_addresses(rows).size());
}

void decode(benchmark::State& state) {
    const QByteArray bytes = zandrel::encode_prebuilt_addresses(typical_rows(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(zandrel::decode_prebuilt_addresses(bytes).size());
}

// Baseline on the same machine: only building and dropping the rows a decode must give back (one QString
// per text, one list per row) from text bytes already split. The codec cannot beat this.
void build_rows_only(benchmark::State& state) {
    const zandrel::PrebuiltAddresses source = typical_rows(int(state.range(0)));
    std::vector<QByteArray> utf8;
    for (const QStringList& row : source)
        for (const QString& text : row)
            utf8.push_back(text.toUtf8());
    for (auto _ : state) {
        zandrel::PrebuiltAddresses rows;
        for (std::size_t i = 0; i < utf8.size(); i += 4) {
            QStringList row;
            row.reserve(4);
            for (std::size_t column = 0; column < 4; ++column)
                row.append(QString::fromUtf8(utf8[i + column]));
            rows.append(std::move(row));
        }
        benchmark::DoNotOptimize(rows.size());
    }
}

BENCHMARK(build_rows_only)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_decode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(encode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(decode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Keeps the CPU time per iteration (steadier than wall time on a shared machine) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Keep freed memory in the process: otherwise each iteration hands megabytes back to the kernel and
    // faults them in again, and on a virtual machine that costs more than the codec being measured.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
#endif
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* name : {"build_rows_only", "encode_decode", "encode", "decode"}) {
        const auto small = reporter.seconds.find(std::string(name) + "/10000");
        const auto large = reporter.seconds.find(std::string(name) + "/100000");
        if (small != reporter.seconds.end() && large != reporter.seconds.end() && small->second > 0)
            std::printf("%s (CPU): 10,000 rows %.3f ms, 100,000 rows %.3f ms, ratio %.2f (linear: 10)\n",
                        name, small->second, large->second, large->second / small->second);
    }
    const auto codec = reporter.seconds.find("encode_decode/10000");
    const auto baseline = reporter.seconds.find("build_rows_only/10000");
    if (codec != reporter.seconds.end() && baseline != reporter.seconds.end() && baseline->second > 0)
        std::printf("encode and decode of 10,000 rows: %.2f times the cost of only building the rows\n",
                    codec->second / baseline->second);
    benchmark::Shutdown();
    return 0;
}
