// zvdemo: plays the server's side of one remote-printing session against the channel client
// and the client plug-in, and shows where the document was printed.
//
//   zvdemo [--printer NAME] [--file doc.qmf] [--save copy.qmf] [--plugin PATH] [--log]
//
// Without --printer it prints on the private CUPS scheduler that scripts/cups/start.sh
// started (its facts file: $ZV_CUPS_FACTS), on the IPP Everywhere queue.
#include <cairo.h>
#include <cups/cups.h>
#include <fontconfig/fontconfig.h>
#include <lz4.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VCClient.h"
#include "ZVClientRecords.h"
#include "qmfwriter/qmfwriter.h"
#include "zvcups/zvcups.h"

namespace {

using Bytes = std::vector<qlib_byte>;
using namespace std::chrono_literals;

void Say(const std::string& text) { std::cout << "zvdemo: " << text << std::endl; }
[[noreturn]] void Fail(const std::string& text) {
    std::cerr << "zvdemo: error: " << text << std::endl;
    std::exit(1);
}

struct Options {
    std::string printer;  // empty: the private scheduler's IPP Everywhere queue
    std::string file;
    std::string plugin = ZV_DEMO_PLUGIN;
    std::string save;    // where to keep a copy of the QMF document sent
    std::string keepIn;  // folder that keeps a copy of the PDF that reached the printer
    bool log = false;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) Fail(std::string("missing value after ") + name);
            return argv[++i];
        };
        if (a == "--printer") o.printer = value("--printer");
        else if (a == "--file") o.file = value("--file");
        else if (a == "--plugin") o.plugin = value("--plugin");
        else if (a == "--save") o.save = value("--save");
        else if (a == "--keep-pdf") o.keepIn = value("--keep-pdf");
        else if (a == "--log") o.log = true;
        else if (a == "--help" || a == "-h") {
            std::cout << "usage: zvdemo [--printer NAME] [--file doc.qmf] [--save copy.qmf] [--keep-pdf DIR] [--plugin PATH] [--log]\n"
                         "  --printer NAME  print on this queue of the machine's CUPS instead of the private one\n"
                         "  --file doc.qmf  send this QMF document instead of the generated test page\n"
                         "  --save PATH     keep a copy of the QMF document that is sent\n"
                         "  --keep-pdf DIR  copy the PDF that reached the printer into DIR\n"
                         "  --plugin PATH   the client plug-in to load (default: the one built beside zvdemo)\n"
                         "  --log           turn the plug-in's log on and keep it\n";
            std::exit(0);
        } else {
            Fail("unknown argument " + a + " (see --help)");
        }
    }
    return o;
}

// One virtual channel: what the client sends is what the server receives.
class DemoChannel : public zvlib::ZVVirtualChannel {
public:
    DemoChannel() : zvlib::ZVVirtualChannel(nullptr) {
        m_dwConnectionType = zvlib::ZV_CONNECTION_FREERDP;  // written at once, freed by the client
        SetConnected(true);
    }
    qlib_bool Send(qlib_byte* block, qlib_dword length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.emplace_back(block, block + length);
        return TRUE;
    }
    qlib_bool CloseChannel() override { return TRUE; }
    qlib_dword GetChannel() override { return 0; }
    std::vector<Bytes> Blocks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }

private:
    std::mutex m_mutex;
    std::vector<Bytes> m_blocks;
};

qlib_dword U32(const Bytes& b, size_t at) {
    qlib_dword v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<qlib_dword>(b.at(at + i)) << (8 * i);
    return v;
}

Bytes Block(qlib_dword type, const Bytes& payload) {
    Bytes b(sizeof(ZAREL_BLOCK_1) + payload.size());
    const ZAREL_BLOCK_1 hdr{ZVV4_BLOCK_SIGNATURE, type, 0, static_cast<qlib_dword>(b.size())};
    std::memcpy(b.data(), &hdr, sizeof hdr);
    if (!payload.empty()) std::memcpy(b.data() + sizeof hdr, payload.data(), payload.size());
    return b;
}

