// The renderer on its own, with its PDF written into memory: page geometry, pixels, images,
// rune dispatch, refused input and the document lifecycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "QMFRender.h"
#include "qlibPRINT_pwg.h"
#include "render_testutil.h"
#include "zvtest/zvtest.h"

using namespace rendertest;

namespace {

// QpdfCheck, PdfInfo and RenderPage take a path, so the bytes collected in memory go to a file
// first. Two saves into one directory need different names, since both default to out.pdf.
std::string SavePdf(const zvtest::TempDir& dir, const std::string& pdf, const char* name = "out.pdf") {
    const std::string path = dir.file(name);
    zvtest::WriteFile(path, pdf);
    return path;
}

// 'r', 'g' or 'b' when that channel exceeds the others by half the range; '?' otherwise.
char Dominant(long c) {
    // A negative value holds no colour, so it ends as '?', which no test expects.
    if (c < 0) return '?';
    const int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    // 0xFF4040 gives 255 - 64 = 191 and counts as 'r'; 0xC05050 gives 192 - 80 = 112 and stays
    // '?'. A blend of two neighbouring rows therefore fails a test instead of passing by luck.
    if (r - std::max(g, b) > 128) return 'r';
    if (g - std::max(r, b) > 128) return 'g';
    if (b - std::max(r, g) > 128) return 'b';
    return '?';
}

// Reads the "612 x 792" form in which page sizes are reported. On false one or both outputs are
// left unset, so callers assert the result before they use the numbers.
bool ParseSize(const std::string& text, double* w, double* h) { return std::sscanf(text.c_str(), "%lf x %lf", w, h) == 2; }

// The colours are 0xRRGGBB. Rows with y below h / 2 get the top colour; with an odd height the
// middle row goes to the bottom band, as 3 / 2 is 1.
qmfwriter::ImageSpec TwoBands(int32_t w, int32_t h, long top, long bottom) {
    qmfwriter::ImageSpec s = qmfwriter::SolidImage(w, h, 0, 0, 0);
    // Captures by value: the callback runs when the rune is written, long after the parameters of
    // this function are gone.
    s.pixel = [h, top, bottom](int32_t, int32_t y, uint8_t rgb[3]) {
        long c = y < h / 2 ? top : bottom;
        rgb[0] = (c >> 16) & 0xFF;
        rgb[1] = (c >> 8) & 0xFF;
        rgb[2] = c & 0xFF;
    };
    return s;
}

// A renderer with a memory sink and an open document on a device mode for "memq".
struct OpenDoc {
    // Held here as well as handed to the renderer, so a test can change the sink's behaviour in
    // mid-document and read its counters and PDF after the document has closed.
    std::shared_ptr<CQMFMemorySink> sink = std::make_shared<CQMFMemorySink>();
    CQMFRender render{nullptr, nullptr, nullptr, 1, nullptr, "", nullptr};
    // The sink has to be set before the document start, because that rune is what begins the
    // sink's document. EXPECT is used since gtest's ASSERT macros return from the function and
    // can't be used in a constructor.
    OpenDoc() {
        render.SetDocumentSink(sink);
        qmfwriter::Writer w;
        w.DocStart(DevMode("memq"), u"doc");
        EXPECT_TRUE(Process(w.Bytes()));
    }
    // Puts the rune into a heap block of exactly its own size, so a memory checker can notice a
    // read beyond its end. The block is freed right after the call: the renderer must have copied
    // whatever it needs later. Returns ProcessRune's result, non-zero for accepted.
    int Process(const std::vector<uint8_t>& rune) {
        PRUNE p = static_cast<PRUNE>(malloc(rune.size()));
        std::memcpy(p, rune.data(), rune.size());
        int r = render.ProcessRune(p);
        free(p);
        return r;
    }
    // The defaults make a letter page: 5100 / 600 = 8.5 in and 6600 / 600 = 11 in, or 612 x 792
    // pt. A scale of 0 means that DM_SCALE stays unset, so a page that really asks for scale 0 has
    // to be built by hand.
    int PageStart(qlib_dword res = 600, qlib_dword w = 5100, qlib_dword h = 6600, int16_t scale = 0) {
        DEVMODEW dm = PageDevMode();
        if (scale) {
            dm.dmFields |= DM_SCALE;
            dm.dmScale = scale;
        }
        qmfwriter::Writer wr;
        wr.PageStart(res, res, w, h, dm);
        return Process(wr.Bytes());
    }
    int Image(const qmfwriter::ImageSpec& spec) { return Process(qmfwriter::ImageSrcRune(spec)); }
    // For runes that are a bare header with no body, such as the page end and the document end.
    int Simple(qlib_dword id) {
        qmfwriter::Writer wr;
        wr.Rune(id);
        return Process(wr.Bytes());
    }
};

// ---- page geometry ----------------------------------------------------------------------

struct GeometryCase {
    int16_t docScale, pageScale;  // 0: DM_SCALE not set
    // Expected page size in points: pixels / dpi x 72, times the scale in force.
    double widthPt, heightPt;
    // Expected resolution of the open page, which is the rune's dpi divided by the scale and
    // truncated.
    int32_t resolution;
    int32_t resolutionY = 0;  // 0: as resolution
    // The page-start rune: resolutions and size in pixels.
    qlib_dword dpiX = 600, dpiY = 600, width = 5100, height = 6600;
};

class PageGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Follows one page from its rune to the finished PDF: first the resolution and the drawing matrix
// while the page is open, then the page size in the file, then where the image's pixels land. An
// error in the scale that cancels out in one of these still shows in another.
TEST_P(PageGeometry, PdfPageSizeDrawingScaleAndImagePlace) {
    const GeometryCase& c = GetParam();
    const int32_t resY = c.resolutionY ? c.resolutionY : c.resolution;
    ZARELDEVMODE408W dm = DevMode("memq");
    if (c.docScale) {
        dm.dm.dmFields |= DM_SCALE;
        dm.dm.dmScale = c.docScale;
    }
    PageSpec page;
    page.xres = c.dpiX;
    page.yres = c.dpiY;
    page.width = c.width;
    page.height = c.height;
    page.devmode = PageDevMode();
    if (c.pageScale) {
        page.devmode.dmFields |= DM_SCALE;
        page.devmode.dmScale = c.pageScale;
    }
    // An inch each way at the page resolution.
    page.images.push_back(qmfwriter::SolidImage(c.resolution, resY, 255, 0, 0));
    // The image has as many pixels as the page has per inch, so it must come out 72 pt wide and
    // high in each case, however the page is scaled.
    std::vector<uint8_t> doc = Document(dm, {page});

    auto sink = std::make_shared<CQMFMemorySink>();
    // CUPS sizes are in hundredths of a millimetre, 2540 to the inch. The left margin of 635 is
    // 0.25 in or 18 pt, the top margin of 1270 is 0.5 in or 36 pt, which is the corner the pixel
    // checks below expect.
    sink->media = Media("na_letter_8.5x11in", 21590, 27940, 635, 1270);
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    render.SetDocumentSink(sink);
    // Run up to the page end by hand to read the page resolution while the page is open.
    size_t pos = 0;
    // The first record is the file's header. It has the same id and size layout, so the walk can
    // step over it, but it isn't given to the renderer.
    bool header = true;
    int32_t res = -1, resolutionY = -1;
    double sx = 0, sy = 0;
    // A record is looked at only if its 8 header bytes are still inside the data. Each step then
    // goes forward by the size the record states for itself.
    while (pos + 8 <= doc.size()) {
        _RUNE r;
        // Copied out instead of cast in place, as a record's offset in the byte vector need not be
        // aligned for the struct.
        std::memcpy(&r, doc.data() + pos, 8);
        if (r.id == RUNEID_EOF) break;
        if (!header) {
            PRUNE p = static_cast<PRUNE>(malloc(r.size));
            std::memcpy(p, doc.data() + pos, r.size);
            EXPECT_TRUE(render.ProcessRune(p)) << "rune " << r.id;
            free(p);
            if (r.id == RUNEID_PAGESTART) {
                // Read straight after the page start, since these values belong to the open page
                // and the walk goes on to close it.
                res = render.GetPageResolutionX();
                resolutionY = render.GetPageResolutionY();
                cairo_matrix_t m;
                cairo_get_matrix(render.GetContext(), &m);
                sx = m.xx;
                sy = m.yy;
            }
        }
        header = false;
        pos += r.size;
    }
    EXPECT_EQ(res, c.resolution);
    EXPECT_EQ(resolutionY, resY);
    // A PDF surface counts in points, so a scale of 72 / resolution makes one drawing unit one
    // page pixel: 0.12 at 600, 0.06 at 1200. The two axes are checked apart because their
    // resolutions can differ.
    EXPECT_NEAR(sx, 72.0 / c.resolution, 1e-12);
    EXPECT_NEAR(sy, 72.0 / resY, 1e-12);
    ASSERT_EQ(sink->finished, 1);

    zvtest::TempDir dir;
    const std::string path = SavePdf(dir, sink->pdf);
    EXPECT_TRUE(QpdfCheck(path));
    PdfFacts facts = PdfInfo(path);
    // Asserted before the first size is taken from the list.
    ASSERT_EQ(facts.pages, 1);
    double w = 0, h = 0;
    ASSERT_TRUE(ParseSize(facts.sizes.at(0), &w, &h)) << facts.sizes.at(0);
    EXPECT_NEAR(w, c.widthPt, 0.01);
    EXPECT_NEAR(h, c.heightPt, 0.01);
    // Whatever the resolutions and scale: the image spans (18, 36) to (90, 108) pt, from the
    // margins' corner.
    Raster r = RenderPage(path, 1, 72);
    // At 72 dpi one raster pixel is one point. The samples lie 2 pt inside the image's corners,
    // and those below 2 pt outside its edges, so a soft edge doesn't disturb them while a shift of
    // a few points does.
    EXPECT_TRUE(Near(r.At(20, 38), 0xFF0000)) << std::hex << r.At(20, 38);
    EXPECT_TRUE(Near(r.At(88, 106), 0xFF0000)) << std::hex << r.At(88, 106);
    EXPECT_TRUE(Near(r.At(16, 60), 0xFFFFFF)) << "left of the margin " << std::hex << r.At(16, 60);
    EXPECT_TRUE(Near(r.At(60, 34), 0xFFFFFF)) << "above the margin " << std::hex << r.At(60, 34);
    EXPECT_TRUE(Near(r.At(92, 60), 0xFFFFFF)) << "right of the image " << std::hex << r.At(92, 60);
    EXPECT_TRUE(Near(r.At(60, 110), 0xFFFFFF)) << "below the image " << std::hex << r.At(60, 110);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageGeometry,
                         ::testing::Values(GeometryCase{0, 0, 612, 792, 600}, GeometryCase{50, 0, 306, 396, 1200},
                                           GeometryCase{50, 200, 1224, 1584, 300},
                                           GeometryCase{0, 70, 5100 / 600.0 * 0.7 * 72, 6600 / 600.0 * 0.7 * 72, 857},
                                           // Width by the x resolution, height by the y one.
                                           GeometryCase{0, 0, 612, 792, 600, 300, 600, 300, 5100, 3300}));

// ---- pixels -----------------------------------------------------------------------------

TEST(PagePixels, ImageAtTheMarginCornerTopRowFirstColoursInOrder) {
    PageSpec page;
    page.images.push_back(TwoBands(600, 600, 0xFF0000, 0x0000FF));  // 72 x 72 pt at 600 dpi
    SinkRun run = RenderToMemory(Document(DevMode("memq"), {page}), Media("na_letter_8.5x11in", 21590, 27940, 635, 1270));
    ASSERT_EQ(run.sink->finished, 1);
    zvtest::TempDir dir;
    const std::string path = SavePdf(dir, run.sink->pdf);
    ASSERT_TRUE(QpdfCheck(path));
    Raster r = RenderPage(path, 1, 72);
    // 612 x 792 raster pixels at 72 dpi mean that the coordinates below can be read as points.
    ASSERT_EQ(r.width, 612);
    ASSERT_EQ(r.height, 792);
    // (150, 300) page pixels at 600 dpi is (18, 36) pt; the image spans 72 pt each way.
    EXPECT_TRUE(Near(r.At(54, 50), 0xFF0000)) << std::hex << r.At(54, 50);
    // The red band covers 36 to 72 pt and the blue one 72 to 108, so row 50 is red and row 95
    // blue. Turning the rows over, or swapping red and blue, would exchange the two.
    EXPECT_TRUE(Near(r.At(54, 95), 0x0000FF)) << std::hex << r.At(54, 95);
    EXPECT_TRUE(Near(r.At(20, 38), 0xFF0000));
    EXPECT_TRUE(Near(r.At(14, 50), 0xFFFFFF)) << "left of the margin";
    EXPECT_TRUE(Near(r.At(54, 32), 0xFFFFFF)) << "above the margin";
    EXPECT_TRUE(Near(r.At(94, 50), 0xFFFFFF)) << "right of the image";
    EXPECT_TRUE(Near(r.At(54, 112), 0xFFFFFF)) << "below the image";
}

// A media record of zeros has no margins, so the image must start at (0, 0) and end at (72, 72).
// The page itself still gets its size from the page start rune.
TEST(PagePixels, ZeroFilledMediaPlacesTheImageAtTheOrigin) {
    PageSpec page;
    page.images.push_back(qmfwriter::SolidImage(600, 600, 0x10, 0x20, 0x30));
    SinkRun run = RenderToMemory(Document(DevMode("memq"), {page}), Media("", 0, 0, 0, 0));
    zvtest::TempDir dir;
    Raster r = RenderPage(SavePdf(dir, run.sink->pdf), 1, 72);
    // Three different channel values show a changed byte order, which a grey would hide. The third
    // argument narrows the tolerance, because the values are only 16 apart.
    EXPECT_TRUE(Near(r.At(2, 2), 0x102030, 2)) << std::hex << r.At(2, 2);
    EXPECT_TRUE(Near(r.At(70, 70), 0x102030, 2));
    EXPECT_TRUE(Near(r.At(76, 76), 0xFFFFFF));
}

TEST(PagePixels, StoredRowsBottomUpBecomeOutputRowsTopDown) {
    // 12 dpi: one image pixel is 6 pt.
    PageSpec page;
    // 12 pixels at 12 dpi make a page of one inch, 72 x 72 pt.
    page.xres = page.yres = 12;
    page.width = page.height = 12;
    qmfwriter::ImageSpec s = qmfwriter::SolidImage(2, 3, 0, 0, 0);
    s.pixel = [](int32_t, int32_t y, uint8_t rgb[3]) {
        // Indexed by the image's row counted from the top. The rune stores the rows bottom-up, so
        // red must come out uppermost only if the renderer turns them over.
        static const uint8_t rows[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        std::memcpy(rgb, rows[y], 3);
    };
    page.images.push_back(s);
    SinkRun run = RenderToMemory(Document(DevMode("memq"), {page}), Media("", 0, 0, 0, 0));
    zvtest::TempDir dir;
    // The image is 12 pt wide and 18 pt high, with its rows at 0 to 6, 6 to 12 and 12 to 18 pt.
    // The samples at 1, 7 and 16 take one from each.
    Raster r = RenderPage(SavePdf(dir, run.sink->pdf), 1, 72);
    ASSERT_EQ(r.width, 72);
    // The rasteriser interpolates tiny images: look at which channel dominates.
    EXPECT_EQ(Dominant(r.At(3, 1)), 'r') << std::hex << r.At(3, 1);
    EXPECT_EQ(Dominant(r.At(3, 7)), 'g') << std::hex << r.At(3, 7);
    EXPECT_EQ(Dominant(r.At(3, 16)), 'b') << std::hex << r.At(3, 16);
}

// Two red pixels are stored as 00 00 FF FF 00 00 FF FF. Taken three bytes at a time, the first is
// 00 00 FF, red, and the second FF 00 00, blue. Taking four bytes per pixel would make both red
// and fail the last check.
TEST(PagePixels, Id267IsReadAsThreeBytesPerPixel) {
    PageSpec page;
    page.xres = page.yres = 12;
    page.width = page.height = 12;
    qmfwriter::ImageSpec s = qmfwriter::SolidImage(2, 1, 255, 0, 0);
    s.id = RUNEID_IMAGE_SRC_32BPP;  // rows of 4 bytes a pixel: B G R FF
    page.images.push_back(s);
    SinkRun run = RenderToMemory(Document(DevMode("memq"), {page}), Media("", 0, 0, 0, 0));
    zvtest::TempDir dir;
    Raster r = RenderPage(SavePdf(dir, run.sink->pdf), 1, 72);
    EXPECT_EQ(Dominant(r.At(1, 3)), 'r') << std::hex << r.At(1, 3);
    // Second pixel from bytes 3..5 (FF, 00, 00 as blue, green, red).
    EXPECT_EQ(Dominant(r.At(10, 3)), 'b') << std::hex << r.At(10, 3);
}

// The A4 size comes back after a letter page, so a size kept from the first page or left over from
// the one before would show.
TEST(PagePixels, EveryPagePrintsWithItsOwnSize) {
    PageSpec a4, letter;
    a4.width = 4960;  // 8.2667 in at 600 dpi = 595.2 pt
    a4.height = 7016;
    a4.images.push_back(qmfwriter::SolidImage(100, 100, 0, 255, 0));
    letter.images.push_back(qmfwriter::SolidImage(100, 100, 0, 0, 255));
    SinkRun run = RenderToMemory(Document(DevMode("memq"), {a4, letter, a4}), Media("", 0, 0, 0, 0));
    zvtest::TempDir dir;
    const std::string path = SavePdf(dir, run.sink->pdf);
    EXPECT_TRUE(QpdfCheck(path));
    PdfFacts f = PdfInfo(path);
    // Guards the indexing of the sizes that follows.
    ASSERT_EQ(f.pages, 3);
    EXPECT_EQ(f.sizes[1], "612 x 792");
    double w, h;
    ASSERT_TRUE(ParseSize(f.sizes[2], &w, &h));
    EXPECT_NEAR(w, 595.2, 0.01);
    // 7016 / 600 x 72 = 841.92.
    EXPECT_NEAR(h, 841.92, 0.01);
}

// ---- dispatch ---------------------------------------------------------------------------

struct DispatchCase {
    qlib_dword id;
    // ProcessRune's expected answer: 1 for accepted, 0 for refused.
    int result;
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// Sends a bare header with no document open. Handlers must check the size before they read a body,
// as nothing belonging to the rune follows the 8 bytes.
TEST_P(Dispatch, EightByteRuneOutsideADocument) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    auto sink = std::make_shared<CQMFMemorySink>();
    render.SetDocumentSink(sink);
    _RUNE r = {GetParam().id, 8};
    EXPECT_EQ(render.ProcessRune(&r), GetParam().result) << "id " << GetParam().id;
    // Holds for the accepted ids too: acceptance here has no effect on the sink.
    EXPECT_EQ(sink->begun, 0);
}

// A table of the answers for each listed id, so a change to one id's handling must change its row
// as well. Id 267 is an image, which neither fits in 8 bytes nor has a page to go on, and it is
// refused while its neighbours 268 and 265 are accepted.
INSTANTIATE_TEST_SUITE_P(
    Ids, Dispatch,
    ::testing::Values(DispatchCase{0, 0}, DispatchCase{1, 0}, DispatchCase{2, 0}, DispatchCase{8, 0},
                      DispatchCase{3, 0}, DispatchCase{300, 0}, DispatchCase{301, 0}, DispatchCase{121, 0},
                      DispatchCase{212, 0}, DispatchCase{260, 0}, DispatchCase{261, 0}, DispatchCase{999, 0},
                      DispatchCase{4, 0}, DispatchCase{5, 0}, DispatchCase{6, 0}, DispatchCase{7, 0},
                      DispatchCase{9, 1}, DispatchCase{100, 1}, DispatchCase{101, 1}, DispatchCase{102, 1},
                      DispatchCase{104, 1}, DispatchCase{105, 1}, DispatchCase{106, 1}, DispatchCase{107, 1},
                      DispatchCase{108, 1}, DispatchCase{110, 1}, DispatchCase{115, 1}, DispatchCase{116, 1},
                      DispatchCase{119, 1}, DispatchCase{120, 1}, DispatchCase{122, 1}, DispatchCase{125, 1},
                      DispatchCase{130, 1}, DispatchCase{135, 1}, DispatchCase{140, 1}, DispatchCase{141, 1},
                      DispatchCase{200, 1}, DispatchCase{201, 1}, DispatchCase{210, 1}, DispatchCase{211, 1},
                      DispatchCase{213, 1}, DispatchCase{214, 1}, DispatchCase{250, 1}, DispatchCase{259, 1},
                      DispatchCase{262, 1}, DispatchCase{265, 1}, DispatchCase{266, 0}, DispatchCase{267, 0},
                      DispatchCase{268, 1}, DispatchCase{269, 1}, DispatchCase{400, 0}));

// Null isn't answered alike: SetPen and TextEnd return true for it, so a true result from them
// says nothing about the argument. The parameterised suite is registered as Ids/Dispatch, which
// lets this plain test use the bare name.
TEST(Dispatch, NullRuneAndNullArguments) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    EXPECT_FALSE(render.ProcessRune(nullptr));
    EXPECT_FALSE(render.DocStart(nullptr));
    EXPECT_FALSE(render.PageStart(nullptr));
    EXPECT_FALSE(render.ImageSrc(nullptr));
    EXPECT_FALSE(render.ProcessExtraData(nullptr));
    EXPECT_FALSE(render.SendEscape(nullptr));
    EXPECT_FALSE(render.Arc(nullptr));
    EXPECT_FALSE(render.Clip(nullptr));
    EXPECT_TRUE(render.SetPen(nullptr));
    EXPECT_TRUE(render.TextEnd(nullptr));
    EXPECT_TRUE(render.DocCancel()) << "cancel without a document does nothing";
}

// ---- document lifecycle -----------------------------------------------------------------

TEST(DocumentStart, WrongSizesAreRefusedBeforeAnythingStarts) {
    // One byte either side of 4324. A document start that is too long is refused like a short one,
    // so the size must match exactly and a minimum check would not do.
    for (qlib_dword size : {4323u, 4325u}) {
        CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
        auto sink = std::make_shared<CQMFMemorySink>();
        render.SetDocumentSink(sink);
        qmfwriter::Writer w;
        w.DocStart(DevMode("memq"), u"doc", size);
        std::vector<uint8_t> b = w.Bytes();
        // Makes sure that the writer really produced the odd size; otherwise a refusal below could
        // have another cause.
        ASSERT_EQ(b.size(), size);
        PRUNE p = static_cast<PRUNE>(malloc(b.size()));
        std::memcpy(p, b.data(), b.size());
        EXPECT_FALSE(render.ProcessRune(p));
        free(p);
        EXPECT_EQ(sink->begun, 0);
        // The rune carries the name "doc". Still finding "default" shows that nothing was taken
        // from it before its size was checked.
        EXPECT_EQ(render.GetDocumentName(), "default");
        EXPECT_FALSE(render.IsDocumentOpen());
    }
}

// A job whose steps do nothing. The renderer under test needs it only as the source of a printer
// name.
class NamedJob : public CPrintJob {
public:
    NamedJob() : CPrintJob(ZARELDEVMODE408A{}, "job printer", "doc", "user", "server7", qlib_datetime{}, 9, 0) {}
    void Start() override {}
    void Render() override {}
    void End() override {}
    void Spool(qlib_byte*, qlib_dword) override {}
};

TEST(DocumentStart, JobPrinterUntilTheDeviceModeNamesOne) {
    NamedJob job;
    CQMFRender render(&job, nullptr, nullptr, 1, nullptr, "", nullptr);
    // Has to be read before the document start, which replaces the job's printer with the one in
    // the device mode.
    EXPECT_EQ(render.GetPrinterName(), "job printer");
    auto sink = std::make_shared<CQMFMemorySink>();
    render.SetDocumentSink(sink);
    qmfwriter::Writer w;
    w.DocStart(DevMode("memq"), u"doc");
    std::vector<uint8_t> b = w.Bytes();
    EXPECT_TRUE(render.ProcessRune(reinterpret_cast<PRUNE>(b.data())));
    EXPECT_EQ(render.GetPrinterName(), "memq");
    // The sink must get the name from the device mode, so the renderer has to update its printer
    // before it begins the sink's document.
    EXPECT_EQ(sink->printer, "memq");
}

// The document names are handed over as UTF-16 and expected back as UTF-8, with umlauts to show a
// conversion that keeps only ASCII. The sink must see the same printer and title as the renderer
// reports.
TEST(DocumentStart, KeepsNamesAndPrinterFromTheRune) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    auto sink = std::make_shared<CQMFMemorySink>();
    render.SetDocumentSink(sink);
    qmfwriter::Writer w;
    w.DocStart(DevMode("Büro Drucker"), u"Quartalsbericht Ä", QMF_DOCSTART_SIZE, u"first", u"second", 77);
    std::vector<uint8_t> b = w.Bytes();
    EXPECT_TRUE(render.ProcessRune(reinterpret_cast<PRUNE>(b.data())));
    EXPECT_EQ(render.GetPrinterName(), "Büro Drucker");
    EXPECT_EQ(render.GetDocumentName(), "Quartalsbericht Ä");
    EXPECT_EQ(render.GetFirstName(), "first");
    EXPECT_EQ(render.GetSecondName(), "second");
    EXPECT_EQ(sink->printer, "Büro Drucker");
    EXPECT_EQ(sink->title, "Quartalsbericht Ä");
    EXPECT_TRUE(render.IsDocumentOpen());
}

