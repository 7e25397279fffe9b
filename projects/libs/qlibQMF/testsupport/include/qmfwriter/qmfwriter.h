// Writes QMF documents for tests, the demo and benchmarks: one call per rune, in the byte
// layout the server sends, plus raw calls for malformed input.
//
//   qmfwriter::Writer w;
//   w.Header(QMF_COMPRESSION_NONE);
//   w.DocStart(qmfwriter::MakeDevMode("zv_ppd"), u"report");
//   w.PageStart(600, 600, 5100, 6600, dm.dm);
//   w.ImageSrc(qmfwriter::SolidImage(100, 50, 255, 0, 0));
//   w.PageEnd(); w.DocEnd(); w.End();
//   feed(w.Bytes());
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qlibQMF_runes.h"

namespace qmfwriter {

// A wide device mode of the current version (dmSize 220 + dmDriverExtra 3692, "MD4v" at both
// ends) whose szNativePrinterName and dmDeviceName name the printer; every other field zero.
ZARELDEVMODE408W MakeDevMode(const std::string& printer);
// Sets a fixed-width UTF-16 field: the text (cut to width - 1 units), zero-filled.
void SetText(char16_t* field, size_t width, const std::u16string& text);
void SetText(char16_t* field, size_t width, const std::string& utf8);

// What follows the header rune: compressed as the header names it, or raw whatever it names.
enum class Body { kAsHeader, kRaw };

struct HeaderSpec {
    qlib_word compression = QMF_COMPRESSION_NONE;  // info[2]
    qlib_word info0 = 1, info1 = 0, info3 = 0;
    Body body = Body::kAsHeader;
    std::u16string name = QMF_HEADER_NAME;
    qlib_dword signature = QMF_HEADER_SIGNATURE;
    qlib_dword size = QMF_HEADER_MIN_SIZE;  // bytes written; below 44 cuts the rune, above pads it
};

// One image-source rune. Pixels come top row first as red, green, blue; the rune stores them
// bottom-up as blue, green, red (and a fourth byte 0xFF per pixel for id 267), each row padded
// to the scan-line size.
struct ImageSpec {
    qlib_dword id = RUNEID_IMAGE_SRC_24BPP;
    int32_t width = 0;
    int32_t height = 0;
    int32_t scanline = -1;   // -1: bytes per pixel x width rounded up to 4
    int64_t offset = -1;     // -1: 84, right after the fields
    int64_t runeSize = -1;   // -1: offset + scanline x height; otherwise exactly this many bytes
    qlib_dword flags = 0;
    int32_t dest[4] = {0, 0, 0, 0};
    int32_t src[4] = {0, 0, 0, 0};
    int64_t imageSize = -1;  // -1: scanline x height
    int bytesPerPixel = 0;   // 0: 3 for id 266, 4 for id 267
    // Pixel source: a top-down RGB buffer (rgbStride bytes a row, 3 x width when 0) or a callback.
    const uint8_t* rgb = nullptr;
    size_t rgbStride = 0;
    std::function<void(int32_t x, int32_t y, uint8_t rgb[3])> pixel;
};

// A width x height image of one colour.
ImageSpec SolidImage(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b);
// A width x height photo-like image (smooth colour gradients with fine noise), the same for the
// same seed; PhotoPixel gives its colour at (x, y).
ImageSpec PhotoImage(int32_t width, int32_t height, uint32_t seed = 1);
void PhotoPixel(int32_t width, int32_t height, uint32_t seed, int32_t x, int32_t y, uint8_t rgb[3]);
// The bytes of an image-source rune as ImageSrc writes them.
std::vector<uint8_t> ImageSrcRune(const ImageSpec& spec);

class Writer {
public:
    using Sink = std::function<void(const uint8_t* data, size_t size)>;

    // Collects the document; read it with Bytes() or Take().
    Writer();
    // Hands every byte to sink as soon as it is produced (for documents too big to hold).
    explicit Writer(Sink sink);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Header(qlib_word compression = QMF_COMPRESSION_NONE, Body body = Body::kAsHeader);
    void Header(const HeaderSpec& spec);
    // size: bytes written (4324 is the only size accepted; others cut or pad the rune).
    void DocStart(const ZARELDEVMODE408W& devmode, const std::u16string& docName,
                  qlib_dword size = QMF_DOCSTART_SIZE, const std::u16string& name1 = u"",
                  const std::u16string& name2 = u"", qlib_dword reserved = 0);
    void PageStart(qlib_dword xResolution, qlib_dword yResolution, qlib_dword width, qlib_dword height,
                   const DEVMODEW& devmode, qlib_dword size = QMF_PAGESTART_MIN_SIZE);
    void ImageSrc(const ImageSpec& spec);
    void PageEnd();
    void DocEnd();
    // The end rune; also ends a compressed body (Finish).
    void End();
    void ExtraData(qlib_dword kind, const void* payload, size_t size);

    // A well-formed rune: header (id, 8 + size) and payload.
    void Rune(qlib_dword id, const void* payload = nullptr, size_t size = 0);
    // A rune header that claims declaredSize, followed by exactly size payload bytes.
    void RawRune(qlib_dword id, qlib_dword declaredSize, const void* payload = nullptr, size_t size = 0);
    // Bytes as they are (in the compressed body after a compressing header).
    void Raw(const void* data, size_t size);
    void Raw(const std::vector<uint8_t>& data) { Raw(data.data(), data.size()); }

    // Ends a compressed body; nothing may follow. Idempotent; End() calls it.
    void Finish();

    // Bytes of the document before compression written so far: where the next rune begins.
    uint64_t Offset() const { return m_offset; }
    // Start offsets (before compression) of every rune written, in order.
    const std::vector<uint64_t>& RuneOffsets() const { return m_runeOffsets; }

    // The document bytes produced so far (empty with a sink).
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::string String() const { return std::string(m_bytes.begin(), m_bytes.end()); }
    // Hands out the bytes produced so far and forgets them.
    std::vector<uint8_t> Take();

private:
    struct Compressor;
    void Emit(const uint8_t* data, size_t size);
    void WriteBody(const uint8_t* data, size_t size);
    void RuneBytes(const std::vector<uint8_t>& rune);

    Sink m_sink;
    std::vector<uint8_t> m_bytes;
    std::unique_ptr<Compressor> m_compressor;
    uint64_t m_offset = 0;
    std::vector<uint64_t> m_runeOffsets;
};

}  // namespace qmfwriter