Bytes VersionBlock(const qlib::qlib_ProductVersion& v) {
    _ZARELVERSION rec;
    std::memset(&rec, 0, sizeof rec);
    rec.hdr = ZAREL_BLOCK_1{ZVV4_BLOCK_SIGNATURE, ZVV4_BLOCK_TYPE_VERSION, 0, sizeof rec};
    rec.wSignature = ZAREL_SIGNATURE_VERSION;
    rec.version = v;
    rec.wCompatibility = CLIENT_COMPATIBLE;
    Bytes b(sizeof rec);
    std::memcpy(b.data(), &rec, sizeof rec);
    return b;
}

void SetWide(char16_t* field, size_t units, const std::string& text) {
    std::memset(field, 0, units * sizeof(char16_t));
    for (size_t i = 0; i < text.size() && i + 1 < units; ++i) field[i] = static_cast<unsigned char>(text[i]);
}

ZARELDEVMODE408W DemoDevMode(const std::string& queue) {
    ZARELDEVMODE408W dm = qmfwriter::MakeDevMode(queue);
    dm.dm.dmFields |= DM_COPIES | DM_PAPERSIZE | DM_ORIENTATION | DM_COLOR;
    dm.dm.dmCopies = 1;
    dm.dm.dmPaperSize = 9;  // A4
    dm.dm.dmOrientation = 1;
    dm.dm.dmColor = 2;
    return dm;
}

Bytes StartDocBlock(const std::string& title, const std::string& queue) {
    ZARELDOC_START_5 rec;
    std::memset(&rec, 0, sizeof rec);
    rec.hdr = ZAREL_BLOCK_1{ZVV4_BLOCK_SIGNATURE, ZVV4_BLOCK_TYPE_STARTDOCPORT_5, 0, sizeof rec};
    rec.dwJobId = 1;
    SetWide(rec.szDocumentName, ZAREL_DOC_NAME_UNITS, title);
    SetWide(rec.szUserName, ZAREL_DOC_NAME_UNITS, "demo");
    SetWide(rec.szServerName, ZAREL_DOC_NAME_UNITS, "zvdemo server");
    SetWide(rec.szTargetPrinter, ZAREL_DOC_NAME_UNITS, queue);
    ZARELDEVMODE408W dm = DemoDevMode(queue);
    std::memcpy(&rec.devmode, &dm, sizeof dm);
    rec.dwSpoolType = 7;
    Bytes b(sizeof rec);
    std::memcpy(b.data(), &rec, sizeof rec);
    return b;
}

Bytes EndDocBlock(const std::string& title) {
    Bytes payload(2 * (title.size() + 1), 0);
    for (size_t i = 0; i < title.size(); ++i) payload[2 * i] = static_cast<qlib_byte>(title[i]);
    return Block(ZVV4_BLOCK_TYPE_ENDDOCPORT, payload);
}

// Port data as the server sends it: LZ4-compressed pieces, each with its sub-header.
std::vector<Bytes> PortDataBlocks(const Bytes& doc) {
    std::vector<Bytes> blocks;
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < doc.size(); at += kPiece) {
        const size_t n = std::min(kPiece, doc.size() - at);
        Bytes z(16 + LZ4_compressBound(static_cast<int>(n)));
        const int zn = LZ4_compress_default(reinterpret_cast<const char*>(doc.data() + at),
                                            reinterpret_cast<char*>(z.data() + 16), static_cast<int>(n),
                                            static_cast<int>(z.size() - 16));
        if (zn <= 0) Fail("LZ4 compression failed");
        z.resize(16 + static_cast<size_t>(zn));
        const ZARELPORTDATA_COMPRESSED_HEADER sub{16, static_cast<qlib_dword>(zn), static_cast<qlib_dword>(n),
                                                  ZARELPORTDATA_LZ4};
        std::memcpy(z.data(), &sub, sizeof sub);
        blocks.push_back(Block(ZVV4_BLOCK_TYPE_PORTDATA_COMPRESSED, z));
    }
    return blocks;
}