// The refusal has to come before the rune's names are stored: the printer stays "memq" and the
// first document remains open and usable.
TEST(DocumentStart, SecondStartInsideAnOpenDocumentIsRefused) {
    OpenDoc d;
    qmfwriter::Writer w;
    w.DocStart(DevMode("other"), u"second");
    EXPECT_FALSE(d.Process(w.Bytes()));
    EXPECT_EQ(d.sink->begun, 1);
    EXPECT_EQ(d.render.GetPrinterName(), "memq");
    EXPECT_TRUE(d.render.IsDocumentOpen());
}

// The sink has turned the document down, so there is nothing to cancel. The count of 0 keeps the
// renderer from cancelling a document that was not begun.
TEST(DocumentStart, RefusedBySinkLeavesNoDocument) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    auto sink = std::make_shared<CQMFMemorySink>();
    sink->acceptBegin = false;
    render.SetDocumentSink(sink);
    qmfwriter::Writer w;
    w.DocStart(DevMode("memq"), u"doc");
    std::vector<uint8_t> b = w.Bytes();
    EXPECT_FALSE(render.ProcessRune(reinterpret_cast<PRUNE>(b.data())));
    EXPECT_FALSE(render.IsDocumentOpen());
    EXPECT_EQ(sink->cancelled, 0);
}

