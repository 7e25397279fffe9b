// Throughput of the job stream from a writing thread to a reading thread, beside an anchor
// measured in the same run: the same bytes written to a file in the same folder and read
// back. Prints the ratio of each mode to the anchor.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qlibBuffer.h"
#include "qlibStreamFilterBZIP2.h"
#include "qlibStreamFilterZLIB.h"
#include <filesystem>

namespace {

// BM_Anchor writes whole chunks without clipping the last one, so kRawBytes must stay a multiple
// of kChunk; now 67108864 / 65536 gives exactly 1024 writes.
constexpr size_t kChunk = 64 << 10;
constexpr size_t kRawBytes = 64 << 20;
constexpr size_t kTextBytes = 16 << 20;

// Keyed by the names given to Report, not by the registered benchmark names, and main looks up the
// same strings. A later run overwrites an earlier one, and a benchmark that was filtered out
// leaves no entry.
std::map<std::string, double> g_rates;  // MB/s of the last run of each benchmark

// A private folder under the system temporary folder, removed at exit.
struct BenchFolder {
    std::string path;
    BenchFolder() {
        std::string t = (std::filesystem::temp_directory_path() / "zvbench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, hence the writable string. On failure path
        // stays empty, which main tests before running anything.
        if (mkdtemp(t.data())) path = t;
    }
    ~BenchFolder() {
        // The error_code overload reports failure without throwing, so a folder that cannot be
        // removed does not end the process from a destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const char* name) const { return path + "/" + name; }
};
BenchFolder& Folder() {
    static BenchFolder dir;
    return dir;
}

const std::vector<uint8_t>& RandomData() {
    static std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(kRawBytes);
        // A fixed seed gives the same bytes in every run, so rates can be compared between runs.
        std::mt19937 rng(1);
        for (auto& b : v) b = (uint8_t)rng();
        return v;
    }();
    return d;
}

const std::vector<uint8_t>& TextData() {
    static std::vector<uint8_t> d = [] {
        static const char* words[] = {"page ", "font ", "printer ", "document ", "rune ", "glyph ", "media\n", "42 "};
        std::vector<uint8_t> v;
        // The loop can overshoot by at most 8 bytes, when the 9-byte "document " is added at one
        // byte short of the goal, so the 16 spare bytes avoid a reallocation. The resize below
        // cuts the excess.
        v.reserve(kTextBytes + 16);
        std::mt19937 rng(2);
        while (v.size() < kTextBytes) {
            const char* w = words[rng() % 8];
            v.insert(v.end(), w, w + strlen(w));
        }
        v.resize(kTextBytes);
        return v;
    }();
    return d;
}

const std::vector<uint8_t>& Compressed(bool zlib) {
    static std::vector<uint8_t> z, b;
    std::vector<uint8_t>& out = zlib ? z : b;
    // An empty vector means not made yet, so each format is compressed once and later calls return
    // the same bytes.
    if (!out.empty()) return out;
    const auto& in = TextData();
    if (zlib) {
        // cap goes in as the room available and comes back as the compressed length, so the buffer
        // is sized for the worst case first and trimmed afterwards.
        uLongf cap = compressBound(in.size());
        out.resize(cap);
        compress2(out.data(), &cap, in.data(), in.size(), 9);
        out.resize(cap);
    } else {
        // The bound bzip2 asks for is one percent more than the input plus 600 bytes: 16777216
        // bytes of text need room for 16945588.
        unsigned int cap = (unsigned int)(in.size() + in.size() / 100 + 600);
        out.resize(cap);
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &cap,
                                 const_cast<char*>(reinterpret_cast<const char*>(in.data())), (unsigned)in.size(), 9, 0,
                                 0);
        out.resize(cap);
    }
    return out;
}

void Report(benchmark::State& state, const char* name, size_t bytes, double seconds) {
    // Both arguments describe one iteration, and MB means 1e6 bytes: 67108864 bytes in 0.05 s give
    // 1342.2 MB/s. SetBytesProcessed wants the sum over all iterations, hence the multiplication
    // there.
    const double rate = bytes / seconds / 1e6;
    g_rates[name] = rate;
    state.counters["MB/s"] = rate;
    state.SetBytesProcessed((int64_t)bytes * state.iterations());
}

// The anchor: plain write of the bytes to a file, then reading them back.
void BM_Anchor(benchmark::State& state) {
    const auto& data = RandomData();
    std::vector<uint8_t> buf(kChunk);
    const std::string path = Folder().file("anchor.bin");
    double total = 0;
    for (auto _ : state) {
        // The timed span covers both opens and closes as well as the transfer. Nothing is synced
        // to disk, so the system's file cache can serve the reads.
        const auto t0 = std::chrono::steady_clock::now();
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        for (size_t pos = 0; pos < data.size(); pos += kChunk)
            if (write(fd, data.data() + pos, kChunk) != (ssize_t)kChunk) state.SkipWithError("write");
        close(fd);
        fd = open(path.c_str(), O_RDONLY);
        size_t got = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), kChunk)) > 0) got += (size_t)n;
        close(fd);
        benchmark::DoNotOptimize(got);
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(d.count());
        total += d.count();
    }
    unlink(path.c_str());
    Report(state, "anchor", data.size(), total / state.iterations());
}