// The test page: title, text lines and a colour chart, painted at 150 dpi on A4.
qmfwriter::ImageSpec TestPageImage(const std::string& queue, std::vector<uint8_t>& rgb, int& width, int& height) {
    width = 1240;
    height = 1754;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.3);
    cairo_set_font_size(cr, 56);
    cairo_move_to(cr, 90, 160);
    cairo_show_text(cr, "ZarelVostens test page");
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 28);
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    const std::string lines[] = {"Printed through the channel client and the client plug-in",
                                 "as a QMF document in LZ4-compressed port-data blocks.",
                                 "Printer: " + queue, std::string("Time: ") + when};
    double y = 240;
    for (const std::string& line : lines) {
        cairo_move_to(cr, 90, y);
        cairo_show_text(cr, line.c_str());
        y += 44;
    }

    // Colour chart: primaries and secondaries, then a grey ramp, then a hue ramp.
    const double patches[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {0, 0, 0}};
    const char* names[] = {"red", "green", "blue", "cyan", "magenta", "yellow", "black"};
    for (int i = 0; i < 7; ++i) {
        const double x = 90 + i * 152;
        cairo_set_source_rgb(cr, patches[i][0], patches[i][1], patches[i][2]);
        cairo_rectangle(cr, x, 520, 136, 136);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_font_size(cr, 22);
        cairo_move_to(cr, x, 690);
        cairo_show_text(cr, names[i]);
    }
    for (int i = 0; i < 16; ++i) {
        const double g = i / 15.0;
        cairo_set_source_rgb(cr, g, g, g);
        cairo_rectangle(cr, 90 + i * 66.5, 740, 66.5, 120);
        cairo_fill(cr);
    }
    for (int i = 0; i < 1060; ++i) {
        const double h = i / 1060.0 * 6.0;
        const double f = h - std::floor(h);
        double r = 0, g = 0, b = 0;
        switch (static_cast<int>(h) % 6) {
            case 0: r = 1; g = f; break;
            case 1: r = 1 - f; g = 1; break;
            case 2: g = 1; b = f; break;
            case 3: g = 1 - f; b = 1; break;
            case 4: r = f; b = 1; break;
            default: r = 1; b = 1 - f; break;
        }
        cairo_set_source_rgb(cr, r, g, b);
        cairo_rectangle(cr, 90 + i, 900, 1, 120);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_line_width(cr, 3);
    cairo_rectangle(cr, 60, 60, width - 120, height - 120);
    cairo_stroke(cr);
    cairo_surface_flush(surface);

    rgb.resize(static_cast<size_t>(width) * height * 3);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < height; ++row) {
        const uint32_t* px = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(row) * stride);
        for (int col = 0; col < width; ++col) {
            uint8_t* out = &rgb[(static_cast<size_t>(row) * width + col) * 3];
            out[0] = (px[col] >> 16) & 0xFF;
            out[1] = (px[col] >> 8) & 0xFF;
            out[2] = px[col] & 0xFF;
        }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    cairo_debug_reset_static_data();
    FcFini();

    qmfwriter::ImageSpec spec;
    spec.width = width;
    spec.height = height;
    spec.rgb = rgb.data();
    spec.dest[0] = 0;
    spec.dest[1] = 0;
    spec.dest[2] = width;
    spec.dest[3] = height;
    spec.src[2] = width;
    spec.src[3] = height;
    return spec;
}