// Calls the handler directly, without going through ProcessRune, so the handler itself must notice
// that no document is open.
TEST(DocumentEnd, WithoutADocumentTouchesNothing) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    auto sink = std::make_shared<CQMFMemorySink>();
    render.SetDocumentSink(sink);
    _RUNE_DOCEND end = {{RUNEID_DOCEND, 8}};
    EXPECT_FALSE(render.DocEnd(&end));
    EXPECT_EQ(sink->finished, 0);
}

TEST(DocumentEnd, FailingFinishFailsTheDocument) {
    OpenDoc d;
    // Set after the document has begun and before it ends, which lets the page succeed and leaves
    // the sink's finish as the only step that fails.
    d.sink->finishResult = false;
    ASSERT_TRUE(d.PageStart());
    ASSERT_TRUE(d.Simple(RUNEID_PAGEEND));
    EXPECT_FALSE(d.Simple(RUNEID_DOCEND));
    EXPECT_TRUE(d.render.HasFailed());
}

TEST(DocumentEnd, WriteErrorAfterAPageCancelsAndFails) {
    OpenDoc d;
    d.sink->failWritesAfter = 100;  // the first page's bytes do not fit
    ASSERT_TRUE(d.PageStart());
    ASSERT_TRUE(d.Image(qmfwriter::PhotoImage(200, 200, 3)));
    // The PDF writer may hold back output, so the failed write can show at either end. Both
    // results are collected before they are judged, and it is enough that one of them is false.
    const bool pageEnd = d.Simple(RUNEID_PAGEEND);
    const bool docEnd = d.Simple(RUNEID_DOCEND);
    EXPECT_FALSE(pageEnd && docEnd) << "the error must surface at the page end or the document end";
    EXPECT_TRUE(d.render.HasFailed());
    // Exactly 1, although both the page end and the document end came after the failed write: the
    // second must not cancel again.
    EXPECT_EQ(d.sink->cancelled, 1);
    EXPECT_EQ(d.sink->finished, 0);
    EXPECT_FALSE(d.render.IsDocumentOpen());
    // Later pages touch no surface.
    EXPECT_FALSE(d.PageStart());
    EXPECT_FALSE(d.Image(qmfwriter::SolidImage(10, 10, 1, 2, 3)));
}

