// The device-mode conversions and checks on records filled with any bytes, with the merge and
// compare of the public part and the paper and option choices that read a device mode.
//
// Input: a selector byte, then the record bytes (shorter input is zero-filled, longer is cut).
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cups/cups.h>

#include "QMFRender.h"
#include "fuzz_support.h"
#include "qlibPRINT_devmode.h"
#include "qlibPRINT_devmode_merge.h"
#include "qlibPRINT_devmodelog.h"

namespace {

// A record of type R on the heap (some are large), filled from the input.
template <typename R>
std::unique_ptr<R> Fill(const std::vector<uint8_t>& bytes, size_t skip = 0) {
    // R must be a plain record that may be overwritten bytewise. skip lets a second record start
    // behind the first: for a 200-byte record with skip 200, an input of 260 bytes supplies 60 and
    // the other 140 stay zero. Input that ends before skip gives an all-zero record.
    std::unique_ptr<R> r(new R);
    std::memset(r.get(), 0, sizeof(R));
    if (bytes.size() > skip) std::memcpy(r.get(), bytes.data() + skip, std::min(sizeof(R), bytes.size() - skip));
    return r;
}

template <typename R>
std::unique_ptr<R> Zero() {
    // Conversion targets start from zero, padding included, so that bytes a conversion does not
    // write are equal in two results and Same can compare them.
    std::unique_ptr<R> r(new R);
    std::memset(r.get(), 0, sizeof(R));
    return r;
}

template <typename R>
bool Same(const R& a, const R& b) {
    // This compares padding and the bytes behind a text's terminator too, so it suits only records
    // that both began as Zero.
    return std::memcmp(&a, &b, sizeof(R)) == 0;
}

// Text fields of a narrow record are NUL-terminated inside their width.
void CheckTerminated(const char* field, size_t width, const char* what) {
    // The terminator may be the last byte of the field at the latest; text that fills the whole
    // width fails.
    if (std::memchr(field, 0, width) == nullptr) zvfuzz::Fail(what);
}

void CheckNarrowPublic(const DEVMODEA& dm) {
    CheckTerminated(dm.dmDeviceName, sizeof dm.dmDeviceName, "narrow device name is not terminated");
    CheckTerminated(dm.dmFormName, sizeof dm.dmFormName, "narrow form name is not terminated");
}

template <typename R>
void CheckNarrowTexts(const R& r) {
    CheckNarrowPublic(r.dm);
    // The width 260 is written by hand here, while CheckNarrowPublic takes its widths from the
    // arrays. If one of these fields changes size, its number must follow.
    CheckTerminated(r.szServerCommandLine, 260, "narrow text is not terminated");
    CheckTerminated(r.szServerArgs, 260, "narrow text is not terminated");
    CheckTerminated(r.szClientCommandLine, 260, "narrow text is not terminated");
    CheckTerminated(r.szClientArgs, 260, "narrow text is not terminated");
    CheckTerminated(r.szNativePrinterName, 260, "narrow text is not terminated");
    CheckTerminated(r.szServerDestination, 260, "narrow text is not terminated");
    CheckTerminated(r.szClientDestination, 260, "narrow text is not terminated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no selector. An input of one byte is still run, with all its
    // records zero.
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::vector<uint8_t> bytes(data + 1, data + size);
    // Every byte value maps to a case: 44 runs case 4. Adding a case means raising the modulus,
    // which also changes what existing inputs select.
    switch (selector % 10) {
        case 0: {
            // The start-document record's conversion, then its check.
            auto in = Fill<ZARELDEVMODE408W>(bytes);
            auto out = Zero<ZARELDEVMODE408A>();
            qlibPRINT_ConvertDM408_Utf16to8(in.get(), out.get());
            // The texts are checked before the validation call, so a missing terminator is blamed
            // on the conversion and cannot be hidden by a change the validation makes.
            CheckNarrowTexts(*out);
            qlibPRINT_ValidateZarelDM4(out.get());
            (void)qlibprint::DevmodeVersionOf(out->dm);
            break;
        }
        case 1: {
            auto in = Fill<DEVMODEW>(bytes);
            auto out = Zero<DEVMODEA>();
            qlibPRINT_ConvertDM_Utf16to8(in.get(), out.get());
            CheckNarrowPublic(*out);
            // The second converter gets its own zeroed target, so nothing the first one wrote can
            // make its texts look terminated.
            auto ansi = Zero<DEVMODEA>();
            qlibPRINT_ConvertDMtoAnsi(in.get(), ansi.get());
            CheckNarrowPublic(*ansi);
            break;
        }
        case 2: {
            // Narrow to wide and back gives the narrow record again once it went through wide.
            auto in = Fill<DEVMODEA>(bytes);
            auto wide = Zero<DEVMODEW>();
            qlibPRINT_ConvertDMtoWide(in.get(), wide.get());
            auto a1 = Zero<DEVMODEA>();
            qlibPRINT_ConvertDMtoAnsi(wide.get(), a1.get());
            auto w2 = Zero<DEVMODEW>();
            qlibPRINT_ConvertDMtoWide(a1.get(), w2.get());
            auto a2 = Zero<DEVMODEA>();
            qlibPRINT_ConvertDMtoAnsi(w2.get(), a2.get());
            // The input itself is not compared, because its texts may lack terminators and the
            // first pass may normalize it. From a1 on, another trip through wide must change
            // nothing.
            if (!Same(*a1, *a2)) zvfuzz::Fail("public part changes on a second round trip");
            break;
        }
        case 3: {
            auto in = Fill<ZARELDEVMODE2W>(bytes);
            auto out = Zero<ZARELDEVMODE2A>();
            qlibPRINT_ConvertDM2toAnsi(in.get(), out.get());
            CheckNarrowPublic(out->dm);
            qlibPRINT_ValidateZarelDM2(out.get());
            break;
        }
        case 4: {
            // Wide to narrow, to wide, to narrow: the two narrow records are the same.
            auto in = Fill<ZARELDEVMODE407W>(bytes);
            auto a1 = Zero<ZARELDEVMODE407A>();
            qlibPRINT_ConvertDM4toAnsi(in.get(), a1.get());
            CheckNarrowTexts(*a1);
            // The input can put any value in the count, so the converted record has to hold one
            // that fits its patch area.
            if (a1->dwPatchesSize > PATCHES_AREA_SIZE) zvfuzz::Fail("patch count beyond the patch area");
            auto w2 = Zero<ZARELDEVMODE407W>();
            qlibPRINT_ConvertDM4toWide(a1.get(), w2.get());
            auto a2 = Zero<ZARELDEVMODE407A>();
            qlibPRINT_ConvertDM4toAnsi(w2.get(), a2.get());
            if (!Same(*a1, *a2)) zvfuzz::Fail("record changes on a second round trip");
            break;
        }
        case 5: {
            // Here the narrow record comes straight from the input, so its texts may have no
            // terminator, unlike the a1 that case 4 converts to wide.
            auto in = Fill<ZARELDEVMODE407A>(bytes);
            auto out = Zero<ZARELDEVMODE407W>();
            qlibPRINT_ConvertDM4toWide(in.get(), out.get());
            if (out->dwPatchesSize > PATCHES_AREA_SIZE) zvfuzz::Fail("patch count beyond the patch area");
            break;
        }
        case 6: {
            // Merge and compare of two wide public parts.
            auto a = Fill<DEVMODEW>(bytes);
            // b and c start from the same bytes, one for each merge, and the last compare takes
            // both. No result is checked, so this case finds only crashes and what a sanitizer
            // reports.
            auto b = Fill<DEVMODEW>(bytes, sizeof(DEVMODEW));
            auto c = Fill<DEVMODEW>(bytes, sizeof(DEVMODEW));
            qlibPRINT_CompareDMW(a.get(), b.get(), nullptr);
            qlibPRINT_MergeDM2W(a.get(), b.get(), nullptr);
            qlibPRINT_MergeDM4W(a.get(), c.get(), nullptr);
            qlibPRINT_CompareDMW(b.get(), c.get(), nullptr);
            break;
        }
        case 7: {
            // The same sequence as case 6 on narrow records, whose texts may run to the end of
            // their fields without a terminator.
            auto a = Fill<DEVMODEA>(bytes);
            auto b = Fill<DEVMODEA>(bytes, sizeof(DEVMODEA));
            auto c = Fill<DEVMODEA>(bytes, sizeof(DEVMODEA));
            qlibPRINT_CompareDMA(a.get(), b.get(), nullptr);
            qlibPRINT_MergeDM2A(a.get(), b.get(), nullptr);
            qlibPRINT_MergeDM4A(a.get(), c.get(), nullptr);
            qlibPRINT_CompareDMA(b.get(), c.get(), nullptr);
            break;
        }
        case 8: {
            // The paper choice over candidates named by the input after the record.
            auto dm = Fill<ZARELDEVMODE408A>(bytes);
            std::vector<QMFMediaCandidate> candidates;
            // Clipping the offset keeps the pointer inside the input. When the input is no longer
            // than the record, rest is empty and the choice runs on an empty candidate list.
            zvfuzz::Bytes rest(bytes.data() + std::min(bytes.size(), sizeof(ZARELDEVMODE408A)),
                               bytes.size() - std::min(bytes.size(), sizeof(ZARELDEVMODE408A)));
            // Each round takes at least the length byte, so the loop ends even without the limit
            // of 8. Fields past the end of the input read as zero.
            while (rest.Left() && candidates.size() < 8) {
                QMFMediaCandidate c;
                // Names are 0 to 47 bytes long: a length byte of 50 takes 2. They may contain NUL
                // bytes, at which the copy into c.size.media stops, so the two can differ.
                const std::vector<uint8_t> name = rest.Take(rest.U8() % 48);
                c.name.assign(name.begin(), name.end());
                c.found = rest.U8() & 1;
                // Large values turn negative, as 0xFFFFFFFF becomes -1, so the choice also meets
                // impossible sizes.
                c.size.width = static_cast<int>(rest.U32());
                c.size.length = static_cast<int>(rest.U32());
                std::snprintf(c.size.media, sizeof c.size.media, "%s", c.name.c_str());
                candidates.push_back(c);
            }
            cups_size_t media;
            std::memset(&media, 0, sizeof media);
            const int chosen = qlibQMF_ChooseMedia(*dm, candidates, &media, nullptr);
            // -1 is accepted as a result besides the indexes: with three candidates the allowed
            // range is -1 to 2.
            if (chosen < -1 || chosen >= static_cast<int>(candidates.size())) zvfuzz::Fail("chosen paper out of range");
            break;
        }
        case 9: {
            // The job options a device mode adds.
            auto dm = Fill<ZARELDEVMODE408A>(bytes);
            const std::vector<std::string> sources = {"auto", "tray-1", "manual"};
            cups_option_t* options = nullptr;
            // The upper four bits of the selector double as a mask for the callback. Selector 89
            // (0x59) runs this case with mask 5, so the callback accepts 4 and refuses 2; mask 0
            // refuses every value.
            const uint8_t nup = selector >> 4;
            const int n = qlibQMF_AddDevModeOptions(
                *dm, sources, [nup](int value) { return (value & nup) != 0; }, 0, &options, nullptr);
            // This has to precede cupsFreeOptions, which takes n as the length of the array to
            // release.
            if (n < 0) zvfuzz::Fail("negative option count");
            cupsFreeOptions(n, options);
            (void)qlibPRINT_DecodeDMCompressionFlags(dm->dwFlags);
            (void)PrivateFieldsToString(dm->dwPrivateFields);
            (void)FlagsToString(dm->dwFlags);
            break;
        }
    }
    return 0;
}
