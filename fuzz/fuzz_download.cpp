// The plug-in download payload: a download block's chunk unpacked, its fields read and checked,
// the file written, verified, installed and registered in a private home folder.
//
// Input: the block's bytes after its 16-byte header (chunk header, stored payload).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ClientDownloadMgr.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "qlib_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateRoot();
    // The stand-in system folder trusts the fuzz publisher.
    const std::string keys = zvfuzz::SystemFolder() + "PluginSigningKeys.txt";
    const std::string line = zvfuzz::TrustedKeysLine();
    FILE* f = std::fopen(keys.c_str(), "w");
    if (!f || std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fclose(f) != 0)
        zvfuzz::Fail("cannot write the trusted keys file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ZVV4_BLOCK_MAX_SIZE - sizeof(ZAREL_BLOCK_1)) return 0;
    const size_t total = sizeof(ZAREL_BLOCK_1) + size;
    // The block as the channel client hands it over: a buffer of exactly its total size.
    std::unique_ptr<qlib_byte, decltype(&std::free)> block(static_cast<qlib_byte*>(std::calloc(1, total)), &std::free);
    if (!block) return 0;
    const ZAREL_BLOCK_1 hdr{ZVV4_BLOCK_SIGNATURE, ZVV4_BLOCK_TYPE_PLUGIN_FILE_DOWNLOAD, 0,
                            static_cast<qlib_dword>(total)};
    std::memcpy(block.get(), &hdr, sizeof hdr);
    if (size) std::memcpy(block.get() + sizeof hdr, data, size);
    {
        zvlib::ClientDownloadMgr mgr(nullptr);
        mgr.SetSystemPluginFolder(zvfuzz::SystemFolder(), "libZVClientPlugin.dylib");
        if (mgr.UserPluginFolder().empty()) zvfuzz::Fail("no user plug-in folder in the private home");
        mgr.ReceiveFile(reinterpret_cast<ZAREL_BLOCK_1*>(block.get()));
    }
    zvfuzz::ResetHome();
    return 0;
}