// A document whose PDF has no page (none sent, or every one refused) fails and is cancelled
// instead of finishing into one blank page; one whose PDF has a page, shown by its end or the
// document's, prints.
TEST(DocumentEnd, FailsAndCancelsExactlyWhenThePdfHasNoPage) {
    // Each body supplies the runes between document start and end, and the number of pages its PDF
    // should have.
    for (const DocumentBody& body : DocumentBodies()) {
        SCOPED_TRACE(body.what);
        OpenDoc d;
        qmfwriter::Writer w;
        body.write(w);
        const std::vector<uint8_t> runes = w.Bytes();
        // Cuts the written bytes back into single runes by their stated sizes, so each rune's own
        // result can be checked.
        for (size_t pos = 0; pos + 8 <= runes.size();) {
            _RUNE r;
            std::memcpy(&r, runes.data() + pos, 8);
            // Bodies aren't mixed: where no page is expected each rune must be refused, and where
            // pages are expected each must be accepted.
            EXPECT_EQ(d.Process(std::vector<uint8_t>(runes.begin() + pos, runes.begin() + pos + r.size)) != 0,
                      body.pages > 0)
                << "rune " << r.id;
            pos += r.size;
        }
        EXPECT_EQ(d.Simple(RUNEID_DOCEND) != 0, body.pages > 0);
        EXPECT_EQ(d.render.HasFailed(), body.pages == 0);
        EXPECT_FALSE(d.render.IsDocumentOpen());
        // Cancelled and finished exclude each other. Exactly one of them is 1 once the document
        // end has been handled.
        EXPECT_EQ(d.sink->cancelled, body.pages == 0 ? 1 : 0);
        EXPECT_EQ(d.sink->finished, body.pages == 0 ? 0 : 1);
        // Only a finished document leaves a PDF to look at. The second condition skips the file
        // checks when the expectation above has already failed.
        if (body.pages == 0 || d.sink->finished != 1) continue;
        zvtest::TempDir dir;
        const std::string path = SavePdf(dir, d.sink->pdf);
        EXPECT_EQ(PdfInfo(path).pages, body.pages);
        // At 72 dpi the image lies within (0, 0) to (60, 60), whatever the page's scale.
        const long corner = RenderPage(path, 1, 72).At(3, 3);
        EXPECT_TRUE(Near(corner, 0x0000FF)) << std::hex << corner;
    }
}

// A page that only the document's end closes is a page shown.
TEST(DocumentEnd, PageClosedByTheDocumentEndIsShown) {
    OpenDoc d;
    ASSERT_TRUE(d.PageStart());
    ASSERT_TRUE(d.Image(qmfwriter::SolidImage(600, 600, 0, 0, 0xFF)));
    // No page end was sent. The document end has to put out the open page before it finishes the
    // sink.
    EXPECT_TRUE(d.Simple(RUNEID_DOCEND));
    EXPECT_FALSE(d.render.HasFailed());
    EXPECT_EQ(d.sink->finished, 1);
    zvtest::TempDir dir;
    const std::string path = SavePdf(dir, d.sink->pdf);
    EXPECT_EQ(PdfInfo(path).pages, 1);
    EXPECT_TRUE(Near(RenderPage(path, 1, 72).At(36, 36), 0x0000FF));
}

// The second cancel still returns true but must not reach the sink. Cancelling also drops the page
// that was open, so its page end is refused afterwards.
TEST(DocumentCancel, CancelsTheSinkDocumentOnce) {
    OpenDoc d;
    ASSERT_TRUE(d.PageStart());
    EXPECT_TRUE(d.render.DocCancel());
    EXPECT_TRUE(d.render.DocCancel());
    EXPECT_EQ(d.sink->cancelled, 1);
    EXPECT_FALSE(d.render.IsDocumentOpen());
    EXPECT_FALSE(d.Simple(RUNEID_PAGEEND));
}

// The inner scope destroys the renderer before the sink is checked. The test's own reference keeps
// the sink alive past that point.
TEST(DocumentCancel, DestroyingARendererWithAnOpenDocumentCancelsIt) {
    auto sink = std::make_shared<CQMFMemorySink>();
    {
        CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
        render.SetDocumentSink(sink);
        qmfwriter::Writer w;
        w.DocStart(DevMode("memq"), u"doc");
        std::vector<uint8_t> b = w.Bytes();
        ASSERT_TRUE(render.ProcessRune(reinterpret_cast<PRUNE>(b.data())));
    }
    EXPECT_EQ(sink->cancelled, 1);
}

// ---- pages ------------------------------------------------------------------------------