Bytes TestPageDocument(const std::string& title, const std::string& queue) {
    const ZARELDEVMODE408W dm = DemoDevMode(queue);
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    qmfwriter::ImageSpec image = TestPageImage(queue, rgb, width, height);
    qmfwriter::Writer w;
    w.Header(QMF_COMPRESSION_NONE);
    w.DocStart(dm, std::u16string(title.begin(), title.end()));
    // A page of 150 dpi: the image's pixels are the page's device pixels.
    w.PageStart(150, 150, static_cast<qlib_dword>(width), static_cast<qlib_dword>(height), dm.dm);
    w.ImageSrc(image);
    w.PageEnd();
    w.DocEnd();
    w.End();
    return w.Take();
}

// A QMF file as given. An uncompressed one is pointed at the chosen queue and titled; a
// compressed body cannot be changed here and prints where its own device mode says.
Bytes FileDocument(const std::string& path, const std::string& title, const std::string& queue, bool& compressed,
                   std::string& docQueue) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    Bytes doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (doc.size() < QMF_HEADER_MIN_SIZE || U32(doc, 0) != RUNEID_HEADER || U32(doc, 4) < QMF_HEADER_MIN_SIZE)
        Fail(path + " is not a QMF document (no header rune)");
    const size_t headerSize = U32(doc, 4);
    const qlib_word compression = static_cast<qlib_word>(doc[40] | doc[41] << 8);
    compressed = compression != QMF_COMPRESSION_NONE;
    docQueue = queue;
    if (compressed) {
        docQueue.clear();
        return doc;
    }
    const size_t start = headerSize;
    if (doc.size() < start + QMF_DOCSTART_SIZE || U32(doc, start) != RUNEID_DOCSTART)
        Fail(path + ": no document-start record after the header");
    _RUNE_DOCSTART408 rune;
    std::memcpy(&rune, doc.data() + start, sizeof rune);
    SetWide(rune.devmode.szNativePrinterName, 260, queue);
    SetWide(rune.szDocName, 64, title);
    std::memcpy(doc.data() + start, &rune, sizeof rune);
    return doc;
}

void PrintAttributes(int job) {
    auto attrs = zvcups::JobAttributes(job);
    for (const char* key : {"job-id", "job-name", "job-state", "job-printer-uri", "copies", "media", "sides",
                            "print-color-mode", "orientation-requested", "job-originating-user-name",
                            "job-impressions-completed", "document-format-supplied"}) {
        auto it = attrs.find(key);
        if (it != attrs.end() && !it->second.empty()) std::cout << "    " << key << " = " << it->second << "\n";
    }
}

// Every job of every queue, by queue name.
std::vector<std::pair<std::string, int>> AllJobs() {
    std::vector<std::pair<std::string, int>> out;
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    for (int i = 0; i < n; ++i)
        for (int id : zvcups::JobIds(dests[i].name)) out.emplace_back(dests[i].name, id);
    cupsFreeDests(n, dests);
    return out;
}

