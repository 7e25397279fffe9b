// The QMF renderer: turns the runes of one document into a PDF stream (cairo) printed as a
// CUPS job on the local printer that the document's device mode names, or written to a
// document sink instead (tests, fuzzing).
#pragma once
#include <cairo.h>
#include <cups/cups.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CPrintJob.h"
#include "QMFResourceManager.h"
#include "qlibLOG.h"
#include "qlibQMF_gstate.h"
#include "qlibQMF_runes.h"
#include "qlib_types.h"
#include "qlib_version.h"

#pragma pack(push, 2)
// Runes whose payload the renderer does not read: only their header is known.
#define QLIBQMF_OPAQUE_RUNE(NAME) \
    struct NAME {                 \
        _RUNE rune;               \
    }
QLIBQMF_OPAQUE_RUNE(_RUNE_FONTSELECT);
QLIBQMF_OPAQUE_RUNE(_RUNE_FONT);
QLIBQMF_OPAQUE_RUNE(_RUNE_TEXTBEGIN);
QLIBQMF_OPAQUE_RUNE(_RUNE_TEXTEND);
QLIBQMF_OPAQUE_RUNE(_RUNE_TEXTOUTFINE);
QLIBQMF_OPAQUE_RUNE(_RUNE_TEXTOUTFINECONDENSED);
QLIBQMF_OPAQUE_RUNE(_RUNE_ROP);
QLIBQMF_OPAQUE_RUNE(_RUNE_PEN);
QLIBQMF_OPAQUE_RUNE(_RUNE_BRUSH);
QLIBQMF_OPAQUE_RUNE(_RUNE_BRUSH_PATTERN);
QLIBQMF_OPAQUE_RUNE(_RUNE_MOVE);
QLIBQMF_OPAQUE_RUNE(_RUNE_LINE);
QLIBQMF_OPAQUE_RUNE(_RUNE_CURVETO);
QLIBQMF_OPAQUE_RUNE(_RUNE_RECT);
QLIBQMF_OPAQUE_RUNE(_RUNE_ARC);
QLIBQMF_OPAQUE_RUNE(_RUNE_CIRCLE);
QLIBQMF_OPAQUE_RUNE(_RUNE_PATRECT);
QLIBQMF_OPAQUE_RUNE(_RUNE_PATHTO);
QLIBQMF_OPAQUE_RUNE(_RUNE_MOVEPATHTO);
QLIBQMF_OPAQUE_RUNE(_RUNE_PATHBEGIN);
QLIBQMF_OPAQUE_RUNE(_RUNE_PATHFILL);
QLIBQMF_OPAQUE_RUNE(_RUNE_PATHSTROKE);
QLIBQMF_OPAQUE_RUNE(_RUNE_PATHSTROKEFILL);
QLIBQMF_OPAQUE_RUNE(_RUNE_CLIP);
QLIBQMF_OPAQUE_RUNE(_RUNE_CLIPRECT);
#undef QLIBQMF_OPAQUE_RUNE

// Device-independent bitmap header (40 bytes) with its first colour-table entry.
struct BITMAPINFOHEADER {
    qlib_dword biSize;
    int32_t biWidth;
    int32_t biHeight;
    qlib_word biPlanes;
    qlib_word biBitCount;
    qlib_dword biCompression;
    qlib_dword biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    qlib_dword biClrUsed;
    qlib_dword biClrImportant;
};
struct RGBQUAD {
    qlib_byte rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40, "bitmap header");

// Where a document goes in place of a CUPS job. The renderer calls Begin at document start
// (after the rune is read and the printer name known), Write for every PDF byte block, then
// exactly one of Finish (document complete) and Cancel.
class IQMFDocumentSink {
public:
    virtual ~IQMFDocumentSink() = default;
    // Fill *media with the paper whose margins place the images; false refuses the document.
    virtual bool Begin(const ZARELDEVMODE408A& devmode, const std::string& printer, const std::string& title,
                       cups_size_t* media) = 0;
    virtual bool Write(const unsigned char* data, unsigned int length) = 0;
    virtual bool Finish() = 0;
    virtual void Cancel() = 0;
};

// One candidate of the printer's "media" list: its keyword and, when the lookup worked, its size
// (whose name may carry a variant CUPS adds, e.g. "_borderless").
struct QMFMediaCandidate {
    std::string name;
    bool found = false;
    cups_size_t size{};
};

