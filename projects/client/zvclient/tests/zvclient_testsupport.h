// Test support of the client plug-in: a host that records what the plug-in sends, block
// builders in the server's byte layout, and the reader of the plug-in's log file.
#pragma once
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ZarelBlock.h"
#include "qlibPRINT_devcaps.h"
#include "qlibPRINT_devmode.h"
#include "qlibPRINT_printerinfo.h"
#include "qlibPRINT_text.h"
#include "zarelvostens/IClientZV.h"
#include "zvserverside/ServerBlocks.h"
#include "zvtest/zvtest.h"

namespace zvclienttest {

// Deletes the object on a thread of its own and waits up to bound: the time its destruction
// took, or nothing while it still runs (the thread is then left running; whatever it uses must
// be left alive too).
template <typename T>
inline std::optional<std::chrono::milliseconds> DestroyWithin(std::unique_ptr<T> object,
                                                                std::chrono::milliseconds bound) {
    auto destroyed = std::make_shared<std::promise<void>>();
    std::future<void> done = destroyed->get_future();
    const auto begin = std::chrono::steady_clock::now();
    std::thread destroyer([o = object.release(), destroyed] {
        delete o;
        destroyed->set_value();
    });
    if (done.wait_for(bound) != std::future_status::ready) {
        destroyer.detach();
        return std::nullopt;
    }
    destroyer.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// How long giving up a job that can no longer be completed may take, from the end of its
// session to the end of the close: about a second, stretched for the sanitizer builds, which
// run slower. Rendering a backlog first takes longer than this in each build. The times
// measured are printed beside it.
constexpr std::chrono::milliseconds GiveUpBound() {
#if defined(__SANITIZE_THREAD__)
    return std::chrono::milliseconds(3000);
#elif defined(__SANITIZE_ADDRESS__)
    return std::chrono::milliseconds(2000);
#else
    return std::chrono::milliseconds(1000);
#endif
}
// A backlog: a job of this many large photo pages (each takes the renderer real time), of
// which this share in thousandths has arrived when its session ends.
constexpr int kBacklogPages = 40;
constexpr int kBacklogWidth = 1200;
constexpr int kBacklogHeight = 900;
constexpr size_t kBacklogSentPerMille = 950;

// The pages the renderer showed, in the messages of a log, before and after the first message
// that starts with prefix (after is -1 when there is none).
struct PagesShown {
    int before = 0;
    int after = -1;
};
inline PagesShown PagesShownAround(const std::vector<std::string>& lines, const std::string& prefix) {
    static const std::string kShown = "CQMFRender::PageEnd => calling show_page";
    const auto at =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    PagesShown shown;
    shown.before = static_cast<int>(std::count(lines.begin(), at, kShown));
    if (at != lines.end()) shown.after = static_cast<int>(std::count(at, lines.end(), kShown));
    return shown;
}

// The server-side builders, shared with the demo and the session tests.
using zvserver::Block;
using zvserver::Bytes;
using zvserver::EndDocBlock;
using zvserver::GetU32;
using zvserver::PortData;
using zvserver::PutText16;
using zvserver::PutU16;
using zvserver::PutU32;
using zvserver::SizedBlock;
using zvserver::StartDocBlock;
using zvserver::StartDocSpec;
using zvserver::VersionBlock;

// A compressed port-data block with the given sub-header and body.
inline Bytes CompressedPortData(qlib_dword headerSize, qlib_dword compressed, qlib_dword uncompressed,
                                qlib_dword type, const Bytes& body) {
    Bytes payload(16);
    PutU32(payload, 0, headerSize);
    PutU32(payload, 4, compressed);
    PutU32(payload, 8, uncompressed);
    PutU32(payload, 12, type);
    // The body starts at headerSize, unless that lies beyond any sane block (a wrap test).
    if (headerSize > 16 && headerSize <= 4096) payload.resize(headerSize);
    payload.insert(payload.end(), body.begin(), body.end());
    return Block(ZVV4_BLOCK_TYPE_PORTDATA_COMPRESSED, payload);
}

using zvserver::Lz4;
using zvserver::Lz4PortData;

enum Channel { kControl = 0, kData = 1 };

struct Sent {
    Channel channel;
    Bytes bytes;
    bool accepted;
    qlib_dword type() const { return bytes.size() >= 8 ? GetU32(bytes, 4) : 0; }
};

// The channel client's side: records every send. An accepted buffer belongs to the host,
// which frees it; a refused one stays with the sender.
class RecordingHost : public zvlib::IClient {
public:
    RecordingHost() : zvlib::IClient(nullptr) {}
    ~RecordingHost() override {}
    operator zvlib::IClient*() override { return this; }
    bool Send(qlib_byte* block, qlib_dword length) override { return Record(kControl, block, length); }
    bool SendData(qlib_byte* block, qlib_dword length) override { return Record(kData, block, length); }
    bool ProcessBlock(ZAREL_BLOCK_1*) override { return false; }
    bool SetVersion(qlib::qlib_ProductVersion&) override { return true; }
    qlib_dword GetConnectionType() override { return 5; }

    // Sends from the given index on (counted from 0) are refused; -1 accepts all.
    void RefuseFrom(int index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refuseFrom = index;
    }
    void RefuseOnly(int index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refuseOnly = index;
    }
    std::vector<Sent> Sends() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.clear();
    }
    bool WaitForSends(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_sent.size() >= n; });
    }
    // Waits until a block of the type has been sent.
    bool WaitForBlock(qlib_dword type, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] {
            return std::any_of(m_sent.begin(), m_sent.end(), [&](const Sent& s) { return s.type() == type; });
        });
    }

