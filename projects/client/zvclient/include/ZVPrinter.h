// One local printer described to the server: its printer-info record with the default device
// mode, and the capability record that follows it on the wire.
#pragma once
#include <cups/cups.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZVPrinterDescription.h"
#include "qlibLOG.h"
#include "qlibPRINT_devcaps.h"
#include "qlibPRINT_printerinfo.h"
#include "qlib_types.h"

struct ZVPaperEntry {
    char16_t name[64];
    qlib_dword number;
    int32_t width, length, bottom, left, right, top;  // hundredths of a millimetre
};

struct ZVPaperSize {
    int32_t width, length;  // tenths of a millimetre
};

struct ZVResolution {
    qlib_dword x, y;
};

class ZVPrinter {
public:
    // Describes the destination through CUPS; IsReady() tells whether that succeeded.
    ZVPrinter(cups_dest_t* dest, QLOGDoc log);
    // Builds the records from a description already taken.
    ZVPrinter(const zvprinters::PrinterDescription& description, QLOGDoc log);
    // An empty printer; nothing is built.
    ZVPrinter();
    virtual ~ZVPrinter();
    ZVPrinter(const ZVPrinter&) = delete;
    ZVPrinter& operator=(const ZVPrinter&) = delete;

    void CreatePrinterInfo(const char* name);
    // The record's size; with a record, also fills it (the caller sized it by a null call).
    qlib_long CreateCaps(ZarelDevCaps402* caps);
    void initDevmode(DEVMODE401W* devmode, const char* name);
    // A new C heap copy of the printer-info record with the capability record behind it.
    qlib_dword* GetPrinterInfoData();

    // Widens 8-bit text unit by unit; null for a null source.
    static char16_t* qlibchartowchar(char16_t* dest, const char* src);

    bool IsReady() const { return m_bReady != 0; }
    bool IsDefault() const { return m_bDefault != 0; }
    const char* GetName() const { return m_szName; }
    const ZVPRINTER_INFO_408W* PrinterInfo() const { return m_pPrinterInfo; }
    const ZarelDevCaps402* Caps() const { return m_pCaps; }
    int PaperCount() const { return m_nPapers; }
    const ZVPaperEntry& Paper(int i) const { return m_Papers[i]; }
    const ZVPaperSize& PaperSize(int i) const { return m_PaperSizes[i]; }
    qlib_word PaperNumber(int i) const { return m_PaperNumbers[i]; }
    qlib_word DefaultPaperNumber() const { return m_wDefaultPaper; }
    const qlib_wstring& DefaultPaperName() const { return m_strDefaultPaper; }
    int BinCount() const { return m_nBins; }
    qlib_wstring BinName(int i) const;
    qlib_word BinNumber(int i) const { return m_BinNumbers[i]; }
    qlib_word DefaultBin() const { return m_wDefaultBin; }
    int ResolutionCount() const { return m_nResolutions; }
    const ZVResolution& Resolution(int i) const { return m_Resolutions[i]; }
    bool IsColor() const { return m_bColor != 0; }
    bool IsDuplex() const { return m_bDuplex != 0; }

private:
    void Build(const zvprinters::PrinterDescription& d);
    void BuildPapers(const zvprinters::PrinterDescription& d);
    void BuildBins(const zvprinters::PrinterDescription& d);
    void SetLetter();

    qlib_dword m_bDefault = 0;
    char m_szName[260] = {};
    qlib_dword m_bReady = 0;
    ZVPRINTER_INFO_408W* m_pPrinterInfo = nullptr;
    ZarelDevCaps402* m_pCaps = nullptr;
    int32_t m_nResolutions = 0;
    std::vector<ZVResolution> m_Resolutions;
    qlib_dword m_bColor = 0;
    qlib_dword m_bDuplex = 0;
    int32_t m_nPapers = 0;
    std::vector<ZVPaperEntry> m_Papers;
    std::vector<char16_t> m_PaperNames;  // 64 units a paper
    std::vector<qlib_word> m_PaperNumbers;
    std::vector<ZVPaperSize> m_PaperSizes;
    qlib_word m_wDefaultPaper = 0;
    bool m_bHaveDefaultPaper = false;
    qlib_wstring m_strDefaultPaper;
    int32_t m_nBins = 0;
    std::vector<char16_t> m_BinNames;  // 24 units a tray
    std::vector<qlib_word> m_BinNumbers;
    qlib_word m_wDefaultBin = 1;
    QLOGDoc m_pLog = nullptr;
};

// The CUPS printer-type bits as log text: "NAME | " for each set bit, rising.
std::string print_type(qlib_dword type);