int FindJob(const std::string& queue, const std::string& title) {
    for (int i = 0; i < 600; ++i) {
        std::vector<int> ids = zvcups::JobIds(queue);
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            if (zvcups::JobAttributes(*it)["job-name"] == title) return *it;
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);

    zvcups::Facts facts;
    std::unique_ptr<zvcups::ScopedServer> server;
    std::string queue = opt.printer;
    if (queue.empty()) {
        std::string error;
        if (!zvcups::LoadFacts(&facts, &error))
            Fail("the private CUPS scheduler is not running (" + error +
                 "); start it with scripts/cups/start.sh, run scripts/demo.sh, or pass --printer NAME");
        server = std::make_unique<zvcups::ScopedServer>(facts);
        queue = facts.IppQueue();
        Say("private CUPS scheduler at " + facts.Server() + ", IPP Everywhere queue " + queue +
            " in front of ippeveprinter");
    } else {
        cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
        if (!dest) Fail("no CUPS queue named " + queue + " on this machine (lpstat -p lists them)");
        cupsFreeDests(1, dest);
        Say("local CUPS queue " + queue);
    }
    if (access(opt.plugin.c_str(), R_OK) != 0) Fail("client plug-in not found: " + opt.plugin);

    // The session's user folder: configuration (and log, with --log) of this run only.
    char home[] = "/tmp/zvdemo-home.XXXXXX";
    if (!mkdtemp(home)) Fail("cannot make a temporary home folder");
    setenv("HOME", home, 1);
    if (opt.log) {
        const std::string folder = std::string(home) + "/Library/Application Support/Quorvane/ZarelVostens/Endpoint Client";
        if (std::system(("mkdir -p '" + folder + "'").c_str()) != 0) Fail("cannot make " + folder);
        std::ofstream(folder + "/zvclient.conf") << "[log]\nenable = true\n";
    }

    const std::string title = "ZV demo " + std::to_string(getpid());
    bool compressed = false;
    std::string docQueue = queue;
    Bytes doc;
    if (opt.file.empty()) {
        doc = TestPageDocument(title, queue);
        Say("generated a one-page test page with text and a colour chart: " + std::to_string(doc.size()) +
            " bytes of QMF");
    } else {
        doc = FileDocument(opt.file, title, queue, compressed, docQueue);
        Say("sending " + opt.file + " (" + std::to_string(doc.size()) + " bytes of QMF)");
        if (compressed)
            Say("its body is compressed: it is sent unchanged, as an older server would (server version 4.7.6.0), "
                "and prints on the queue its own device mode names");
    }

    if (!opt.save.empty()) {
        std::ofstream out(opt.save, std::ios::binary);
        out.write(reinterpret_cast<const char*>(doc.data()), static_cast<std::streamsize>(doc.size()));
        if (!out) Fail("cannot write " + opt.save);
        Say("copy of the QMF document: " + opt.save);
    }

    // The client side of the session: the channel client with its two channels.
    DemoChannel control, data;
    auto client = std::make_unique<zvlib::VCClient>(nullptr);
    client->m_pChannel1 = &control;
    client->m_pChannel2 = &data;
    const std::string folder = opt.plugin.substr(0, opt.plugin.find_last_of('/') + 1);
    const std::string name = opt.plugin.substr(opt.plugin.find_last_of('/') + 1);
    client->DownloadMgr().SetSystemPluginFolder(folder, name);

    auto receive = [&](Bytes block, qlib_dword channel) {
        client->Receive(block.data(), static_cast<qlib_dword>(block.size()), static_cast<qlib_dword>(block.size()),
                        channel);
    };

    // 1. Version handshake. A compressed body decodes only in the legacy stream of old servers.
    const qlib::qlib_ProductVersion serverVersion =
        compressed ? qlib::qlib_ProductVersion{4, 7, 6, 0} : qlib::qlib_ProductVersion{7, 10, 1, 21429};
    receive(VersionBlock(serverVersion), zvlib::ZV_CHANNEL_CONTROL);
    auto replies = control.Blocks();
    if (replies.empty() || U32(replies.back(), 4) != ZVV4_BLOCK_TYPE_VERSION || replies.back().size() != 36)
        Fail("the channel client did not answer the version handshake");
    const Bytes& v = replies.back();
    Say("handshake: server " + qlib::ProductVersionAsString(serverVersion) + ", client answered " +
        std::to_string(U32(v, 18)) + "." + std::to_string(U32(v, 22)) + "." + std::to_string(U32(v, 26)) + "." +
        std::to_string(U32(v, 30)));

    // 2. Load the client plug-in.
    receive(Block(ZVV4_BLOCK_TYPE_PLUGIN_LOAD, {}), zvlib::ZV_CHANNEL_CONTROL);
    if (!client->GetClient()) Fail("the channel client could not load the client plug-in " + opt.plugin);
    Say("client plug-in loaded: " + opt.plugin);
    if (compressed) {
        // The plug-in loaded at an old server's handshake learns the version from the next
        // version block; below 4.7.7.0 its jobs take the legacy stream that decodes the body.
        receive(VersionBlock(serverVersion), zvlib::ZV_CHANNEL_CONTROL);
        Say("version block again: the client plug-in takes the server version " +
            qlib::ProductVersionAsString(serverVersion));
    }

    std::set<int> jobsBefore;
    for (const auto& entry : AllJobs()) jobsBefore.insert(entry.second);

    // 3. The print job: start document, port data, end document.
    const auto began = std::chrono::steady_clock::now();
    receive(StartDocBlock(title, queue), zvlib::ZV_CHANNEL_DATA);
    const std::vector<Bytes> blocks = PortDataBlocks(doc);
    for (const Bytes& b : blocks) receive(b, zvlib::ZV_CHANNEL_DATA);
    receive(EndDocBlock(title), zvlib::ZV_CHANNEL_DATA);
    Say("sent start document, " + std::to_string(blocks.size()) + " LZ4 port-data blocks and end document");

    auto echoes = data.Blocks();
    if (echoes.size() != 1 || U32(echoes[0], 4) != ZVV4_BLOCK_TYPE_ECHO)
        Fail("the client plug-in did not echo the end of the document");
    Say("the client plug-in echoed the end of the document on the data channel");

    int job = 0;
    std::string jobTitle = title;
    if (docQueue.empty()) {
        // A compressed document names its own printer: its job is the new one on any queue.
        for (int i = 0; i < 600 && !job; ++i) {
            for (const auto& [name, id] : AllJobs())
                if (!jobsBefore.count(id)) {
                    job = id;
                    docQueue = name;
                }
            if (!job) std::this_thread::sleep_for(50ms);
        }
        if (job) jobTitle = zvcups::JobAttributes(job)["job-name"];
    } else {
        job = FindJob(docQueue, title);
    }
    if (!job) {
        client.reset();
        Fail("no CUPS job appeared" + (docQueue.empty() ? std::string() : " on " + docQueue) +
             (opt.log ? std::string(" (see the log under ") + home + "/Library/Logs/Quorvane)" : ""));
    }
    const int state = zvcups::WaitForJob(job, 120000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    client.reset();  // destroys the plug-in object: the spooler stops
    if (state != zvcups::kCompleted)
        Fail("CUPS job " + std::to_string(job) + " did not complete (job-state " + std::to_string(state) + ")");
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    Say("CUPS job " + std::to_string(job) + " completed on " + docQueue + " in " + took + " s; its attributes:");
    PrintAttributes(job);

    if (opt.printer.empty() && docQueue != facts.IppQueue()) {
        const std::string kept = facts.SpooledDocument(job);
        Say("PDF that reached CUPS: " + kept + " (removed with the private scheduler)");
    } else if (opt.printer.empty()) {
        std::vector<std::string> docs;
        for (int i = 0; i < 200 && docs.empty(); ++i) {
            docs = facts.IppDocuments(jobTitle);
            if (docs.empty()) std::this_thread::sleep_for(50ms);
        }
        if (docs.empty()) Fail("the printer did not keep the document");
        Say("PDF that reached the printer: " + docs.back());
        if (!opt.keepIn.empty()) {
            const std::string base = docs.back().substr(docs.back().find_last_of('/') + 1);
            const std::string copy = opt.keepIn + "/" + base;
            if (std::system(("mkdir -p '" + opt.keepIn + "' && cp '" + docs.back() + "' '" + copy + "'").c_str()) != 0)
                Fail("cannot copy the PDF to " + opt.keepIn);
            Say("PDF saved as " + copy);
        }
    } else {
        Say("the PDF went to " + docQueue + " (CUPS keeps a copy only when PreserveJobFiles is on)");
    }
    if (opt.log) Say("log of the client plug-in: " + std::string(home) + "/Library/Logs/Quorvane");
    else if (std::system(("rm -rf '" + std::string(home) + "'").c_str()) != 0) Say("could not remove " + std::string(home));
    return 0;
}