// Writer thread -> job stream -> reader thread.
double Pipe(bool legacy, const std::vector<uint8_t>& wire, std::shared_ptr<CStreamFilter> filter, size_t expect) {
    CBufferFile stream(legacy, nullptr, 0x10000, 0x10000, nullptr);
    stream.Open();
    // The filter sits on the reading side and is in place before the writer starts, so
    // decompression falls inside the timed span and got counts expanded bytes.
    if (filter) stream.GetFilterChainRead()->PushFilter(filter);
    std::vector<uint8_t> buf(kChunk);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (size_t pos = 0; pos < wire.size(); pos += kChunk) {
            // Compressed data rarely ends on a chunk boundary: 150000 bytes go out as 65536, 65536
            // and 18928.
            const size_t n = std::min(kChunk, wire.size() - pos);
            stream.Write(const_cast<uint8_t*>(wire.data()) + pos, (qlib_dword)n, TRUE, FALSE, FALSE);
        }
        // The closing call carries no bytes and sets the last two flags, which the data writes
        // leave off, so it must follow the last chunk.
        stream.Write(nullptr, 0, TRUE, TRUE, TRUE);
    });
    size_t got = 0;
    qlib_dword n;
    // The parser's blocking read; stream mode polls every millisecond here.
    while ((n = stream.Read(buf.data(), (qlib_dword)kChunk, TRUE, FALSE, FALSE, TRUE, legacy ? 250 : 1, 1200)) > 0)
        got += n;
    // The join comes before the clock is read, so the time covers both threads, and before stream
    // is destroyed, since the writer holds references to it and to wire.
    writer.join();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    if (got != expect) fprintf(stderr, "bench_streams: got %zu of %zu bytes\n", got, expect);
    return d.count();
}

template <int kind>
void BM_Stream(benchmark::State& state) {
    static const char* names[] = {"stream", "legacy", "legacy+zlib", "legacy+bzip2"};
    const bool legacy = kind != 0;
    const bool compressed = kind >= 2;
    const auto& wire = compressed ? Compressed(kind == 2) : RandomData();
    // Compressed kinds are rated by the text they expand to, not by the smaller number of bytes
    // written to the stream.
    const size_t bytes = compressed ? TextData().size() : wire.size();
    double total = 0;
    for (auto _ : state) {
        // Each iteration gets a new filter along with a new stream, so no decoding state carries
        // over. It is built before Pipe starts its clock.
        std::shared_ptr<CStreamFilter> filter;
        if (kind == 2) filter = std::make_shared<CStreamFilterZLIB>(nullptr, 9);
        if (kind == 3) filter = std::make_shared<CStreamFilterBZIP2>(nullptr);
        const double s = Pipe(legacy, wire, filter, bytes);
        state.SetIterationTime(s);
        total += s;
    }
    Report(state, names[kind], bytes, total / state.iterations());
}

}  // namespace

// Manual time makes the library use the values from SetIterationTime, which leaves setup out.
// MinTime raises the iteration count until about one second of that time has been gathered.
BENCHMARK(BM_Anchor)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_Stream, 0)->Name("BM_StreamMode")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_Stream, 1)->Name("BM_LegacyMode")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_Stream, 2)->Name("BM_LegacyZlib")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_Stream, 3)->Name("BM_LegacyBzip2")->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
    // The first call to Folder must come before setenv: it picks its place from the current
    // TMPDIR, which the next line then points at the new folder.
    if (Folder().path.empty()) return 1;
    setenv("TMPDIR", Folder().path.c_str(), 1);  // streams and anchor share a folder
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double anchor = g_rates.count("anchor") ? g_rates["anchor"] : 0;
    if (anchor > 0) {
        printf("\nanchor (file write + read back): %.1f MB/s\n", anchor);
        const struct {
            const char* name;
            // A target of 0 means the row has no goal and only its ratio is printed. With an
            // anchor of 2000 MB/s, a stream rate of 1100 gives 0.55 and meets 0.5; a missed target
            // does not change the exit code.
            double target;
        } rows[] = {{"stream", 0.5}, {"legacy", 0.25}, {"legacy+zlib", 0}, {"legacy+bzip2", 0}};
        for (const auto& r : rows) {
            if (!g_rates.count(r.name)) continue;
            const double ratio = g_rates[r.name] / anchor;
            if (r.target > 0)
                printf("%-13s %8.1f MB/s  ratio %.2f  (target >= %.2f: %s)\n", r.name, g_rates[r.name], ratio, r.target,
                       ratio >= r.target ? "met" : "NOT met");
            else
                printf("%-13s %8.1f MB/s  ratio %.2f  (decompressed bytes)\n", r.name, g_rates[r.name], ratio);
        }
    }
    return 0;
}
