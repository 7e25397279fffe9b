// A small client plug-in for the tests, built in four flavours: one that works, one whose
// CreateClient returns 1, one that returns 2 with an object, one without CreateClient.
// It reports what happens to it through zvtest_plugin_event of the test program.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "zarelvostens/IClientZV.h"

namespace {

// Types the fake takes or throws on.
constexpr qlib_dword kTakenType = 0x7E570001;
constexpr qlib_dword kThrowStdType = 0x7E570003;
constexpr qlib_dword kThrowOtherType = 0x7E570004;
constexpr qlib_dword kEchoType = 0x7E570005;  // answered with an echo on the data channel

std::string ModulePath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) && info.dli_fname) return info.dli_fname;
    return "?";
}

void Event(const std::string& what) {
    typedef void (*Fn)(const char*, const char*);
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "zvtest_plugin_event"));
    if (fn) fn(ModulePath().c_str(), what.c_str());
}

class FakeClient : public zvlib::IClient {
public:
    explicit FakeClient(zvlib::IClient& host) : zvlib::IClient(nullptr, host.GetTransmission()), m_host(host) {
        Event("create");
    }
    ~FakeClient() override { Event("destroy"); }
    operator zvlib::IClient*() override { return this; }
    bool SendData(qlib_byte*, qlib_dword) override { return false; }
    bool ProcessBlock(ZAREL_BLOCK_1* block) override {
        char text[32];
        std::snprintf(text, sizeof text, "block %08X", block->dwType);
        Event(text);
        if (block->dwType == kThrowStdType) throw std::runtime_error("fake failure");
        if (block->dwType == kThrowOtherType) throw 42;
        if (block->dwType == kEchoType) {
            const ZAREL_BLOCK_1 echo{ZVV4_BLOCK_SIGNATURE, ZVV4_BLOCK_TYPE_ECHO, 0, sizeof(ZAREL_BLOCK_1)};
            auto* bytes = static_cast<qlib_byte*>(std::calloc(1, sizeof echo));
            if (!bytes) return false;
            std::memcpy(bytes, &echo, sizeof echo);
            if (!m_host.SendData(bytes, sizeof echo)) std::free(bytes);
            return true;
        }
        return block->dwType == kTakenType;
    }
    bool SetVersion(qlib::qlib_ProductVersion& v) override {
        Event("setversion " + qlib::ProductVersionAsString(v));
        return true;
    }
    qlib_dword GetConnectionType() override { return 0; }

private:
    zvlib::IClient& m_host;
};

}  // namespace

extern "C" {

#ifndef FAKE_MODE_nocreate
QLIB_EXPORT int CreateClient(zvlib::IClient* host, zvlib::IClient** out) {
    if (!host || !out || *out) return zvlib::ZV_CREATECLIENT_BADPARAM;
#if defined(FAKE_MODE_fail1)
    return zvlib::ZV_CREATECLIENT_FAIL;
#elif defined(FAKE_MODE_bad2)
    *out = new FakeClient(*host);
    return zvlib::ZV_CREATECLIENT_BADPARAM;
#else
    *out = new (std::nothrow) FakeClient(*host);
    return *out ? zvlib::ZV_CREATECLIENT_SUCCESS : zvlib::ZV_CREATECLIENT_FAIL;
#endif
}
#endif

QLIB_EXPORT void FreeClient(zvlib::IClient* client) { delete client; }

}  // extern "C"
