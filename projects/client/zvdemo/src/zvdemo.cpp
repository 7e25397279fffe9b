// zvdemo: plays the server's side of one remote-printing session against the channel client
// and the client plug-in, and shows where the document was printed.
//
//   zvdemo [--via direct|ica|freerdp|rdp] [--printer NAME] [--file doc.qmf] [--save copy.qmf]
//          [--keep-pdf DIR] [--plugin PATH] [--sign-with KEY] [--old-server] [--log]
//
// Without --printer it prints on the private CUPS scheduler that scripts/cups/start.sh
// started (its facts file: $ZV_CUPS_FACTS), on the IPP Everywhere queue. --via chooses how
// the server reaches the client: the channel client in this process (direct), the ICA driver
// module on the ICA test host (ica), the FreeRDP add-in on a channel manager of our own
// (freerdp), or a real RDP connection on 127.0.0.1 (rdp). It says which plug-in file the
// channel client loaded, keeps a copy of the PDF the printer received (the scheduler's folders
// go with it) and removes its temporary home folder however it ends.
#include <cairo.h>
#include <cups/cups.h>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PluginSignature.h"
#include "ZVClientRecords.h"
#include "ZVPrinterMgr.h"
#include "ZVPrinterQuery.h"
#include "links.h"
#include "qlibPRINT_devcaps.h"
#include "qlibPRINT_printerinfo.h"
#include "qlibPRINT_text.h"
#include "qmfwriter/qmfwriter.h"
#include "zvcups/zvcups.h"
#include "zvrdp/loopback.h"

namespace {

using Bytes = std::vector<qlib_byte>;
using namespace std::chrono_literals;

void Say(const std::string& text) { std::cout << "zvdemo: " << text << std::endl; }

// The session's temporary home folder, removed at exit however the run ends; with --log its
// log folder is copied into the folder that keeps the PDF first.
std::string g_home;
std::string g_keepLogIn;
void RemoveHome() {
    if (g_home.empty()) return;
    const std::string logs = g_home + "/Library/Logs/Quorvane";
    if (!g_keepLogIn.empty() && access(logs.c_str(), F_OK) == 0) {
        const std::string to = g_keepLogIn + "/log";
        if (std::system(("mkdir -p '" + to + "' && cp -R '" + logs + "'/. '" + to + "'").c_str()) == 0)
            std::cout << "zvdemo: log of the client plug-in kept in " << to << std::endl;
    }
    if (std::system(("rm -rf '" + g_home + "'").c_str()) != 0) std::cerr << "zvdemo: could not remove " << g_home << "\n";
    g_home.clear();
}

[[noreturn]] void Fail(const std::string& text) {
    std::cerr << "zvdemo: error: " << text << std::endl;
    std::exit(1);
}

// A folder's absolute path (it exists).
std::string Absolute(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

struct Options {
    std::string printer;  // empty: the private scheduler's IPP Everywhere queue
    std::string file;
    std::string plugin = ZV_DEMO_PLUGIN;
    std::string save;    // where to keep a copy of the QMF document sent
    std::string keepIn = "zvdemo-output";  // folder that keeps a copy of the PDF that reached the printer
    std::string via = "direct";
    bool oldServer = false;  // the test page with a compressed body, from a 4.7.6.0 server
    bool log = false;
    std::string signWith;  // secret key file that signs the registered copy; empty: unsigned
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
        else if (a == "--sign-with") o.signWith = value("--sign-with");
        else if (a == "--save") o.save = value("--save");
        else if (a == "--keep-pdf") o.keepIn = value("--keep-pdf");
        else if (a == "--log") o.log = true;
        else if (a == "--old-server") o.oldServer = true;
        else if (a == "--via") {
            o.via = value("--via");
            if (o.via != "direct" && o.via != "ica" && o.via != "freerdp" && o.via != "rdp")
                Fail("--via takes direct, ica, freerdp or rdp, not " + o.via);
        }
        else if (a == "--help" || a == "-h") {
            std::cout << "usage: zvdemo [--via direct|ica|freerdp|rdp] [--printer NAME] [--file doc.qmf] [--save copy.qmf] [--keep-pdf DIR] [--plugin PATH] [--sign-with KEY] [--old-server] [--log]\n"
                         "  --via direct    the channel client in this process (the default)\n"
                         "  --via ica       the ICA driver module zvica64.so on the ICA test host\n"
                         "  --via freerdp   the FreeRDP add-in libzvfreerdp-client.so on a channel manager of our own\n"
                         "  --via rdp       a real RDP connection on 127.0.0.1: FreeRDP 2 server and client, the add-in\n"
                         "  --printer NAME  print on this queue of the machine's CUPS instead of the private one\n"
                         "  --file doc.qmf  send this QMF document instead of the generated test page\n"
                         "  --save PATH     keep a copy of the QMF document that is sent\n"
                         "  --keep-pdf DIR  copy the PDF that reached the printer into DIR (default: ./zvdemo-output)\n"
                         "  --plugin PATH   the client plug-in to load (default: the one built beside zvdemo)\n"
                         "  --sign-with KEY sign the plug-in registered for the server with this secret key (zvplugin_sign\n"
                         "                  keygen); the channel client loads it only when its trusted keys verify it\n"
                         "  --old-server    play a 4.7.6.0 server: the test page with a zlib-compressed body\n"
                         "  --log           turn the plug-in's log on and keep it beside the PDF\n";
            std::exit(0);
        } else {
            Fail("unknown argument " + a + " (see --help)");
        }
    }
    return o;
}

using zvdemo::Chan;
using zvserver::GetU32;

qlib_dword U32(const Bytes& b, size_t at) { return GetU32(b, at); }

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

// The job's blocks: start document (A4, portrait, colour), the document in LZ4-compressed
// port-data blocks of 64 KiB, end document.
std::vector<Bytes> JobBlocks(const std::string& title, const std::string& queue, const Bytes& doc) {
    zvserver::StartDocSpec start;
    start.jobId = 1;
    start.document = std::u16string(title.begin(), title.end());
    start.user = u"demo";
    start.server = u"zvdemo server";
    start.target = std::u16string(queue.begin(), queue.end());
    start.queue = queue;
    start.paper = 9;
    start.orientation = 1;
    start.color = 2;
    std::vector<Bytes> blocks{zvserver::StartDocBlock(start)};
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < doc.size(); at += kPiece)
        blocks.push_back(zvserver::Lz4PortData(doc.data() + at, std::min(kPiece, doc.size() - at)));
    blocks.push_back(zvserver::EndDocBlock(start.document));
    return blocks;
}