// Chooses the paper for a device mode: form name, then length and width, then paper index,
// each pass only when its dmFields bits are set; names and numbers are those of the candidates'
// keywords. Returns the index of the match or -1; *media gets the match's size and is left as it
// was when nothing matched.
int qlibQMF_ChooseMedia(const ZARELDEVMODE408A& devmode, const std::vector<QMFMediaCandidate>& candidates,
                        cups_size_t* media, QLOGDoc doc);
// The most copies a printer takes when its "copies-supported" names no bound: the scheduler's
// default MaxCopies.
constexpr int kQMFDefaultMaxCopies = 9999;
// Adds the device-mode options (copies, media source, number-up, orientation, colour: dmColor 1
// monochrome, any other value colour; sides) and returns the new option count. sources are the
// printer's "media-source" values; nupSupported tells whether the printer takes a number-up value;
// maxCopies is the upper bound of the printer's "copies-supported" (0: none named, the default
// bound), to which more copies are clamped.
int qlibQMF_AddDevModeOptions(const ZARELDEVMODE408A& devmode, const std::vector<std::string>& sources,
                              const std::function<bool(int)>& nupSupported, int numOptions,
                              cups_option_t** options, QLOGDoc doc, int maxCopies = 0);

class CQMFRender {
public:
    CQMFRender(CPrintJob* job, QLOGDoc doc, std::shared_ptr<CQMFResourceManager> resources, int mode,
               qlib::qlib_ProductVersion* version, std::string owner, void* context);
    virtual ~CQMFRender();
    CQMFRender(const CQMFRender&) = delete;
    CQMFRender& operator=(const CQMFRender&) = delete;

    virtual qlib_bool ProcessRune(PRUNE rune);
    virtual qlib_bool DocStart(_RUNE_DOCSTART408* rune);
    virtual qlib_bool DocEnd(_RUNE_DOCEND* rune);
    virtual qlib_bool DocCancel();
    virtual qlib_bool PageStart(_RUNE_PAGESTART* rune);
    virtual qlib_bool PageEnd(_RUNE_PAGEEND* rune);
    virtual qlib_bool FontSelect(_RUNE_FONTSELECT* rune);
    virtual qlib_bool Font(_RUNE_FONT* rune);
    virtual qlib_bool TextBegin(_RUNE_TEXTBEGIN* rune);
    virtual qlib_bool TextEnd(_RUNE_TEXTEND* rune);
    virtual qlib_bool TextOut(_RUNE_TEXTOUTFINE* rune);
    virtual qlib_bool TextOutCondensed(_RUNE_TEXTOUTFINECONDENSED* rune);
    virtual qlib_bool Image(PRUNE rune);
    virtual qlib_bool ImageSrc(PRUNE rune);
    virtual qlib_bool ImageSrcCompressed(PRUNE rune, _TQMFGState* state);
    virtual qlib_bool Push();
    virtual qlib_bool Pop();
    virtual qlib_bool SetRop(_RUNE_ROP* rune);
    virtual qlib_bool SetPen(_RUNE_PEN* rune);
    virtual qlib_bool SetBrush(_RUNE_BRUSH* rune);
    virtual qlib_bool SetBrushNull(_RUNE_BRUSH* rune);
    virtual qlib_bool SetBrushPattern(_RUNE_BRUSH_PATTERN* rune);
    virtual qlib_bool Move(_RUNE_MOVE* rune);
    virtual qlib_bool MoveTo(_RUNE_MOVE* rune);
    virtual qlib_bool Line(_RUNE_LINE* rune);
    virtual qlib_bool LineTo(_RUNE_MOVE* rune);
    virtual qlib_bool CurveTo(_RUNE_CURVETO* rune);
    virtual qlib_bool Rect(_RUNE_RECT* rune);
    virtual qlib_bool ArcShort(_RUNE_ARC* rune);
    virtual qlib_bool Arc(_RUNE_ARC* rune);
    virtual qlib_bool ArcN(_RUNE_ARC* rune);
    virtual qlib_bool Circle(_RUNE_CIRCLE* rune);
    virtual qlib_bool PatRect(_RUNE_PATRECT* rune);
    virtual qlib_bool PathTo(_RUNE_PATHTO* rune);
    virtual qlib_bool MovePathTo(_RUNE_MOVEPATHTO* rune);
    virtual qlib_bool PathBegin(_RUNE_PATHBEGIN* rune);
    virtual qlib_bool PathEnd(_RUNE_PATHBEGIN* rune);
    virtual qlib_bool PathClose(_RUNE_PATHBEGIN* rune);
    virtual qlib_bool PathFill(_RUNE_PATHFILL* rune);
    virtual qlib_bool PathStroke(_RUNE_PATHSTROKE* rune);
    virtual qlib_bool PathStrokeFill(_RUNE_PATHSTROKEFILL* rune);
    virtual qlib_bool Clip(_RUNE_CLIP* rune);
    virtual qlib_bool ClipRect(_RUNE_CLIPRECT* rune);
    virtual qlib_bool SendEscape(_RUNE_ESCAPE* rune);
    virtual qlib_bool ProcessExtraData(PRUNE rune);