TEST(PageStart, ZeroScaleOrResolutionRefusesThePageOnly) {
    OpenDoc d;
    // A negative scale is refused like zero. The image and the page end that follow must fail as
    // well, since the refused start leaves no page for them.
    EXPECT_FALSE(d.PageStart(600, 5100, 6600, /*scale*/ -5));
    EXPECT_FALSE(d.Image(qmfwriter::SolidImage(10, 10, 1, 2, 3)));
    EXPECT_FALSE(d.Simple(RUNEID_PAGEEND));
    {
        DEVMODEW dm = PageDevMode();
        dm.dmFields |= DM_SCALE;
        // Built by hand because OpenDoc::PageStart takes a scale of 0 to mean that the field is
        // unset.
        dm.dmScale = 0;
        qmfwriter::Writer w;
        w.PageStart(600, 600, 5100, 6600, dm);
        EXPECT_FALSE(d.Process(w.Bytes()));
        EXPECT_FALSE(d.Simple(RUNEID_PAGEEND));
    }
    // A resolution of 0 gives no page size, as the pixels are divided by it.
    EXPECT_FALSE(d.PageStart(0, 5100, 6600));
    EXPECT_FALSE(d.Simple(RUNEID_PAGEEND));
    // 1 dpi at scale 2 would truncate the page resolution to 0.
    EXPECT_FALSE(d.PageStart(1, 10, 10, 200));
    EXPECT_FALSE(d.Simple(RUNEID_PAGEEND));
    // The document has to survive all four refusals and still print a good page.
    ASSERT_TRUE(d.PageStart());
    ASSERT_TRUE(d.Image(qmfwriter::SolidImage(10, 10, 1, 2, 3)));
    ASSERT_TRUE(d.Simple(RUNEID_PAGEEND));
    ASSERT_TRUE(d.Simple(RUNEID_DOCEND));
    zvtest::TempDir dir;
    // One page, so none of the refused ones left a blank page behind.
    EXPECT_EQ(PdfInfo(SavePdf(dir, d.sink->pdf)).pages, 1);
}

TEST(PageStart, ShortRuneIsRefused) {
    OpenDoc d;
    qmfwriter::Writer w;
    // The last argument cuts the rune to 247 bytes, one that can't hold a whole page start.
    w.PageStart(600, 600, 5100, 6600, PageDevMode(), 247);
    EXPECT_FALSE(d.Process(w.Bytes()));
}

// A short page start refuses its page like any bad one: until the next good start its images
// touch no surface and its page end shows nothing, whether it comes first or after a good page.
TEST(PageStart, ShortRuneRefusesItsPageUntilTheNextGoodStart) {
    OpenDoc d;
    qmfwriter::Writer shortStart;
    shortStart.PageStart(600, 600, 5100, 6600, PageDevMode(), 247);
    // Refused images are red and the accepted one is green, so the final picture tells which of
    // them reached the page.
    EXPECT_FALSE(d.Process(shortStart.Bytes()));
    EXPECT_FALSE(d.Image(qmfwriter::SolidImage(600, 600, 0xFF, 0, 0)));
    EXPECT_FALSE(d.Simple(RUNEID_PAGEEND));
    // Still letter size, 2550 / 300 = 8.5 in, but at half the resolution, which makes a 600 pixel
    // image 144 pt wide on this page.
    ASSERT_TRUE(d.PageStart(300, 2550, 3300));
    ASSERT_TRUE(d.Image(qmfwriter::SolidImage(300, 300, 0, 0xFF, 0)));
    ASSERT_TRUE(d.Simple(RUNEID_PAGEEND));
    // Comes after a finished page. The refusal must not leave the earlier page's surface in use
    // for the images that follow.
    EXPECT_FALSE(d.Process(shortStart.Bytes()));
    EXPECT_FALSE(d.Image(qmfwriter::SolidImage(600, 600, 0xFF, 0, 0)));
    EXPECT_FALSE(d.Simple(RUNEID_PAGEEND));
    EXPECT_FALSE(d.Image(qmfwriter::SolidImage(600, 600, 0xFF, 0, 0))) << "after its end too";
    ASSERT_TRUE(d.Simple(RUNEID_DOCEND));
    EXPECT_FALSE(d.render.HasFailed());
    zvtest::TempDir dir;
    const std::string path = SavePdf(dir, d.sink->pdf);
    EXPECT_TRUE(QpdfCheck(path));
    PdfFacts facts = PdfInfo(path);
    ASSERT_EQ(facts.pages, 1);
    EXPECT_EQ(facts.sizes[0], "612 x 792");
    Raster r = RenderPage(path, 1, 72);
    EXPECT_TRUE(Near(r.At(36, 36), 0x00FF00)) << std::hex << r.At(36, 36);
    // The green image is only 72 pt wide. A red one drawn at this page's 300 dpi would reach 144
    // pt and colour this point.
    EXPECT_TRUE(Near(r.At(100, 100), 0xFFFFFF)) << std::hex << r.At(100, 100);
}

struct PageLimitCase {
    const char* what;
    qlib_dword res, width, height;
    int16_t scale;  // page dmScale, 0: not set
    // Applies to the page start, its image and its page end alike.
    bool accepted;
    const char* size;  // pdfinfo's size of an accepted page
};

class PageLimit : public ::testing::TestWithParam<PageLimitCase> {};

// Pages beyond the largest page a PDF holds (14400 points a side) are refused on their own.
TEST_P(PageLimit, PageBeyondThePdfLimitIsRefusedAndTheDocumentGoesOn) {
    // Sends the page in question first and an ordinary letter page second, so a refusal has to
    // stay with its own page.
    const PageLimitCase& c = GetParam();
    OpenDoc d;
    EXPECT_EQ(d.PageStart(c.res, c.width, c.height, c.scale), c.accepted) << c.what;
    EXPECT_EQ(d.Image(qmfwriter::SolidImage(60, 60, 0, 0, 0xFF)), c.accepted) << c.what;
    EXPECT_EQ(d.Simple(RUNEID_PAGEEND), c.accepted) << c.what;
    ASSERT_TRUE(d.PageStart());
    ASSERT_TRUE(d.Image(qmfwriter::SolidImage(60, 60, 0, 0xFF, 0)));
    ASSERT_TRUE(d.Simple(RUNEID_PAGEEND));
    ASSERT_TRUE(d.Simple(RUNEID_DOCEND)) << c.what;
    EXPECT_FALSE(d.render.HasFailed());
    zvtest::TempDir dir;
    const std::string path = SavePdf(dir, d.sink->pdf);
    EXPECT_TRUE(QpdfCheck(path));
    PdfFacts facts = PdfInfo(path);
    std::vector<std::string> sizes = {"612 x 792"};
    // The tested page was sent first, so its size goes in front. When it is refused the list holds
    // the letter page alone, which also rules out a blank page in its place.
    if (c.accepted) sizes.insert(sizes.begin(), c.size);
    EXPECT_EQ(facts.sizes, sizes) << c.what;
}

