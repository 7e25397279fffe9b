#include "render_testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvtest/zvtest.h"

namespace rendertest {

PdfFacts PdfInfo(const std::string& path) {
    PdfFacts f;
    int status = -1;
    std::string out = zvtest::RunCommand("pdfinfo -f 1 -l 1000 '" + path + "' 2>&1", &status);
    if (status != 0) {
        ADD_FAILURE() << "pdfinfo " << path << ": " << out;
        return f;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        if (line.rfind("Pages:", 0) == 0) f.pages = std::atoi(line.c_str() + 6);
        size_t at = line.find(" size: ");
        if (line.rfind("Page ", 0) == 0 && at != std::string::npos) {
            std::string v = line.substr(at + 7);
            v = v.substr(v.find_first_not_of(' '));
            f.sizes.push_back(v.substr(0, v.find(" pts")));
        }
    }
    return f;
}

bool QpdfCheck(const std::string& path, std::string* output) {
    int status = -1;
    std::string out = zvtest::RunCommand("qpdf --check '" + path + "' 2>&1", &status);
    if (output) *output = out;
    return status == 0;
}

long Raster::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return -1;
    const size_t i = ((size_t)y * width + x) * 3;
    return ((long)rgb[i] << 16) | ((long)rgb[i + 1] << 8) | rgb[i + 2];
}

Raster RenderPage(const std::string& path, int page, int dpi) {
    Raster r;
    zvtest::TempDir dir;
    const std::string base = dir.file("page");
    int status = -1;
    std::string cmd = "pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
                      std::to_string(page) + " -singlefile '" + path + "' '" + base + "' 2>&1";
    std::string out = zvtest::RunCommand(cmd, &status);
    if (status != 0) {
        ADD_FAILURE() << cmd << ": " << out;
        return r;
    }
    const std::string ppm = zvtest::ReadFile(base + ".ppm");
    // P6 <w> <h> <max>\n<bytes>
    int w = 0, h = 0, max = 0, consumed = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &consumed) != 3 || max != 255) {
        ADD_FAILURE() << "not a PPM from pdftoppm";
        return r;
    }
    const size_t start = (size_t)consumed + 1;
    if (ppm.size() < start + (size_t)w * h * 3) {
        ADD_FAILURE() << "short PPM";
        return r;
    }
    r.width = w;
    r.height = h;
    r.rgb.assign(ppm.begin() + start, ppm.begin() + start + (size_t)w * h * 3);
    return r;
}

bool Near(long a, long b, int tolerance) {
    if (a < 0 || b < 0) return false;
    for (int shift = 0; shift <= 16; shift += 8) {
        int ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
}

ZARELDEVMODE408W DevMode(const std::string& printer) { return qmfwriter::MakeDevMode(printer); }

DEVMODEW PageDevMode() {
    DEVMODEW dm;
    std::memset(&dm, 0, sizeof(dm));
    dm.dmSize = sizeof(DEVMODEW);
    dm.dmSpecVersion = 0x0401;
    return dm;
}

std::vector<uint8_t> Document(const ZARELDEVMODE408W& dm, const std::vector<PageSpec>& pages, qlib_word compression,
                              bool docEnd, bool end, const std::u16string& docName) {
    qmfwriter::Writer w;
    w.Header(compression);
    w.DocStart(dm, docName);
    for (const PageSpec& p : pages) {
        DEVMODEW pdm = p.devmode;
        if (pdm.dmSize == 0) pdm = PageDevMode();
        w.PageStart(p.xres, p.yres, p.width, p.height, pdm);
        for (const qmfwriter::ImageSpec& image : p.images) w.ImageSrc(image);
        w.PageEnd();
    }
    if (docEnd) w.DocEnd();
    if (end)
        w.End();
    else
        w.Finish();
    return w.Bytes();
}

SinkRun RenderToMemory(const std::vector<uint8_t>& bytes, const cups_size_t& media, QLOGDoc doc) {
    SinkRun run;
    run.sink = std::make_shared<CQMFMemorySink>();
    run.sink->media = media;
    CQMFRender render(nullptr, doc, nullptr, 1, nullptr, "owner", nullptr);
    render.SetDocumentSink(run.sink);
    size_t pos = 0;
    bool header = true;
    while (pos + 8 <= bytes.size()) {
        _RUNE r;
        std::memcpy(&r, bytes.data() + pos, 8);
        if (r.size < 8 || pos + r.size > bytes.size()) break;
        if (header) {
            header = false;
        } else if (r.id == RUNEID_EOF) {
            break;
        } else {
            PRUNE rune = static_cast<PRUNE>(malloc(r.size));
            std::memcpy(rune, bytes.data() + pos, r.size);
            run.results.push_back(render.ProcessRune(rune));
            free(rune);
        }
        pos += r.size;
    }
    return run;
}

cups_size_t Media(const char* name, int width, int length, int left, int top, int right, int bottom) {
    cups_size_t m;
    std::memset(&m, 0, sizeof(m));
    std::snprintf(m.media, sizeof(m.media), "%s", name);
    m.width = width;
    m.length = length;
    m.left = left;
    m.top = top;
    m.right = right;
    m.bottom = bottom;
    return m;
}

}  // namespace rendertest