std::vector<Bytes> BlocksOf(const Bytes& stream) {
    std::vector<Bytes> blocks;
    if (!zvserver::SplitBlocks(stream, &blocks)) Fail("the client sent bytes that are not a block");
    return blocks;
}

size_t CountType(const std::vector<Bytes>& blocks, qlib_dword type) {
    size_t n = 0;
    for (const Bytes& b : blocks) n += U32(b, 4) == type;
    return n;
}

std::string Narrow(const qlib_wstring& w) {
    std::string s;
    qlibprint::Utf16ToUtf8(w, s);
    return s;
}

// The printers of the answer to the printer request, in order, then the default printer named.
void PrintPrinters(const std::vector<Bytes>& control) {
    int described = 0;
    for (const Bytes& b : control) {
        if (U32(b, 4) == ZVV4_BLOCK_TYPE_PRINTER_DEFAULT) {
            if (b.size() < 16 + 2 * ZVQUERY_DEFAULT_UNITS) Fail("the default-printer block is too short");
            std::vector<char16_t> field(ZVQUERY_DEFAULT_UNITS);
            std::memcpy(field.data(), b.data() + 16, 2 * field.size());
            const std::string name = Narrow(qlibprint::WideField(field.data(), field.size()));
            Say("default printer named by the client: " + (name.empty() ? std::string("(none)") : name));
            continue;
        }
        if (U32(b, 4) != ZVV4_BLOCK_TYPE_PRINTER_INFO) continue;
        ZVPRINTER_INFO_408W pi;
        qlibprint::DevCapsView caps;
        if (b.size() < ZVQUERY_INFO_HEADER || !qlibprint::ReadPrinterInfo408W(b.data() + 20, b.size() - 20, &pi) ||
            !qlibprint::OpenPrinterInfoCaps(b.data() + 20, b.size() - 20, &caps))
            Fail("a printer-info block of " + std::to_string(b.size()) + " bytes does not hold its records");
        auto list = [&](qlibprint::CapsList which) {
            std::string out;
            for (uint32_t i = 0; i < caps.Count(which); ++i) {
                qlib_wstring text;
                if (!caps.GetTextW(which, i, &text)) continue;
                out += (out.empty() ? "" : ", ") + Narrow(text);
            }
            return out.empty() ? std::string("-") : out;
        };
        ++described;
        std::cout << "    " << Narrow(qlibprint::WideField(pi.szNativePrinterName, 260))
                  << (pi.dwIsDefault ? " (default)" : "") << "\n"
                  << "        papers: " << list(qlibprint::CapsList::PaperNames) << "\n"
                  << "        trays:  " << list(qlibprint::CapsList::BinNames) << "\n";
    }
    if (!described) Say("the client described no printers");
}

