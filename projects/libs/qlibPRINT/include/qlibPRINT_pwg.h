// PWG self-describing media names to Windows paper numbers and display names.
#pragma once
#include <cstdint>

// Windows paper number of a media name; 256 (a user-defined size) when the name is unknown.
int32_t ConvertCupsNameToPaperIndex(const char* name);
// Display name of a media name; the argument itself when the name is unknown.
const char* ConvertCupsNameToFriendlyName(const char* name);

namespace qlibprint {

constexpr int32_t kUserPaperIndex = 256;

struct PwgPaperIndex {
    const char* media;
    int32_t index;
};
struct PwgFriendlyName {
    const char* media;
    const char* display;
};
extern const PwgPaperIndex kPwgPaperIndexes[12];
extern const PwgFriendlyName kPwgFriendlyNames[30];

}  // namespace qlibprint