// The limit itself is allowed: 120000 / 600 x 72 = 14400 pt, while one more pixel gives 14400.12.
// The scaled page would be 7200 pt wide without its scale and becomes 7200 x 2.01 = 14472, so the
// check must use the scaled size. The first case asks for 0xFFFFFFFF x 72 pt, more than 32 bits
// can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageLimit,
    ::testing::Values(PageLimitCase{"FourGigapixelsAt1Dpi", 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, false, ""},
                      PageLimitCase{"WidthAtTheLimit", 600, 120000, 6600, 0, true, "14400 x 792"},
                      PageLimitCase{"WidthJustBeyond", 600, 120001, 6600, 0, false, ""},
                      PageLimitCase{"HeightAtTheLimit", 600, 5100, 120000, 0, true, "612 x 14400"},
                      PageLimitCase{"HeightJustBeyond", 600, 5100, 120001, 0, false, ""},
                      PageLimitCase{"ScaledBeyond", 600, 60000, 6600, 201, false, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- hostile images ---------------------------------------------------------------------

struct HostileCase {
    const char* what;
    // Describes the rune to write, with sizes that need not fit one another.
    qmfwriter::ImageSpec spec;
    int result;
    int32_t scanlineOverride = 0;  // written into the rune when non-zero
};

// Sets the scanline, rune size and offset apart from the image's real dimensions, so a case can
// state values that contradict each other.
qmfwriter::ImageSpec Spec(int32_t w, int32_t h, int32_t scanline, int64_t runeSize, int64_t offset = -1) {
    qmfwriter::ImageSpec s = qmfwriter::SolidImage(w, h, 9, 9, 9);
    s.scanline = scanline;
    s.runeSize = runeSize;
    s.offset = offset;
    return s;
}

class HostileImage : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileImage, IsRefusedAndTheDocumentGoesOn) {
    OpenDoc d;
    ASSERT_TRUE(d.PageStart());
    std::vector<uint8_t> rune = qmfwriter::ImageSrcRune(GetParam().spec);
    // The writer lays out the rows with a usable scanline and only then is the field replaced. In
    // the -32 case all else in the rune stays valid, so the refusal must come from the sign.
    if (GetParam().scanlineOverride)
        std::memcpy(rune.data() + offsetof(_RUNE_IMAGE_SRC, scanline), &GetParam().scanlineOverride, 4);
    EXPECT_EQ(d.Process(rune), GetParam().result) << GetParam().what;
    // Goes to the page that was already open: a refused image must leave the page and its drawing
    // state fit for the next one.
    EXPECT_TRUE(d.Image(qmfwriter::SolidImage(600, 600, 0, 0xFF, 0)));
    EXPECT_TRUE(d.Simple(RUNEID_PAGEEND));
    EXPECT_TRUE(d.Simple(RUNEID_DOCEND));
    EXPECT_FALSE(d.render.HasFailed());
    zvtest::TempDir dir;
    const std::string path = SavePdf(dir, d.sink->pdf);
    EXPECT_TRUE(QpdfCheck(path));
    Raster r = RenderPage(path, 1, 36);
    // At 36 dpi this pixel lies 20 pt in, well inside the 72 pt green image, which is drawn last
    // and so covers an accepted image from the case.
    EXPECT_TRUE(Near(r.At(10, 10), 0x00FF00)) << std::hex << r.At(10, 10);
}

// The overflow cases pass if the arithmetic stays in 32 bits: 0x2AAAAAAB x 3 = 0x80000001,
// negative as a signed value and so below the scanline; 0x10000 x 0x30000 = 0x300000000, whose low
// 32 bits are 0. The last row needs only its pixels and not its padding, which is why 402 bytes
// are enough. Width 40000 must print although a cairo image surface is limited to 32767 pixels a
// side.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileImage,
    ::testing::Values(HostileCase{"83 bytes", Spec(0, 0, 0, 83), 0},
                      // 10 x 10, scanline 32: rows end at 84 + 32 x 9 + 30 = 402.
                      HostileCase{"rows one byte past the end", Spec(10, 10, 32, 401), 0},
                      HostileCase{"rows exactly at the end", Spec(10, 10, 32, 402), 1},
                      HostileCase{"scanline below 3 x width", Spec(10, 10, 29, 84 + 290), 0},
                      HostileCase{"negative scanline", Spec(10, 10, 32, 402), 0, -32},
                      HostileCase{"3 x width overflows 32 bits", Spec(0x2AAAAAAB, 4, 0x7FFFFFFF, 200), 0},
                      HostileCase{"scanline x height overflows 32 bits", Spec(0x10000, 0x10000, 0x30000, 0x30054), 0},
                      HostileCase{"height x scanline overflows", Spec(1000, 0x7FFFFFFF, 3000, 5000), 0},
                      HostileCase{"offset far beyond", Spec(2, 2, 8, 200, 0xFFFFFFF0ll), 0},
                      HostileCase{"zero width", Spec(0, 10, 0, 84), 0},
                      HostileCase{"negative height", Spec(10, -3, 32, 84), 0},
                      HostileCase{"width 40000", Spec(40000, 1, 120000, 84 + 120000), 1}));

// Image, page start and page end are tried in turn without any document start. No sink is set
// either, so a handler that went ahead would have nowhere to draw.
TEST(HostileImage, OutsideADocumentTouchesNoSurface) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    std::vector<uint8_t> b = qmfwriter::ImageSrcRune(qmfwriter::SolidImage(4, 4, 1, 2, 3));
    EXPECT_FALSE(render.ProcessRune(reinterpret_cast<PRUNE>(b.data())));
    _RUNE_PAGESTART ps;
    // Zeroing clears the device mode's field bits too, so no scale applies. With a proper size and
    // resolution filled in, the missing document is the only reason left to refuse this page.
    std::memset(&ps, 0, sizeof(ps));
    ps.rune = {RUNEID_PAGESTART, sizeof(ps)};
    ps.xResolution = ps.yResolution = 600;
    ps.width = ps.height = 100;
    EXPECT_FALSE(render.PageStart(&ps));
    _RUNE_PAGEEND pe = {{RUNEID_PAGEEND, 8}};
    EXPECT_FALSE(render.PageEnd(&pe));
}

// ---- extra data -------------------------------------------------------------------------

std::vector<uint8_t> ExtraRune(qlib_dword kind, size_t payload, qlib_word dmSize) {
    std::vector<uint8_t> p(payload, 0);
    // dmSize sits at offset 36 and takes 2 bytes, so it is stored only in payloads of 38 bytes or
    // more. Smaller ones keep the write inside the vector.
    if (payload >= 38) std::memcpy(p.data() + offsetof(DEVMODEA, dmSize), &dmSize, 2);
    if (payload >= 1) p[0] = 'A';
    qmfwriter::Writer w;
    w.ExtraData(kind, p.data(), p.size());
    return w.Bytes();
}

TEST(ExtraData, KindsAndSizes) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    auto run = [&](const std::vector<uint8_t>& b) {
        // ProcessRune takes a non-const pointer, so it works on a copy that ends with the call.
        std::vector<uint8_t> copy = b;
        return render.ProcessRune(reinterpret_cast<PRUNE>(copy.data()));
    };
    // Two headers give 16 bytes of storage for a rune that states 11. The stated size stops inside
    // the 4 byte kind after the header, and the renderer must go by it and not by what lies in
    // memory.
    _RUNE shortRune[2] = {{RUNEID_EXTRADATA, 11}, {0, 0}};
    EXPECT_FALSE(render.ProcessRune(shortRune));
    EXPECT_TRUE(run(ExtraRune(7, 4, 0))) << "unknown kinds are accepted";
    // In these three the payload is one byte shorter than the dmSize inside it: 123 for 124, 147
    // for 148, 155 for 156. Such a device mode must not be kept, and the null check afterwards
    // confirms it.
    EXPECT_FALSE(run(ExtraRune(1, 123, 124)));
    EXPECT_FALSE(run(ExtraRune(1, 147, 148)));
    EXPECT_FALSE(run(ExtraRune(1, 155, 156)));
    EXPECT_EQ(render.GetExtraDevMode(), nullptr);
    // Payload and dmSize agree, which makes this the first device mode to be stored.
    EXPECT_TRUE(run(ExtraRune(1, 124, 124)));
    ASSERT_NE(render.GetExtraDevMode(), nullptr);
    EXPECT_EQ(render.GetExtraDevModeSize(), 124u);
    const qlib_byte* first = render.GetExtraDevMode();
    EXPECT_TRUE(run(ExtraRune(1, 156, 156))) << "a second one is skipped";
    // Accepted but not stored: the first one stays at the same address with its size of 124, so a
    // pointer obtained earlier remains good.
    EXPECT_EQ(render.GetExtraDevMode(), first);
    EXPECT_EQ(render.GetExtraDevModeSize(), 124u);
}

// ---- paper and options ------------------------------------------------------------------

ZARELDEVMODE408A NarrowDevMode(qlib_dword fields) {
    // Zeroed first, then given only its size and field bits. A value a test sets later counts only
    // if its bit is among the fields.
    ZARELDEVMODE408A dm;
    std::memset(&dm, 0, sizeof(dm));
    dm.dm.dmSize = DEVMODEA_SIZE;
    dm.dm.dmFields = fields;
    return dm;
}

QMFMediaCandidate Candidate(const char* name, int w, int l, bool found = true) {
    QMFMediaCandidate c;
    c.name = name;
    c.found = found;
    // Without a successful lookup the candidate has a name but no size. It stays in the list, so
    // the positions of those after it don't move.
    if (found) c.size = Media(name, w, l, 635, 1270);
    return c;
}

// The order matters, as the tests expect positions: 0 letter, 1 A4, 2 a failed lookup, 3 a name
// without a standard paper index, 4 A4 turned on its side.
std::vector<QMFMediaCandidate> PrinterList() {
    return {Candidate("na_letter_8.5x11in", 21590, 27940), Candidate("iso_a4_210x297mm", 21000, 29700),
            Candidate("bogus_thing", 0, 0, false), Candidate("custom_zz_100x100mm", 10000, 10000),
            Candidate("iso_a4_297x210mm_rotated", 29700, 21000)};
}

