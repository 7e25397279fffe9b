// Checks on real PDF output for the renderer tests: qpdf, pdfinfo and pixels from pdftoppm.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QMFRender.h"
#include "qmfwriter/memory_sink.h"
#include "qmfwriter/qmfwriter.h"
#include "zvcups/zvcups.h"

namespace rendertest {

struct PdfFacts {
    int pages = -1;
    std::vector<std::string> sizes;  // "612 x 792" per page
};

// pdfinfo of a file (failures are test failures).
PdfFacts PdfInfo(const std::string& path);
// qpdf --check passes.
using zvcups::QpdfCheck;

struct Raster : zvcups::Raster {
    // Colour at (x, y) as 0xRRGGBB; -1 outside.
    long At(int x, int y) const { return Pixel(x, y); }
};
// One page rasterised at dpi by pdftoppm (failures are test failures).
Raster RenderPage(const std::string& path, int page, int dpi);

// Whether two colours are within tolerance on every channel.
bool Near(long a, long b, int tolerance = 8);

// A device mode for printer with the given public fields set.
ZARELDEVMODE408W DevMode(const std::string& printer);
DEVMODEW PageDevMode();

// A document of one header and one document start, then pages of one solid image each.
struct PageSpec {
    qlib_dword xres = 600, yres = 600, width = 5100, height = 6600;
    DEVMODEW devmode{};
    std::vector<qmfwriter::ImageSpec> images;
};
std::vector<uint8_t> Document(const ZARELDEVMODE408W& dm, const std::vector<PageSpec>& pages,
                              qlib_word compression = QMF_COMPRESSION_NONE, bool docEnd = true, bool end = true,
                              const std::u16string& docName = u"zv test");

// Page starts that the renderer refuses: a page beyond what a PDF holds, a short rune, a zero
// scale and a zero resolution.
struct RefusedPage {
    const char* what;
    qlib_dword res, width, height;
    bool setScale;  // DM_SCALE set in the page's device mode, with dmScale scale
    int16_t scale;
    qlib_dword size;  // of the page-start rune
};
const std::vector<RefusedPage>& RefusedPages();
// The page's start, one image and its end.
void WriteRefusedPage(qmfwriter::Writer& w, const RefusedPage& page);

// What a document holds between its start and its end, and the pages its PDF then has (0: none,
// so that its end fails and its job is cancelled). Every rune of a page that is made is taken;
// every rune of a refused page is refused.
struct DocumentBody {
    std::string what;
    std::function<void(qmfwriter::Writer&)> write;
    int pages;
};
// A page; no page at all; each refused page; every page refused; a page that ends without a
// page start; an image, without a page start, that only the document's end shows. Images are
// blue and 60 pixels a side from the page's corner.
const std::vector<DocumentBody>& DocumentBodies();

// Runs every rune of bytes (header skipped) through a renderer with a memory sink.
struct SinkRun {
    std::shared_ptr<CQMFMemorySink> sink;
    std::vector<int> results;  // ProcessRune result per rune after the header
};
SinkRun RenderToMemory(const std::vector<uint8_t>& bytes, const cups_size_t& media, QLOGDoc doc = nullptr);

cups_size_t Media(const char* name, int width, int length, int left, int top, int right = 0, int bottom = 0);

}  // namespace rendertest