    // Image support that nothing calls.
    void StretchDIBits24BPP(_TQMFGState* state, PRUNE rune, const void* bits, const BITMAPINFO* info);
    qlib_bool CheckPngSupport(void* context);
    qlib_bool CheckJpegSupport(void* context);
    void BuildPngFromBmp24BPPRune(PRUNE rune, BITMAPINFO* info, qlib_dword flags, int* outSize, qlib_byte** out);
    void BuildJpegFromBmp24BPPRune(PRUNE rune, BITMAPINFO* info, qlib_dword flags, int* outSize, qlib_byte** out);
    void BuildPngFromBmp24BPPBits(qlib_byte* bits, BITMAPINFO* info, qlib_dword flags, int* outSize, qlib_byte** out);
    void BuildJpegFromBmp24BPPBits(qlib_byte* bits, BITMAPINFO* info, qlib_dword flags, int* outSize,
                                   qlib_byte** out);
    qlib_bool CheckPngFormat(void* context, int kind, const char* name);
    qlib_bool CheckJpegFormat(void* context, int kind, const char* name);
    void SetPngInfo(BITMAPINFO* info, int width, int height, qlib_dword flags);

    // Sends the document to sink instead of a CUPS job; set before the document start.
    void SetDocumentSink(std::shared_ptr<IQMFDocumentSink> sink) { m_sink = std::move(sink); }
    // True while a document is open (started, neither ended nor cancelled).
    bool IsDocumentOpen() const { return m_bDocOpen; }
    // True once a document of this renderer had to be given up (PDF stream or page in error,
    // no page shown, failed end); a later document does not clear it.
    bool HasFailed() const { return m_bFailed; }

    // For the pre-scan's paint of a stored page: the device context it paints for, the device
    // resolution and size in pixels (nothing in the product sets them; they start at 0) and the
    // current graphics state, the last entry of the list (null when the list is empty).
    void SetDeviceContext(void* context) { m_pDeviceContext = context; }
    void* GetDeviceContext() const { return m_pDeviceContext; }
    void SetDeviceMetrics(qlib_dword resX, qlib_dword resY, qlib_dword sizeX, qlib_dword sizeY) {
        m_devResX = resX;
        m_devResY = resY;
        m_devSizeX = sizeX;
        m_devSizeY = sizeY;
    }
    qlib_dword GetDeviceResolutionX() const { return m_devResX; }
    qlib_dword GetDeviceResolutionY() const { return m_devResY; }
    qlib_dword GetDeviceSizeX() const { return m_devSizeX; }
    qlib_dword GetDeviceSizeY() const { return m_devSizeY; }
    _TQMFGState* GetCurrentGState() const { return m_gstates.empty() ? nullptr : m_gstates.back(); }
    // Appends a state (or null) to the list, which owns it from then on; nothing in the product
    // fills the list.
    void AddGState(_TQMFGState* state) { m_gstates.push_back(state); }

