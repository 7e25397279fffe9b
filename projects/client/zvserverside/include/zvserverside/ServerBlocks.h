// The server's side of a session as bytes: the blocks it sends in the wire layout, a test
// document, and the splitting of what the client sent back into blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZarelBlock.h"
#include "qlibPRINT_devmode.h"
#include "qlib_types.h"

namespace qmfwriter {
class Writer;
}

namespace zvserver {

using Bytes = std::vector<qlib_byte>;

void PutU16(Bytes& b, size_t at, qlib_word v);
void PutU32(Bytes& b, size_t at, qlib_dword v);
qlib_dword GetU32(const Bytes& b, size_t at);
void PutText16(Bytes& b, size_t at, const std::u16string& s);

// A block: header (total size = 16 + payload), then the payload.
Bytes Block(qlib_dword type, const Bytes& payload = {});
// A block of exactly size bytes, zero after the header.
Bytes SizedBlock(qlib_dword type, size_t size);

// Header-only blocks as they travel.
const Bytes& Ping();
const Bytes& Pong();
const Bytes& Echo();

Bytes VersionBlock(qlib_dword a, qlib_dword b, qlib_dword c, qlib_dword d, size_t size = 36);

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
    int16_t duplex = 0;       // 0: no dmDuplex field
    int16_t paper = 0;        // 0: no dmPaperSize field
    int16_t orientation = 0;  // 0: no dmOrientation field
    int16_t color = 0;        // 0: no dmColor field
    size_t size = 6008;
};

// The start-document block, field by field.
Bytes StartDocBlock(const StartDocSpec& s);
Bytes EndDocBlock(const std::u16string& name = u"");
Bytes PortData(const qlib_byte* data, size_t size);
Bytes Lz4(const qlib_byte* data, size_t size);
// An LZ4 port-data block of the data, with a 16-byte sub-header.
Bytes Lz4PortData(const qlib_byte* data, size_t size);
// A printer request (query flags, printers to describe, bandwidth rate).
Bytes PrinterRequest(qlib_dword flags = 0, qlib_dword num = 0, qlib_dword rate = 1000);

// One A4 page at 300 dpi with one photo of width x height.
void PhotoPage(qmfwriter::Writer& w, const ZARELDEVMODE408W& devmode, int width, int height, uint32_t seed);
// A QMF document of A4 pages at 300 dpi with one photo each (seeds seed, seed + 1, ...).
Bytes PhotoDocument(const ZARELDEVMODE408W& devmode, const std::string& title, int pages, int width = 200,
                    int height = 150, uint32_t seed = 3, qlib_word compression = 0 /* none */);
// The same with the plain device mode of a queue.
Bytes PhotoDocument(const std::string& queue, const std::string& title, int pages, int width = 200,
                    int height = 150, uint32_t seed = 3);

// One job as the server sends it: start document, the document in port-data blocks of the
// sizes given in turn (raw and LZ4 alternating, raw first), end document.
std::vector<Bytes> JobBlocks(const StartDocSpec& start, const Bytes& doc,
                             const std::vector<size_t>& sizes = {1, 4093, 13, 65537, 7, 30011});
// A job the session loses on the way: the start document and the document's first sent bytes
// in port-data blocks as JobBlocks cuts them, and no end document.
std::vector<Bytes> UnfinishedJobBlocks(const StartDocSpec& start, const Bytes& doc, size_t sent);
Bytes Join(const std::vector<Bytes>& parts);
// Bytes cut into messages of the sizes given in turn.
std::vector<Bytes> Cut(const Bytes& bytes, const std::vector<size_t>& sizes);

// The whole blocks at the start of a stream; the bytes of a block not yet complete are left
// out. False when a header is not a block header (bad signature or size below 16).
bool SplitBlocks(const Bytes& stream, std::vector<Bytes>* blocks);

}  // namespace zvserver