private:
    bool Record(Channel channel, qlib_byte* block, qlib_dword length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int index = static_cast<int>(m_sent.size());
        const bool accept = !(m_refuseFrom >= 0 && index >= m_refuseFrom) && index != m_refuseOnly;
        m_sent.push_back(Sent{channel, Bytes(block, block + length), accept});
        m_cv.notify_all();
        if (accept) std::free(block);
        return accept;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Sent> m_sent;
    int m_refuseFrom = -1;
    int m_refuseOnly = -1;
};

inline std::string Utf8(const qlib_wstring& w) {
    std::string s;
    qlibprint::Utf16ToUtf8(w, s);
    return s;
}

// One printer of a printer answer, as the server reads its PRINTER_INFO block.
struct AnsweredPrinter {
    std::string name;  // szNativePrinterName
    qlib_dword isDefault = 0;
    std::vector<std::string> paperNames;
    std::vector<qlib_word> paperNumbers;
    std::vector<std::pair<int32_t, int32_t>> paperSizes;  // tenths of a millimetre
    int16_t dmPaperSize = 0;
    std::string dmFormName;
};

// The printer answer in the blocks the host received: the printers in order and the name in
// the PRINTER_DEFAULT block. error says what did not read; complete, that LISTENID_END came.
struct PrinterAnswer {
    std::vector<AnsweredPrinter> printers;
    std::string defaultName;
    bool complete = false;
    std::string error;

    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const AnsweredPrinter& p : printers) out.push_back(p.name);
        return out;
    }
    std::vector<std::string> Defaults() const {
        std::vector<std::string> out;
        for (const AnsweredPrinter& p : printers)
            if (p.isDefault) out.push_back(p.name);
        return out;
    }
    const AnsweredPrinter* Find(const std::string& name) const {
        for (const AnsweredPrinter& p : printers)
            if (p.name == name) return &p;
        return nullptr;
    }
};

inline PrinterAnswer ReadPrinterAnswer(const std::vector<Sent>& sends) {
    constexpr size_t kDefaultUnits = 260, kDefaultBlock = 16 + 2 * kDefaultUnits, kInfoHeader = 20;
    PrinterAnswer a;
    for (const Sent& s : sends) {
        const Bytes& b = s.bytes;
        if (s.type() == ZVV4_BLOCK_TYPE_LISTENID_END) a.complete = true;
        if (s.type() == ZVV4_BLOCK_TYPE_PRINTER_DEFAULT) {
            if (b.size() != kDefaultBlock) {
                a.error = "PRINTER_DEFAULT block of " + std::to_string(b.size()) + " bytes";
                continue;
            }
            std::vector<char16_t> field(kDefaultUnits);
            std::memcpy(field.data(), b.data() + 16, 2 * field.size());
            a.defaultName = Utf8(qlibprint::WideField(field.data(), field.size()));
        }
        if (s.type() != ZVV4_BLOCK_TYPE_PRINTER_INFO) continue;
        ZVPRINTER_INFO_408W pi;
        qlibprint::DevCapsView caps;
        if (b.size() < kInfoHeader ||
            !qlibprint::ReadPrinterInfo408W(b.data() + kInfoHeader, b.size() - kInfoHeader, &pi) ||
            !qlibprint::OpenPrinterInfoCaps(b.data() + kInfoHeader, b.size() - kInfoHeader, &caps)) {
            a.error = "a PRINTER_INFO block that does not read";
            continue;
        }
        AnsweredPrinter p;
        p.name = Utf8(qlibprint::WideField(pi.szNativePrinterName, 260));
        p.isDefault = pi.dwIsDefault;
        p.dmPaperSize = pi.DevMode.dm.dmPaperSize;
        p.dmFormName = Utf8(qlibprint::WideField(pi.DevMode.dm.dmFormName, 32));
        using qlibprint::CapsList;
        for (uint32_t i = 0; i < caps.Count(CapsList::Papers); ++i) {
            qlib_wstring name;
            uint16_t number = 0;
            int32_t w = 0, l = 0;
            caps.GetTextW(CapsList::PaperNames, i, &name);
            caps.GetU16(CapsList::Papers, i, &number);
            caps.GetPair(CapsList::PaperSize, i, &w, &l);
            p.paperNames.push_back(Utf8(name));
            p.paperNumbers.push_back(number);
            p.paperSizes.emplace_back(w, l);
        }
        a.printers.push_back(std::move(p));
    }
    return a;
}

// The configuration file under HOME.
inline std::string ConfigPath(const std::string& home) {
    return home + "/Library/Application Support/Quorvane/ZarelVostens/Endpoint Client/zvclient.conf";
}
inline void WriteConfig(const std::string& home, const std::string& text) {
    zvtest::RunCommand("mkdir -p '" + home + "/Library/Application Support/Quorvane/ZarelVostens/Endpoint Client'");
    zvtest::WriteFile(ConfigPath(home), text);
}
inline std::string LogFolder(const std::string& home) { return home + "/Library/Logs/Quorvane"; }

// The messages of a log file, in order (a message holding a line feed spans lines).
inline std::vector<std::string> LogMessages(const std::string& file) {
    std::vector<std::string> out;
    for (const zvtest::LogRecord& r : zvtest::ReadLogRecords(file)) out.push_back(r.message);
    return out;
}

}  // namespace zvclienttest
