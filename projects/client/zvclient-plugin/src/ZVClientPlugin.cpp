// Exports of the client plug-in: the channel client makes the plug-in's object through
// CreateClient and deletes it through its virtual destructor.
#include <exception>
#include <new>

#include "ZVClient.h"
#include "qlib_types.h"
#include "zarelvostens/IClientZV.h"

extern "C" {

QLIB_EXPORT int CreateClient(zvlib::IClient* host, zvlib::IClient** out) {
    if (!host || !out || *out) return zvlib::ZV_CREATECLIENT_BADPARAM;
    try {
        ZVClient* client = new (std::nothrow) ZVClient(*host, nullptr);
        *out = client;
        return client ? zvlib::ZV_CREATECLIENT_SUCCESS : zvlib::ZV_CREATECLIENT_FAIL;
    } catch (...) {
        // The constructor failed (a thread or an event that could not be made).
        *out = nullptr;
        return zvlib::ZV_CREATECLIENT_FAIL;
    }
}

QLIB_EXPORT void FreeClient(zvlib::IClient* client) {
    try {
        delete client;
    } catch (...) {
    }
}

}  // extern "C"
