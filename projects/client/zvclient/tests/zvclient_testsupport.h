// Test support of the client plug-in: a host that records what the plug-in sends, block
// builders in the server's byte layout, and the reader of the plug-in's log file.
#pragma once
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "ZarelBlock.h"
#include "qlibPRINT_devmode.h"
#include "zarelvostens/IClientZV.h"
#include "zvtest/zvtest.h"

namespace zvclienttest {

using Bytes = std::vector<qlib_byte>;

inline void PutU16(Bytes& b, size_t at, qlib_word v) {
    b.at(at) = static_cast<qlib_byte>(v);
    b.at(at + 1) = static_cast<qlib_byte>(v >> 8);
}
inline void PutU32(Bytes& b, size_t at, qlib_dword v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<qlib_byte>(v >> (8 * i));
}
inline qlib_dword GetU32(const Bytes& b, size_t at) {
    qlib_dword v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<qlib_dword>(b.at(at + i)) << (8 * i);
    return v;
}
inline void PutText16(Bytes& b, size_t at, const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) PutU16(b, at + 2 * i, s[i]);
}

// A block: header (total size = 16 + payload), then the payload.
inline Bytes Block(qlib_dword type, const Bytes& payload = {}) {
    Bytes b(16 + payload.size());
    PutU32(b, 0, ZVV4_BLOCK_SIGNATURE);
    PutU32(b, 4, type);
    PutU32(b, 12, static_cast<qlib_dword>(b.size()));
    if (!payload.empty()) std::memcpy(b.data() + 16, payload.data(), payload.size());
    return b;
}

// A block of exactly size bytes, zero after the header.
inline Bytes SizedBlock(qlib_dword type, size_t size) {
    Bytes b(size);
    PutU32(b, 0, ZVV4_BLOCK_SIGNATURE);
    PutU32(b, 4, type);
    PutU32(b, 12, static_cast<qlib_dword>(size));
    return b;
}

inline Bytes VersionBlock(qlib_dword a, qlib_dword b, qlib_dword c, qlib_dword d, size_t size = 36) {
    Bytes blk = SizedBlock(ZVV4_BLOCK_TYPE_VERSION, size);
    if (size >= 34) {
        PutU16(blk, 16, 0x6969);
        PutU32(blk, 18, a);
        PutU32(blk, 22, b);
        PutU32(blk, 26, c);
        PutU32(blk, 30, d);
    }
    if (size >= 36) PutU16(blk, 34, 1);
    return blk;
}

struct StartDocSpec {
    qlib_dword jobId = 77;
    std::u16string document = u"report.qmf";
    std::u16string user = u"serveruser";
    std::u16string server = u"TS01";
    std::u16string target = u"Office Printer";
    std::string queue;  // the device mode's native printer name
    qlib_dword spoolType = 7;
    qlib_dword spoolFlags = 3;
    int16_t copies = 1;
    int16_t duplex = 0;    // 0: no dmDuplex field
    int16_t paper = 0;     // 0: no dmPaperSize field
    size_t size = 6008;
};

// The start-document block of the wire format, field by field.
inline Bytes StartDocBlock(const StartDocSpec& s) {
    Bytes b = SizedBlock(ZVV4_BLOCK_TYPE_STARTDOCPORT_5, s.size);
    PutU32(b, 16, s.jobId);
    PutU32(b, 20, 0xA5A5A5A5u);
    PutText16(b, 24, s.document);
    PutText16(b, 536, s.user);
    PutText16(b, 1048, s.server);
    PutText16(b, 1560, s.target);
    ZARELDEVMODE408W dm;
    std::memset(&dm, 0, sizeof dm);
    dm.dm.dmSize = DEVMODEW_SIZE;
    dm.dm.dmDriverExtra = sizeof(ZARELDEVMODE408W) - DEVMODEW_SIZE;
    dm.dm.dmSpecVersion = 0x401;
    dm.dwSignatureStart = ZARELDEVMODE_SIGNATURE_V4;
    dm.dwSignatureEnd = ZARELDEVMODE_SIGNATURE_V4;
    dm.dwSpoolType = s.spoolType;
    for (size_t i = 0; i < s.queue.size() && i < 259; ++i) {
        dm.szNativePrinterName[i] = static_cast<char16_t>(s.queue[i]);
        if (i < 31) dm.dm.dmDeviceName[i] = static_cast<char16_t>(s.queue[i]);
    }
    dm.dm.dmFields = DM_COPIES;
    dm.dm.dmCopies = s.copies;
    if (s.duplex) {
        dm.dm.dmFields |= DM_DUPLEX;
        dm.dm.dmDuplex = s.duplex;
    }
    if (s.paper) {
        dm.dm.dmFields |= DM_PAPERSIZE;
        dm.dm.dmPaperSize = s.paper;
    }
    if (b.size() >= 2072 + sizeof dm) std::memcpy(b.data() + 2072, &dm, sizeof dm);
    if (b.size() >= 5992) {
        PutU32(b, 5984, s.spoolType);
        PutU32(b, 5988, s.spoolFlags);
    }
    return b;
}

inline Bytes EndDocBlock(const std::u16string& name = u"") {
    Bytes payload(name.empty() ? 0 : 2 * (name.size() + 1));
    if (!name.empty()) PutText16(payload, 0, name);
    return Block(ZVV4_BLOCK_TYPE_ENDDOCPORT, payload);
}

inline Bytes PortData(const qlib_byte* data, size_t size) {
    return Block(ZVV4_BLOCK_TYPE_PORTDATA, Bytes(data, data + size));
}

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

inline Bytes Lz4(const qlib_byte* data, size_t size) {
    Bytes out(LZ4_compressBound(static_cast<int>(size)));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(size), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// An LZ4 port-data block of the data, with a 16-byte sub-header.
inline Bytes Lz4PortData(const qlib_byte* data, size_t size) {
    Bytes z = Lz4(data, size);
    return CompressedPortData(16, static_cast<qlib_dword>(z.size()), static_cast<qlib_dword>(size), 1, z);
}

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
    static const std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \d{6}\t(INFO|DEBUG) \[)");
    std::vector<std::string> out;
    for (const std::string& line : zvtest::ReadLines(file)) {
        std::smatch m;
        if (std::regex_search(line, m, head)) {
            const size_t close = line.find("]\t", static_cast<size_t>(m.length(0)));
            out.push_back(close == std::string::npos ? "" : line.substr(close + 2));
        } else if (!out.empty()) {
            out.back() += "\n" + line;
        }
    }
    return out;
}

}  // namespace zvclienttest
