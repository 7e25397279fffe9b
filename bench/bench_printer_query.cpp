// The printer answer for many queues: a printer request through the client object until the
// end of its answer, on a private scheduler with 200 and then 400 queues of the fixture's test
// PPD. Beside it, in the same run, an anchor: the same queues described with the plain libcups
// calls the answer is made of (destinations, connection, destination information, each
// medium's size, trays, sides, resolutions). Prints milliseconds a printer for both and their
// ratio, so that the answer's time stays linear in the queues and near the anchor.
#include <benchmark/benchmark.h>
#include <cups/cups.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ZVClient.h"
#include "ZarelBlock.h"
#include "zarelvostens/IClientZV.h"
#include "zvcups/zvcups.h"
#include "zvserverside/ServerBlocks.h"
#include "zvtest/zvtest.h"

namespace {

std::map<std::string, double> g_msPerPrinter;
std::string g_server;
int g_queues = 0;  // queues added so far

// Adds queues of the test PPD up to n (the scheduler has its own few besides).
bool EnsureQueues(int n) {
    const std::string lpadmin = zvcups::AdminTool("lpadmin") + " -h '" + g_server + "'";
    for (; g_queues < n; ++g_queues) {
        char name[32];
        std::snprintf(name, sizeof name, "zvbench_%03d", g_queues);
        const std::string cmd = lpadmin + " -p " + name + " -E -v file:///dev/null -P '" ZV_SOURCE_DIR
                                          "/scripts/cups/zv-test.ppd' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return false;
    }
    return true;
}

// The channel client's side: frees every block and tells when the answer's end came.
class AnswerHost : public zvlib::IClient {
public:
    AnswerHost() : zvlib::IClient(nullptr) {}
    operator zvlib::IClient*() override { return this; }
    bool Send(qlib_byte* block, qlib_dword length) override {
        qlib_dword type = 0;
        if (length >= 8) std::memcpy(&type, block + 4, 4);
        std::free(block);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (type == ZVV4_BLOCK_TYPE_PRINTER_INFO) ++m_printers;
        if (type == ZVV4_BLOCK_TYPE_LISTENID_END) {
            m_ended = true;
            m_cv.notify_all();
        }
        return true;
    }
    bool SendData(qlib_byte* block, qlib_dword) override {
        std::free(block);
        return true;
    }
    bool ProcessBlock(ZAREL_BLOCK_1*) override { return false; }
    bool SetVersion(qlib::qlib_ProductVersion&) override { return true; }
    qlib_dword GetConnectionType() override { return 5; }

    // The printers described, once the answer has ended; -1 when it did not within 5 minutes.
    int WaitForEnd() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::minutes(5), [&] { return m_ended; })) return -1;
        return m_printers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_ended = false;
    int m_printers = 0;
};

// Times one run of describe (which returns the printers it described) an iteration, on n
// queues; records milliseconds a printer under key + n.
template <typename Describe>
void MeasurePerPrinter(benchmark::State& state, const char* key, Describe describe) {
    if (!EnsureQueues(static_cast<int>(state.range(0)))) {
        state.SkipWithError("lpadmin failed");
        return;
    }
    double total = 0;
    int printers = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        printers = describe();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        if (printers < state.range(0)) state.SkipWithError("too few printers described");
        state.SetIterationTime(d.count());
        total += d.count();
    }
    const double ms = printers > 0 ? total / state.iterations() * 1000.0 / printers : 0;
    g_msPerPrinter[key + std::to_string(state.range(0))] = ms;
    state.counters["printers"] = printers;
    state.counters["ms/printer"] = ms;
}

void BM_PrinterAnswer(benchmark::State& state) {
    MeasurePerPrinter(state, "answer", [] {
        AnswerHost host;
        ZVClient client(host, nullptr);
        zvserver::Bytes request = zvserver::PrinterRequest();
        client.ProcessBlock(reinterpret_cast<ZAREL_BLOCK_1*>(request.data()));
        return host.WaitForEnd();
    });
}

// What the answer asks of CUPS for one destination.
bool DescribePlainly(cups_dest_t* dest) {
    http_t* http = cupsConnectDest(dest, CUPS_DEST_FLAGS_NONE, 10000, nullptr, nullptr, 0, nullptr, nullptr);
    cups_dinfo_t* info = cupsCopyDestInfo(http, dest);
    if (!info) {
        if (http) httpClose(http);
        return false;
    }
    ipp_attribute_t* media = cupsFindDestSupported(http, dest, info, CUPS_MEDIA);
    for (int i = 0; media && i < ippGetCount(media); ++i) {
        cups_size_t size;
        cupsGetDestMediaByName(http, dest, info, ippGetString(media, i, nullptr), 0, &size);
    }
    cups_size_t size;
    cupsGetDestMediaDefault(http, dest, info, 0, &size);
    cupsFindDestSupported(http, dest, info, CUPS_MEDIA_SOURCE);
    cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, CUPS_MEDIA_SOURCE);
    cupsCheckDestSupported(http, dest, info, CUPS_SIDES, nullptr);
    cupsFindDestSupported(http, dest, info, "printer-resolution");
    cupsFreeDestInfo(info);
    if (http) httpClose(http);
    return true;
}

void BM_Anchor(benchmark::State& state) {
    MeasurePerPrinter(state, "anchor", [] {
        cups_dest_t* dests = nullptr;
        const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        int printers = 0;
        for (int i = 0; i < n; ++i)
            if (DescribePlainly(&dests[i])) ++printers;
        cupsFreeDests(n, dests);
        return printers;
    });
}

BENCHMARK(BM_Anchor)->Arg(200)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrinterAnswer)->Arg(200)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor)->Arg(400)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrinterAnswer)->Arg(400)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zvtest::TempDir dir;
    zvtest::TempHome home;
    zvcups::OwnScheduler scheduler(dir.file("cups"), "--no-ipp");
    if (!scheduler.ok()) {
        std::fprintf(stderr, "bench_printer_query: the private CUPS scheduler did not start\n");
        return 1;
    }
    zvcups::ScopedServer server(scheduler.facts());
    g_server = scheduler.facts().Server();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (int n : {200, 400}) {
        const double answer = g_msPerPrinter["answer" + std::to_string(n)];
        const double anchor = g_msPerPrinter["anchor" + std::to_string(n)];
        std::printf("%d queues: printer answer %.2f ms a printer, anchor (plain libcups) %.2f ms a printer", n, answer,
                    anchor);
        if (anchor > 0) std::printf(", ratio %.2f", answer / anchor);
        std::printf("\n");
    }
    const double a200 = g_msPerPrinter["answer200"], a400 = g_msPerPrinter["answer400"];
    if (a200 > 0) std::printf("a printer at 400 queues against at 200: %.2f (linear: about 1)\n", a400 / a200);
    return 0;
}