void ReportHandshake(const std::vector<Bytes>& control) {
    for (const Bytes& v : control)
        if (U32(v, 4) == ZVV4_BLOCK_TYPE_VERSION && v.size() == 36) {
            Say("handshake: the client answered version " + std::to_string(U32(v, 18)) + "." +
                std::to_string(U32(v, 22)) + "." + std::to_string(U32(v, 26)) + "." + std::to_string(U32(v, 30)));
            return;
        }
    Fail("no 36-byte version reply from the client");
}

// The copy of the plug-in in the session's user plug-in folder, registered for the server's
// version (and as the one used last), as the channel client finds it after a download: signed
// for that version with the key file when one is given.
void RegisterPlugin(const std::string& home, const std::string& plugin, const std::string& version, bool log,
                    const std::string& signWith) {
    const std::string folder = home + "/Library/Application Support/Quorvane/ZarelVostens/Endpoint Client";
    const std::string name = plugin.substr(plugin.find_last_of('/') + 1);
    if (std::system(("mkdir -p '" + folder + "/Plugins'").c_str()) != 0)
        Fail("cannot make the user plug-in folder " + folder + "/Plugins");
    std::ifstream in(plugin, std::ios::binary);
    if (!in.is_open()) Fail("cannot read the client plug-in " + plugin);
    std::vector<qlib_byte> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!signWith.empty()) {
        std::ifstream keyFile(signWith);
        std::string hex;
        keyFile >> hex;
        std::vector<qlib_byte> sk(zvlib::kPluginSecretKeySize);
        qlib::qlib_ProductVersion v{};
        std::vector<qlib_byte> trailer;
        if (!zvlib::PluginUnhex(hex, sk.data(), sk.size()) || !zvlib::ParsePluginVersion(version, v) ||
            !zvlib::MakePluginSignatureTrailer(bytes.data(), bytes.size(), v, sk.data(), trailer))
            Fail("cannot sign the client plug-in with the key " + signWith);
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    }
    const std::string copy = folder + "/Plugins/" + name;
    std::ofstream out(copy, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Executable, as a download leaves it.
    if (!out || ::chmod(copy.c_str(), 0755) != 0) Fail("cannot copy the client plug-in into " + folder + "/Plugins");
    std::ofstream(folder + "/zvclient.conf") << "[log]\nenable = " << (log ? "true" : "false") << "\n\n[plugins]\n\""
                                             << version << "\" = \"" << name << "\"\nmostRecentlyUsed = \"" << version
                                             << "\"\n";
}

// What the session brought back: the client's blocks on each channel.
struct SessionResult {
    std::vector<Bytes> control, data;
    int job = 0;  // the CUPS job, found while the session was up
    int state = 0;
};

// A4 at the test page's 150 dpi.
constexpr int kSheetWidth = 1240;
constexpr int kSheetHeight = 1754;

// The test page: title, text lines and a colour chart, painted at 150 dpi in the printable
// area of A4 (width x height pixels, drawn from the top left corner of that area), framed
// along its edge.
qmfwriter::ImageSpec TestPageImage(const std::string& queue, std::vector<uint8_t>& rgb, int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_line_width(cr, 3);
    cairo_rectangle(cr, 1.5, 1.5, width - 3, height - 3);
    cairo_stroke(cr);
    // The content as laid out for the whole sheet, made smaller to fit the area.
    const double fit = std::min(1.0, std::min((width - 60.0) / (kSheetWidth - 120), (height - 60.0) / (kSheetHeight - 120)));
    cairo_translate(cr, 30 - 60 * fit, 30 - 60 * fit);
    cairo_scale(cr, fit, fit);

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

// compressed: a zlib body, as an older server sends it. The page is the A4 sheet; the image
// fills its printable area (areaWidth x areaHeight pixels at 150 dpi), where the printer puts it.
Bytes TestPageDocument(const std::string& title, const std::string& queue, bool compressed, int areaWidth,
                       int areaHeight) {
    const ZARELDEVMODE408W dm = DemoDevMode(queue);
    std::vector<uint8_t> rgb;
    const int width = kSheetWidth, height = kSheetHeight;
    qmfwriter::ImageSpec image = TestPageImage(queue, rgb, areaWidth, areaHeight);
    qmfwriter::Writer w;
    w.Header(compressed ? QMF_COMPRESSION_ZLIB : QMF_COMPRESSION_NONE);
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

// The client plug-ins loaded in this process now: libraries that export CreateClient.
std::vector<std::string> LoadedPlugins() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    std::vector<std::string> plugins;
    for (const std::string& name : names) {
        void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) continue;
        if (dlsym(handle, "CreateClient")) plugins.push_back(name);
        dlclose(handle);
    }
    return plugins;
}