    // Read-only views for tests and the pre-scan.
    const ZARELDEVMODE408A& GetDocDevMode() const { return m_docDevmode; }
    const std::string& GetPrinterName() const { return m_printerName; }
    const std::string& GetDocumentName() const { return m_docName; }
    const std::string& GetFirstName() const { return m_name1; }
    const std::string& GetSecondName() const { return m_name2; }
    const cups_size_t& GetMedia() const { return m_media; }
    int GetCupsJobId() const { return m_jobId; }
    int GetOptionCount() const { return m_numOptions; }
    int32_t GetPageResolutionX() const { return m_pageResX; }
    int32_t GetPageResolutionY() const { return m_pageResY; }
    cairo_t* GetContext() const { return m_cr; }
    const qlib_byte* GetExtraDevMode() const { return m_pExtraDevmode; }
    qlib_dword GetExtraDevModeSize() const { return m_dwExtraDevmodeSize; }

private:
    friend cairo_status_t _cairo_write_to_cups(void* closure, const unsigned char* data, unsigned int length);

    qlib_bool StartCupsJob();
    void UseDefaultMedia();
    qlib_bool OpenSurface();
    void DestroySurface();
    void CancelCupsJob();
    void ReleaseCups();
    // Gives the open document up: PDF dropped, job cancelled, connection closed.
    void FailDocument(const char* why);

    QLOGDoc m_pLog = nullptr;
    std::shared_ptr<CQMFResourceManager> m_resources;
    qlib_bool m_bOwnsResources = 0;
    CPrintJob* m_pJob = nullptr;
    void* m_pContext = nullptr;
    qlib_dword m_dwDocWord = 0;
    std::string m_name1 = "default", m_name2 = "default", m_docName = "default";
    qlib_byte m_docBlock[16] = {};
    ZARELDEVMODE408A m_docDevmode;
    qlib_dword m_devResX = 0, m_devResY = 0, m_devSizeX = 0, m_devSizeY = 0;
    std::string m_serverName;
    std::string m_printerName;
    qlib_byte* m_pExtraDevmode = nullptr;
    qlib_dword m_dwExtraDevmodeSize = 0;
    int m_mode = 1;
    void* m_pDeviceContext = nullptr;
    cups_dest_t* m_dests = nullptr;
    int m_numDests = 0;
    int m_numOptions = 0;
    cups_dest_t* m_dest = nullptr;
    http_t* m_http = nullptr;
    int m_jobId = 0;
    cups_dinfo_t* m_info = nullptr;
    cups_size_t m_media;
    int32_t m_pageResX = 0, m_pageResY = 0;
    cairo_surface_t* m_surface = nullptr;
    cairo_t* m_cr = nullptr;
    std::list<_TQMFGState*> m_gstates;
    std::string m_owner;
    qlib::qlib_ProductVersion m_version = {7, 10, 1, 21429};

    std::shared_ptr<IQMFDocumentSink> m_sink;
    bool m_bDocOpen = false;     // document started and not yet ended or cancelled
    bool m_bJobOpen = false;     // a CUPS job (or sink document) to end or cancel
    bool m_bPageRefused = false; // the current page's start was refused
    bool m_bPageShown = false;   // a page of the document was shown (page end): the PDF has it
    bool m_bPageOpen = false;    // the surface's current page was started or drawn on: the end shows it
    bool m_bDiscardOutput = false;
    bool m_bFailed = false;
};

cairo_status_t _cairo_write_to_cups(void* closure, const unsigned char* data, unsigned int length);
int AbortProc(void* context, int code);

// Image functions that nothing calls.
void ConvertTo24BPP(qlib_dword a, qlib_byte* b, qlib_byte* c, qlib_dword d, qlib_dword e, qlib_dword f,
                    qlib_dword g, qlib_dword h, qlib_byte** out, qlib_dword* outLength, qlib_dword* outStride,
                    QLOGDoc doc);
// Rows from the last stored to the first, 4 bytes a pixel (the 3 source bytes, then 0).
std::vector<qlib_byte> convert_24bpp_to_32bpp(const qlib_byte* src, qlib_dword unused, qlib_dword scanline,
                                              int width, int height);
// Writes a BMP file (temporary name "ZVBitmap-<GUID>.tmp") for debugging.
void OutputDebugBitmap(QLOGDoc doc, BITMAPINFO* info, qlib_dword colorTableLength, qlib_byte* bits,
                       qlib_dword bitsLength);
void OutputDebugBitmapPage(QLOGDoc doc, BITMAPINFO* info, qlib_dword a, qlib_byte* b, qlib_dword c);