TEST(ChooseMedia, FormNameWinsOverPaperSize) {
    ZARELDEVMODE408A dm = NarrowDevMode(DM_FORMNAME | DM_PAPERSIZE);
    // The form name is taken from the same conversion the matching relies on, so the test doesn't
    // depend on its spelling.
    const char* friendly = ConvertCupsNameToFriendlyName("iso_a4_210x297mm");
    ASSERT_NE(friendly, nullptr);
    std::snprintf(dm.dm.dmFormName, sizeof(dm.dm.dmFormName), "%s", friendly);
    // Points at position 0, so a result of 1 can only come from the form name.
    dm.dm.dmPaperSize = 1;  // letter
    cups_size_t media{};
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, PrinterList(), &media, nullptr), 1);
    EXPECT_STREQ(media.media, "iso_a4_210x297mm");
}

TEST(ChooseMedia, SizeInTenthsMatchesHundredthsTruncated) {
    ZARELDEVMODE408A dm = NarrowDevMode(DM_PAPERLENGTH | DM_PAPERWIDTH);
    // Device mode lengths are in tenths of a millimetre and CUPS sizes in hundredths: 29700 / 10 =
    // 2970 and 21000 / 10 = 2100.
    dm.dm.dmPaperLength = 2970;
    dm.dm.dmPaperWidth = 2100;
    cups_size_t media{};
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, PrinterList(), &media, nullptr), 1);
    dm.dm.dmPaperLength = 2100;
    dm.dm.dmPaperWidth = 2970;
    // Width and length are compared in order. The upright A4 at position 1 doesn't match the
    // swapped pair, so only the rotated entry does.
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, PrinterList(), &media, nullptr), 4) << "rotated entry only";
    ZARELDEVMODE408A onlyOne = NarrowDevMode(DM_PAPERLENGTH);
    onlyOne.dm.dmPaperLength = 2970;
    EXPECT_EQ(qlibQMF_ChooseMedia(onlyOne, PrinterList(), &media, nullptr), -1) << "both bits are needed";
}

TEST(ChooseMedia, PaperIndexNegativeUnknownAndNoMatch) {
    ZARELDEVMODE408A dm = NarrowDevMode(DM_PAPERSIZE);
    cups_size_t media{};
    dm.dm.dmPaperSize = -1;
    std::vector<QMFMediaCandidate> list = PrinterList();
    // Takes letter out, so a negative paper size has to pass over the failed lookup and settle on
    // position 1.
    list[0].found = false;
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, list, &media, nullptr), 1) << "first successful lookup";
    // Names without a standard index are numbered 256 plus their position, here 256 + 3 = 259.
    dm.dm.dmPaperSize = 259;  // unknown name at position 3
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, PrinterList(), &media, nullptr), 3);
    dm.dm.dmPaperSize = (int16_t)ConvertCupsNameToPaperIndex("iso_a4_210x297mm");
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, PrinterList(), &media, nullptr), 1);
    dm.dm.dmPaperSize = 9999;
    // Filled beforehand to show that a search without a match leaves the caller's paper and
    // margins as they were.
    media = Media("default", 1, 2, 3, 4);
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, PrinterList(), &media, nullptr), -1);
    EXPECT_STREQ(media.media, "default") << "no lookup leaves its paper behind";
    EXPECT_EQ(media.left, 3);
    EXPECT_EQ(media.top, 4);
    ZARELDEVMODE408A none = NarrowDevMode(0);
    std::memset(&media, 0, sizeof(media));
    // With no field bit set no kind of match is tried, so the zeroed record must stay empty.
    EXPECT_EQ(qlibQMF_ChooseMedia(none, PrinterList(), &media, nullptr), -1);
    EXPECT_STREQ(media.media, "") << "no pass, no lookup";
}

// CUPS names a size that a queue has only in a variant (without margins, from a tray, of a
// media type) by the size's keyword with the variant appended: the name and index passes match
// on the queue's keyword, as the printer descriptions sent to the server name the papers, and
// the match keeps the variant's margins.
struct VariantCase {
    const char* what;
    const char* keyword;   // the queue's "media" value at position 1
    const char* cupsName;  // what CUPS's lookup of it names the size
    qlib_dword fields;
    int16_t paperSize;
    const char* formName;
    // Position expected from the search, or -1 when neither entry matches.
    int expected;
};

class ChooseMediaVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(ChooseMediaVariant, MatchesOnTheQueuesKeyword) {
    const VariantCase& c = GetParam();
    ZARELDEVMODE408A dm = NarrowDevMode(c.fields);
    dm.dm.dmPaperSize = c.paperSize;
    std::snprintf(dm.dm.dmFormName, sizeof(dm.dm.dmFormName), "%s", c.formName);
    QMFMediaCandidate variant;
    variant.name = c.keyword;
    variant.found = true;
    // The same A5 dimensions serve each case, whatever its name says: only the form name and paper
    // size bits are used here, and those compare names.
    variant.size = Media(c.cupsName, 14800, 21000, 0, 0);
    // Neither these margins nor the letter entry's are zero, so the zeros checked below can only
    // have come from the variant.
    cups_size_t media = Media("before", 1, 2, 3, 4);
    EXPECT_EQ(qlibQMF_ChooseMedia(dm, {Candidate("na_letter_8.5x11in", 21590, 27940), variant}, &media, nullptr),
              c.expected)
        << c.what;
    if (c.expected == 1) {
        EXPECT_STREQ(media.media, c.cupsName) << c.what;
        EXPECT_EQ(media.left, 0) << c.what;
        EXPECT_EQ(media.top, 0) << c.what;
    }
}

// Paper index 11 is A5 and 9 is A4. Keywords outside the table are numbered 256 + 1 = 257 for
// position 1, which includes the plain "A4": the queue's keyword decides, even though CUPS's name
// for it would give 9. In the last case index 11 meets an A4 variant and finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseMediaVariant,
    ::testing::Values(
        VariantCase{"BorderlessByIndex", "iso_a5_148x210mm", "iso_a5_148x210mm_borderless", DM_PAPERSIZE, 11, "", 1},
        VariantCase{"BorderlessByFormName", "iso_a5_148x210mm", "iso_a5_148x210mm_borderless", DM_FORMNAME, 0, "A5",
                    1},
        VariantCase{"TrayAndTypeByIndex", "iso_a4_210x297mm", "iso_a4_210x297mm_tray-1_stationery", DM_PAPERSIZE, 9,
                    "", 1},
        VariantCase{"TrayBorderlessByFormName", "iso_a4_210x297mm", "iso_a4_210x297mm_tray-1_borderless",
                    DM_FORMNAME, 0, "A4", 1},
        VariantCase{"UnknownSizeNumberedByPosition", "custom_zz_100x100mm", "custom_zz_100x100mm_borderless",
                    DM_PAPERSIZE, 257, "", 1},
        VariantCase{"UnknownSizeByItsKeywordAsFormName", "custom_zz_100x100mm", "custom_zz_100x100mm_borderless",
                    DM_FORMNAME, 0, "custom_zz_100x100mm", 1},
        VariantCase{"LegacyKeywordNumberedByPosition", "A4", "iso_a4_210x297mm", DM_PAPERSIZE, 257, "", 1},
        VariantCase{"AnotherSizesVariantDoesNotMatch", "iso_a4_210x297mm", "iso_a4_210x297mm_borderless",
                    DM_PAPERSIZE, 11, "", -1}),
    [](const auto& info) { return std::string(info.param.what); });

struct OptionCase {
    const char* what;
    qlib_dword fields;
    int16_t copies, source, orientation, duplex;
    qlib_dword nup;
    // Name and value pairs in any order, as both sides are sorted before they are compared.
    std::vector<std::pair<std::string, std::string>> expected;
    int16_t color = 1;
    int maxCopies = 0;  // the printer's copies-supported bound, 0: none named
};

class DevModeOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(DevModeOptions, BuildsTheCupsOptions) {
    const OptionCase& c = GetParam();
    ZARELDEVMODE408A dm = NarrowDevMode(c.fields);
    dm.dm.dmCopies = c.copies;
    dm.dm.dmDefaultSource = c.source;
    dm.dm.dmOrientation = c.orientation;
    dm.dm.dmDuplex = c.duplex;
    dm.dm.dmNup = c.nup;
    dm.dm.dmColor = c.color;
    cups_option_t* options = nullptr;
    // The tray names are counted from 1 by dmDefaultSource. The callback stands for the printer's
    // supported pages per sheet and allows 1, 2 and 4.
    int n = qlibQMF_AddDevModeOptions(dm, {"upper", "lower", "manual"},
                                      [](int v) { return v == 1 || v == 2 || v == 4; }, 0, &options, nullptr,
                                      c.maxCopies);
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into strings before cupsFreeOptions releases the names and values.
    for (int i = 0; i < n; ++i) got.emplace_back(options[i].name, options[i].value);
    cupsFreeOptions(n, options);
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::string, std::string>> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.what;
}