// Where a loaded plug-in lies, when it is the copy of this session's user folder.
std::string Where(const std::vector<std::string>& plugins, const std::string& home) {
    for (const std::string& p : plugins)
        if (p.compare(0, home.size() + 1, home + "/") == 0) return " (the copy registered in the session's user folder)";
    return "";
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// The printable area of A4 on the queue, at 150 dpi, from a printer-info unit as the client
// describes a printer: the A4 form of its capability record. False when the unit describes
// another printer or no A4 form.
bool PrintableA4(const qlib_byte* unit, size_t size, const std::string& queue, int* width, int* height) {
    ZVPRINTER_INFO_408W pi;
    qlibprint::DevCapsView caps;
    if (!qlibprint::ReadPrinterInfo408W(unit, size, &pi) || !qlibprint::OpenPrinterInfoCaps(unit, size, &caps))
        return false;
    if (Narrow(qlibprint::WideField(pi.szNativePrinterName, 260)) != queue) return false;
    for (uint32_t i = 0; i < caps.Count(qlibprint::CapsList::Forms); ++i) {
        ZAREL_DEVCAPS_FORM f;
        if (!caps.GetForm(i, &f) || f.paprI != 9 || !f.resX || !f.resY || !f.hres || !f.vres) continue;
        *width = std::min(kSheetWidth, static_cast<int>(std::lround(150.0 * f.hres / f.resX)));
        *height = std::min(kSheetHeight, static_cast<int>(std::lround(150.0 * f.vres / f.resY)));
        return true;
    }
    return false;
}

// The same from the printer answer of a session.
bool PrintableA4(const std::vector<Bytes>& control, const std::string& queue, int* width, int* height) {
    for (const Bytes& b : control)
        if (U32(b, 4) == ZVV4_BLOCK_TYPE_PRINTER_INFO && b.size() > 20 &&
            PrintableA4(b.data() + 20, b.size() - 20, queue, width, height))
            return true;
    return false;
}

// The same as the client library describes the queue in this process.
bool PrintableA4(const std::string& queue, int* width, int* height) {
    ZVPrinterMgr printers(nullptr);
    bool found = false;
    for (int i = 0; i < printers.GetPrinterCount() && !found; ++i) {
        qlib_dword* unit = printers.GetPrinterInfo(i);
        if (!unit) continue;
        found = PrintableA4(reinterpret_cast<const qlib_byte*>(unit), unit[0], queue, width, height);
        std::free(unit);
    }
    return found;
}

// Waits up to two minutes for the job to end and returns its job-state (0: it did not end).
// A queue that is paused or stopped, or a job that is held, does not move on by itself: *why
// says so at once.
int WaitForJobOnQueue(int job, std::string* why) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    int stoppedSeen = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (const int state = zvcups::WaitForJob(job, 500)) return state;
        std::map<std::string, std::string> attrs = zvcups::JobAttributes(job);
        const std::string uri = attrs["job-printer-uri"];
        const std::string queue = uri.substr(uri.find_last_of('/') + 1);
        if (attrs["job-state"] == "held") {
            *why = "CUPS job " + std::to_string(job) + " is held on " + queue + " (" + attrs["job-state-reasons"] +
                   "); it waits until it is released (lp -i " + std::to_string(job) + " -H resume)";
            return 0;
        }
        cups_dest_t* dest = queue.empty() ? nullptr : cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
        if (!dest) continue;
        const char* state = cupsGetOption("printer-state", dest->num_options, dest->options);
        const char* reasons = cupsGetOption("printer-state-reasons", dest->num_options, dest->options);
        const char* message = cupsGetOption("printer-state-message", dest->num_options, dest->options);
        const bool stopped = state && std::string(state) == "5";
        std::string text = "the queue " + queue + " is " +
                           (reasons && std::string(reasons).find("paused") != std::string::npos ? "paused" : "stopped");
        if (message && *message) text += std::string(" (\"") + message + "\")";
        cupsFreeDests(1, dest);
        // Twice in a row: not a queue that stops between two jobs of its own.
        if (!stopped) {
            stoppedSeen = 0;
        } else if (++stoppedSeen == 2) {
            *why = text + ": CUPS job " + std::to_string(job) + " waits there until the queue is resumed (cupsenable " +
                   queue + "), or cancel " + std::to_string(job) + " removes it";
            return 0;
        }
    }
    *why = "CUPS job " + std::to_string(job) + " did not end within two minutes (job-state " +
           zvcups::JobAttributes(job)["job-state"] + ")";
    return 0;
}

