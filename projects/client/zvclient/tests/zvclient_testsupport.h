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
#include "qlibPRINT_devmode.h"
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