// Values follow the order fields, copies, source, orientation, duplex, pages per sheet, expected,
// colour, copies bound. Copies become the smaller of the request and the bound, with 9999 when
// none is named: 101 under 100 gives 100, but 32767 under 50000 stays. Only colour 1 means
// monochrome; 0, 3 and -1 count as colour. Other values out of range add no option, so the queue's
// own default applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevModeOptions,
    ::testing::Values(
        OptionCase{"nothing set", 0, 5, 2, 2, 2, 2, {}},
        OptionCase{"copies", DM_COPIES, 3, 0, 0, 0, 0, {{"copies", "3"}}},
        OptionCase{"copies 1", DM_COPIES, 1, 0, 0, 0, 0, {{"copies", "1"}}},
        OptionCase{"copies 9999 the scheduler's default most", DM_COPIES, 9999, 0, 0, 0, 0, {{"copies", "9999"}}},
        OptionCase{"copies 10000 clamped to 9999", DM_COPIES, 10000, 0, 0, 0, 0, {{"copies", "9999"}}},
        OptionCase{"copies 32767 the most a device mode holds clamped to 9999", DM_COPIES, 32767, 0, 0, 0, 0,
                   {{"copies", "9999"}}},
        OptionCase{"copies 100 at a queue's most of 100", DM_COPIES, 100, 0, 0, 0, 0, {{"copies", "100"}}, 1, 100},
        OptionCase{"copies 101 clamped to a queue's most of 100", DM_COPIES, 101, 0, 0, 0, 0, {{"copies", "100"}}, 1,
                   100},
        OptionCase{"copies 32767 under a queue's most of 50000", DM_COPIES, 32767, 0, 0, 0, 0, {{"copies", "32767"}},
                   1, 50000},
        OptionCase{"copies 2 clamped to a queue's most of 1", DM_COPIES, 2, 0, 0, 0, 0, {{"copies", "1"}}, 1, 1},
        OptionCase{"copies 0 left out", DM_COPIES, 0, 0, 0, 0, 0, {}},
        OptionCase{"copies -2 left out", DM_COPIES, -2, 0, 0, 0, 0, {}},
        OptionCase{"tray 2", DM_DEFAULTSOURCE, 0, 2, 0, 0, 0, {{"media-source", "lower"}, {"InputSlot", "lower"}}},
        OptionCase{"tray 1 first", DM_DEFAULTSOURCE, 0, 1, 0, 0, 0, {{"media-source", "upper"}, {"InputSlot", "upper"}}},
        OptionCase{"tray 3 last manual feed", DM_DEFAULTSOURCE, 0, 3, 0, 0, 0,
                   {{"media-source", "manual"}, {"InputSlot", "manual"}}},
        OptionCase{"tray 0", DM_DEFAULTSOURCE, 0, 0, 0, 0, 0, {}},
        OptionCase{"tray 4 of 3", DM_DEFAULTSOURCE, 0, 4, 0, 0, 0, {}},
        OptionCase{"2 up", DM_NUP, 0, 0, 0, 0, 2, {{"number-up", "2"}}},
        OptionCase{"3 up unsupported", DM_NUP, 0, 0, 0, 0, 3, {}},
        OptionCase{"0 up", DM_NUP, 0, 0, 0, 0, 0, {}},
        OptionCase{"portrait", DM_ORIENTATION, 0, 0, 1, 0, 0, {{"orientation-requested", "3"}}},
        OptionCase{"landscape", DM_ORIENTATION, 0, 0, 2, 0, 0, {{"orientation-requested", "4"}}},
        OptionCase{"orientation 3", DM_ORIENTATION, 0, 0, 3, 0, 0, {}},
        OptionCase{"monochrome", DM_COLOR, 0, 0, 0, 0, 0, {{"print-color-mode", "monochrome"}}, 1},
        OptionCase{"colour", DM_COLOR, 0, 0, 0, 0, 0, {{"print-color-mode", "color"}}, 2},
        OptionCase{"colour 0", DM_COLOR, 0, 0, 0, 0, 0, {{"print-color-mode", "color"}}, 0},
        OptionCase{"colour 3", DM_COLOR, 0, 0, 0, 0, 0, {{"print-color-mode", "color"}}, 3},
        OptionCase{"colour -1", DM_COLOR, 0, 0, 0, 0, 0, {{"print-color-mode", "color"}}, -1},
        OptionCase{"monochrome without the bit", 0, 0, 0, 0, 0, 0, {}, 1},
        OptionCase{"simplex", DM_DUPLEX, 0, 0, 0, 1, 0, {{"sides", "one-sided"}}},
        OptionCase{"long edge", DM_DUPLEX, 0, 0, 0, 2, 0, {{"sides", "two-sided-long-edge"}}},
        OptionCase{"short edge", DM_DUPLEX, 0, 0, 0, 3, 0, {{"sides", "two-sided-short-edge"}}},
        OptionCase{"duplex 0", DM_DUPLEX, 0, 0, 0, 0, 0, {}},
        OptionCase{"duplex 4", DM_DUPLEX, 0, 0, 0, 4, 0, {}},
        OptionCase{"duplex -1", DM_DUPLEX, 0, 0, 0, -1, 0, {}}));

// ---- image helpers ----------------------------------------------------------------------

TEST(ImageHelpers, Convert24To32FlipsRowsAndPads) {
    // Two rows of two pixels, scanline 8.
    const qlib_byte src[16] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    // Each source row is 2 x 3 = 6 bytes of pixels and 2 of padding. The result begins with the
    // second row, drops the padding and adds a zero after each three bytes.
    std::vector<qlib_byte> out = convert_24bpp_to_32bpp(src, 0, 8, 2, 2);
    const std::vector<qlib_byte> expected = {7, 8, 9, 0, 10, 11, 12, 0, 1, 2, 3, 0, 4, 5, 6, 0};
    EXPECT_EQ(out, expected);
    // A zero width or a negative height gives an empty result, without reading the source.
    EXPECT_TRUE(convert_24bpp_to_32bpp(src, 0, 8, 0, 2).empty());
    EXPECT_TRUE(convert_24bpp_to_32bpp(src, 0, 8, 2, -1).empty());
}

TEST(ImageHelpers, OutputDebugBitmapWritesABmpFile) {
    zvtest::TempDir dir;
    // Sends the file to a directory of its own, so it can be found by listing: its full name isn't
    // fixed, only the prefix.
    zvtest::ScopedEnv tmp("TMPDIR", dir.path().c_str());
    BITMAPINFO info;
    std::memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = 1;
    info.bmiHeader.biHeight = 1;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    // One pixel of three bytes, padded to four because BMP rows are a multiple of 4 bytes long.
    qlib_byte bits[4] = {0x30, 0x20, 0x10, 0};
    OutputDebugBitmap(nullptr, &info, 0, bits, 4);
    std::vector<std::string> files = zvtest::ListDir(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("ZVBitmap-", 0), 0u);
    const std::string bmp = zvtest::ReadFile(dir.file(files[0]));
    // 14 bytes of file header, 40 of info header and 4 of pixels.
    ASSERT_EQ(bmp.size(), 58u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    // The multi-byte fields are little-endian and these values are below 256, so the first byte is
    // enough: the file size at 2, the offset of the pixels, 14 + 40 = 54, at 10 and the info
    // header's size at 14.
    EXPECT_EQ((unsigned char)bmp[2], 58);
    EXPECT_EQ((unsigned char)bmp[10], 54);
    EXPECT_EQ((unsigned char)bmp[14], 40);
    EXPECT_EQ((unsigned char)bmp[54], 0x30);
}

TEST(ImageHelpers, UnusedSupportReturnsFalse) {
    CQMFRender render(nullptr, nullptr, nullptr, 1, nullptr, "", nullptr);
    EXPECT_FALSE(render.CheckPngSupport(nullptr));
    EXPECT_FALSE(render.CheckJpegSupport(nullptr));
    EXPECT_FALSE(render.CheckPngFormat(nullptr, 0, nullptr));
    EXPECT_FALSE(render.CheckJpegFormat(nullptr, 0, nullptr));
    // Unlike the checks above, this one reports success even for null arguments.
    EXPECT_TRUE(render.ImageSrcCompressed(nullptr, nullptr));
    // In the Windows printing convention a non-zero result tells the caller to carry on with the
    // job.
    EXPECT_EQ(AbortProc(nullptr, 0), 1);
}

}  // namespace