// Copies a document into the keep folder; its path there.
std::string Keep(const std::string& from, const std::string& folder, const std::string& name) {
    if (std::system(("mkdir -p '" + folder + "' && cp '" + from + "' '" + folder + "/" + name + "'").c_str()) != 0)
        Fail("cannot copy the PDF into " + folder);
    return Absolute(folder) + "/" + name;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    // FreeRDP's and the add-in's WinPR log: warnings and errors only, unless asked for.
    if ((opt.via == "rdp" || opt.via == "freerdp") && !opt.log) setenv("WLOG_LEVEL", "WARN", 0);

    zvcups::Facts facts;
    std::unique_ptr<zvcups::ScopedServer> server;
    std::string queue = opt.printer;
    if (queue.empty()) {
        std::string error;
        if (!zvcups::LoadFacts(&facts, &error))
            Fail("the private CUPS scheduler is not running (" + error +
                 "); start it with scripts/cups/start.sh, run scripts/demo.sh, or pass --printer NAME");
        server = std::make_unique<zvcups::ScopedServer>(facts);
        queue = facts.PrintQueue();
        if (facts.IppQueue().empty())
            Say("private CUPS scheduler at " + facts.Server() + ", printing on the PPD queue " + queue +
                ": no IPP Everywhere queue (" + facts.IppAbsent() + ")");
        else
            Say("private CUPS scheduler at " + facts.Server() + ", IPP Everywhere queue " + queue +
                " in front of ippeveprinter");
    } else {
        cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
        if (!dest) Fail("no CUPS queue named " + queue + " on this machine (lpstat -p lists them)");
        cupsFreeDests(1, dest);
        Say("local CUPS queue " + queue);
    }
    if (access(opt.plugin.c_str(), R_OK) != 0) Fail("client plug-in not found: " + opt.plugin);

    // The session's user folder: configuration (and log, with --log) of this run only; gone at exit.
    const char* tmp = std::getenv("TMPDIR");
    std::string homeTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvdemo-home.XXXXXX";
    if (!mkdtemp(&homeTemplate[0])) Fail("cannot make a temporary home folder in " + homeTemplate);
    g_home = homeTemplate;
    if (opt.log) g_keepLogIn = opt.keepIn;
    std::atexit(RemoveHome);
    const std::string home = g_home;
    setenv("HOME", home.c_str(), 1);
    const std::string title = "ZV demo " + std::to_string(getpid());
    bool compressed = opt.oldServer;
    std::string docQueue = queue;
    Bytes doc;
    std::vector<Bytes> jobBlocks;
    // The document and its blocks; the test page is painted once the printable area is known.
    auto takeDocument = [&](Bytes made) {
        doc = std::move(made);
        if (!opt.save.empty()) {
            std::ofstream out(opt.save, std::ios::binary);
            out.write(reinterpret_cast<const char*>(doc.data()), static_cast<std::streamsize>(doc.size()));
            if (!out) Fail("cannot write " + opt.save);
            Say("copy of the QMF document: " + opt.save);
        }
        jobBlocks = JobBlocks(title, queue, doc);
    };
    auto paintTestPage = [&](bool described, int width, int height) {
        if (described)
            Say("A4 on " + queue + " as the client describes it: printable area " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels at 150 dpi");
        else
            Say("the client described no A4 printable area for " + queue + ": the test page fills the whole sheet");
        takeDocument(TestPageDocument(title, queue, compressed, width, height));
        Say("generated a one-page test page with text and a colour chart: " + std::to_string(doc.size()) +
            " bytes of QMF" + (compressed ? ", its body zlib-compressed as a 4.7.6.0 server sends it" : ""));
    };
    if (!opt.file.empty()) {
        takeDocument(FileDocument(opt.file, title, queue, compressed, docQueue));
        Say("sending " + opt.file + " (" + std::to_string(doc.size()) + " bytes of QMF)");
        if (compressed)
            Say("its body is compressed: it is sent unchanged, as an older server would (server version 4.7.6.0), "
                "and prints on the queue its own device mode names");
    }

    // The plug-in as the channel client finds it in the user folder, registered for the server.
    const qlib::qlib_ProductVersion serverVersion =
        compressed ? qlib::qlib_ProductVersion{4, 7, 6, 0} : qlib::qlib_ProductVersion{7, 10, 1, 21429};
    RegisterPlugin(home, opt.plugin, qlib::ProductVersionAsString(serverVersion), opt.log, opt.signWith);
    const Bytes version =
        zvserver::VersionBlock(serverVersion.major, serverVersion.minor, serverVersion.build, serverVersion.revision);
    // After the handshake: load the plug-in, and a ping that shows everything before it was taken.
    const Bytes load = zvserver::Join({zvserver::Block(ZVV4_BLOCK_TYPE_PLUGIN_LOAD), zvserver::Ping()});
    // A plug-in loaded after an old server's handshake (at once, or on demand by the printer
    // request) learns the server's version from the next version block; below 4.7.7.0 its jobs
    // take the legacy stream that decodes a compressed body. The ping shows it was taken.
    const Bytes versionAgain = zvserver::Join({version, zvserver::Ping()});

    std::set<int> jobsBefore;
    for (const auto& entry : AllJobs()) jobsBefore.insert(entry.second);
    const auto began = std::chrono::steady_clock::now();
    auto findJob = [&](int* id, std::string* onQueue, std::string* named) {
        if (onQueue->empty()) {
            // A compressed document names its own printer: its job is the new one on any queue.
            for (int i = 0; i < 600 && !*id; ++i) {
                for (const auto& [name, jobId] : AllJobs())
                    if (!jobsBefore.count(jobId)) {
                        *id = jobId;
                        *onQueue = name;
                    }
                if (!*id) std::this_thread::sleep_for(50ms);
            }
            if (*id) *named = zvcups::JobAttributes(*id)["job-name"];
        } else {
            *id = FindJob(*onQueue, *named);
        }
    };
    // Printed while the session is still up.
    std::string jobTitle = title;
    std::string stuck;
    auto waitForJob = [&](SessionResult& result) {
        findJob(&result.job, &docQueue, &jobTitle);
        if (!result.job) return;
        Say("waiting for CUPS job " + std::to_string(result.job) + " on " + docQueue);
        result.state = WaitForJobOnQueue(result.job, &stuck);
    };

    SessionResult result;
    std::vector<std::string> pluginsUsed;  // the client plug-ins loaded once the printers were described
    if (opt.via == "rdp") {
        if (opt.file.empty()) {
            // The server's script is fixed before the session: the printable area as the client
            // library in this process describes the queue (what the session's answer holds).
            int width = kSheetWidth, height = kSheetHeight;
            const bool described = PrintableA4(queue, &width, &height);
            paintTestPage(described, width, height);
        }
        Say("RDP session on 127.0.0.1: FreeRDP 2 server and headless client, add-in " + std::string(ZV_DEMO_FREERDP_ADDIN));
        const std::string certs = home + "/certs";
        std::string error;
        if (std::system(("mkdir -p '" + certs + "'").c_str()) != 0 || !zvrdp::MakeCertificate(certs, &error))
            Fail("cannot make the server's certificate: " + error);
        zvrdp::Server server;
        if (!server.Listen(certs, &error)) Fail("the RDP server cannot listen: " + error);
        Say("RDP server listening on 127.0.0.1:" + std::to_string(server.Port()));
        std::vector<zvrdp::Step> script = {
            {zvrdp::kControlChannel, {version}, ZVV4_BLOCK_TYPE_VERSION, "", "version handshake"},
            {zvrdp::kControlChannel, zvserver::Cut(load, {1600}), ZVV4_BLOCK_TYPE_PONG, "", "plug-in load and ping"},
            {zvrdp::kControlChannel, {zvserver::PrinterRequest()}, ZVV4_BLOCK_TYPE_LISTENID_END, "", "printer request"},
        };
        if (compressed)
            script.push_back({zvrdp::kControlChannel, {versionAgain}, ZVV4_BLOCK_TYPE_PONG, "", "version again"});
        script.push_back({zvrdp::kDataChannel, zvserver::Cut(zvserver::Join(jobBlocks), {16000}),
                          ZVV4_BLOCK_TYPE_ECHO, "", "print job"});
        const size_t steps = script.size();
        server.Start(std::move(script), 150s);
        bool scripted = false;
        {
            zvrdp::Client client(ZV_DEMO_FREERDP_ADDIN);
            if (!client.Connect(server.Port(), 30s, &error)) {
                server.Finish(10s);
                Fail("the RDP client did not connect: " + error);
            }
            Say("RDP client connected; the server opens \"ZV4\" and \"ZV4D\" and plays the session");
            scripted = server.WaitForScript(140s);
            pluginsUsed = LoadedPlugins();
            if (scripted) waitForJob(result);
            client.Disconnect();
        }
        const zvrdp::ServerReport report = server.Finish(15s);
        for (const zvrdp::Block& b : report.blocks)
            (b.channel == zvrdp::kDataChannel ? result.data : result.control).push_back(b.bytes);
        if (!report.channelsOpen) Fail("the client did not accept the dynamic channels: " + report.error);
        if (!scripted || !report.error.empty())
            Fail("the session stopped after " + std::to_string(report.stepsDone) + " of " + std::to_string(steps) +
                 " steps: " + report.error +
                 (pluginsUsed.empty() ? std::string(" (no client plug-in is loaded)")
                                      : " (client plug-in loaded: " + Joined(pluginsUsed) + ")"));
        if (!report.clientGone) Fail("the RDP client did not disconnect");
        if (CountType(result.data, ZVV4_BLOCK_TYPE_ECHO)) Say("the client plug-in echoed the end of the document on \"ZV4D\"");
        Say("RDP client disconnected; the server saw all " + std::to_string(steps) + " steps answered");
        ReportHandshake(result.control);
        Say("printers the client described (the server asked before it sent the job):");
        PrintPrinters(result.control);
        Say("client plug-in that answered: " + Joined(pluginsUsed) + Where(pluginsUsed, home));
    } else {
        std::unique_ptr<zvdemo::Link> link;
        if (opt.via == "ica") {
            Say("session through the ICA driver " + std::string(ZV_DEMO_ICA_DRIVER) +
                " on the ICA test host (channels \"ZAREL04\" and \"ZARELD4\")");
            link = zvdemo::IcaLink(ZV_DEMO_ICA_DRIVER);
        } else if (opt.via == "freerdp") {
            Say("session through the FreeRDP add-in " + std::string(ZV_DEMO_FREERDP_ADDIN) +
                " on a dynamic-channel manager of our own (channels \"ZV4\" and \"ZV4D\")");
            link = zvdemo::FreeRdpLink(ZV_DEMO_FREERDP_ADDIN);
        } else {
            Say("session through the channel client in this process");
            link = zvdemo::DirectLink(opt.plugin);
        }
        std::string error;
        if (!link->Open(&error)) Fail(error);
        // Polls until the client has written a block of the type on the channel (count times).
        auto waitFor = [&](Chan channel, qlib_dword type, size_t count, std::chrono::seconds limit) {
            const auto until = std::chrono::steady_clock::now() + limit;
            for (;;) {
                link->Pump();
                std::vector<Bytes> blocks = BlocksOf(link->Stream(channel));
                if (CountType(blocks, type) >= count) return blocks;
                if (std::chrono::steady_clock::now() > until) return std::vector<Bytes>{};
                std::this_thread::sleep_for(5ms);
            }
        };

        // 1. Version handshake.
        if (!link->Send(Chan::Control, version)) Fail("the version block was not taken");
        std::vector<Bytes> control = waitFor(Chan::Control, ZVV4_BLOCK_TYPE_VERSION, 1, 30s);
        if (control.empty()) Fail("the channel client did not answer the version handshake");
        Say("handshake: server " + qlib::ProductVersionAsString(serverVersion) + " sent");
        const std::vector<std::string> afterHandshake = LoadedPlugins();
        if (!afterHandshake.empty())
            Say("the version block of a server too old to update plug-ins loaded " + Joined(afterHandshake));

        // 2. Load the client plug-in; the pong shows the blocks before it were taken.
        if (!link->Send(Chan::Control, load)) Fail("the plug-in load block was not taken");
        if (waitFor(Chan::Control, ZVV4_BLOCK_TYPE_PONG, 1, 60s).empty()) Fail("no pong after the plug-in load");
        const std::vector<std::string> afterLoad = LoadedPlugins();
        if (afterLoad.empty())
            Say("plug-in load request answered by the ping after it: no client plug-in was loaded");
        else if (afterLoad == afterHandshake)
            Say("plug-in load request answered by the ping after it: nothing more loaded");
        else
            Say("plug-in load request answered by the ping after it: loaded " + Joined(afterLoad));

        // 3. The printer request.
        if (!link->Send(Chan::Control, zvserver::PrinterRequest())) Fail("the printer request was not taken");
        if (waitFor(Chan::Control, ZVV4_BLOCK_TYPE_LISTENID_END, 1, 20s).empty()) {
            const std::vector<std::string> loaded = LoadedPlugins();
            Fail("the client plug-in did not answer the printer request (" +
                 (loaded.empty() ? std::string("no client plug-in is loaded") : "loaded: " + Joined(loaded)) + ")");
        }
        pluginsUsed = LoadedPlugins();
        Say("client plug-in that answered: " + Joined(pluginsUsed) + Where(pluginsUsed, home) +
            (afterLoad.empty() ? ", loaded on demand by the printer request" : ""));
        control = BlocksOf(link->Stream(Chan::Control));
        ReportHandshake(control);
        Say("printers the client described:");
        PrintPrinters(control);
        if (opt.file.empty()) {
            int width = kSheetWidth, height = kSheetHeight;
            const bool described = PrintableA4(control, queue, &width, &height);
            paintTestPage(described, width, height);
        }
        if (compressed) {
            if (!link->Send(Chan::Control, versionAgain)) Fail("the version block was not taken");
            if (waitFor(Chan::Control, ZVV4_BLOCK_TYPE_PONG, 2, 30s).empty()) Fail("no pong after the version block");
            Say("version block again: the client plug-in takes the server version " +
                qlib::ProductVersionAsString(serverVersion));
        }

        // 4. The print job on the data channel.
        for (const Bytes& b : jobBlocks)
            if (!link->Send(Chan::Data, b)) Fail("the data channel refused a block");
        Say("sent start document, " + std::to_string(jobBlocks.size() - 2) + " LZ4 port-data blocks and end document");
        if (waitFor(Chan::Data, ZVV4_BLOCK_TYPE_ECHO, 1, 120s).empty()) {
            link->Close(&error);
            Fail("the client plug-in did not echo the end of the document");
        }
        Say("the client plug-in echoed the end of the document on the data channel");
        waitForJob(result);
        for (int i = 0; i < 20; ++i) link->Pump();
        result.control = BlocksOf(link->Stream(Chan::Control));
        result.data = BlocksOf(link->Stream(Chan::Data));
        if (!link->Close(&error)) Fail(error);
        Say("session closed");
    }

    if (result.data.size() != 1 || result.data[0] != zvserver::Echo())
        Fail("the client plug-in did not echo the end of the document once (" + std::to_string(result.data.size()) +
             " blocks on the data channel)");

    const int job = result.job;
    if (!job) Fail("no CUPS job appeared" + (docQueue.empty() ? std::string() : " on " + docQueue));
    const int state = result.state;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!stuck.empty()) Fail(stuck);
    if (state != zvcups::kCompleted)
        Fail("CUPS job " + std::to_string(job) + " did not complete (job-state " + std::to_string(state) + ")");
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    Say("CUPS job " + std::to_string(job) + " completed on " + docQueue + " in " + took + " s; its attributes:");
    PrintAttributes(job);

    // The scheduler's and the printer's folders go with the private scheduler: the PDF is kept.
    if (opt.printer.empty() && docQueue != facts.IppQueue()) {
        Say("PDF kept as " + Keep(facts.SpooledDocument(job), opt.keepIn, "job-" + std::to_string(job) + ".pdf") +
            " (the document CUPS received for " + docQueue + ")");
    } else if (opt.printer.empty()) {
        std::vector<std::string> docs;
        for (int i = 0; i < 200 && docs.empty(); ++i) {
            docs = facts.IppDocuments(jobTitle);
            if (docs.empty()) std::this_thread::sleep_for(50ms);
        }
        if (docs.empty()) Fail("the printer did not keep the document");
        const std::string base = docs.back().substr(docs.back().find_last_of('/') + 1);
        Say("PDF kept as " + Keep(docs.back(), opt.keepIn, base) + " (the document the printer received)");
    } else {
        Say("the PDF went to " + docQueue + " (CUPS keeps a copy only when PreserveJobFiles is on)");
    }
    return 0;
}
