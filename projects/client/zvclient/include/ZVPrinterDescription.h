// What CUPS reports about one destination, as plain values: the printer records are built
// from this alone, so the builders need no CUPS.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace zvprinters {

// A CUPS size record (cups_size_t): hundredths of a millimetre.
struct MediaSize {
    std::string name;
    int width = 0;
    int length = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
    int top = 0;
};

// One supported "media" value and the answer of its size lookup.
struct MediaValue {
    std::string value;
    bool found = false;
    MediaSize size;
};

struct Resolution {
    int x = 0;
    int y = 0;
    int unit = 0;
};

struct PrinterDescription {
    std::string name;
    bool hasPrinterType = false;
    unsigned printerType = 0;  // 0 when the option is missing or not a number
    bool hasDeviceUri = false;
    std::string deviceUri;
    int isDefault = 0;
    bool hasInstance = false;
    std::string instance;
    std::vector<std::pair<std::string, std::string>> options;

    bool connected = false;
    std::string connectError;  // when not connected
    bool hasInfo = false;      // destination information could be had; nothing below otherwise

    std::vector<std::string> jobCreationAttributes;
    std::vector<MediaValue> media;
    bool hasDefaultMedia = false;
    MediaSize defaultMedia;
    std::vector<std::string> mediaSources;
    bool hasUserSource = false;
    std::string userSource;                       // the destination's own "media-source" option
    std::vector<std::string> destDefaultSources;  // "media-source-default" values, in order
    bool orientationSupported = false;
    std::vector<int> orientations;
    bool sidesSupported = false;
    std::vector<std::string> sides;
    std::vector<Resolution> resolutions;
};

// The decimal "printer-type" option text; 0 for a missing or malformed one.
unsigned ParsePrinterType(const char* text);

}  // namespace zvprinters
