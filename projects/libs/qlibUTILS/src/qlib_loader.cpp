/*
 * Holds at most one shared library, opened with dlopen, and looks up symbols in it. Load must
 * succeed before GetDllProcAddress can find anything, and a second Load is refused until Unload.
 * The destructor closes the library as well, so pointers obtained from it must not outlive the
 * object.
 */
#include "qlib_loader.h"

#include <dlfcn.h>

namespace qlib {

DllLoader::DllLoader(QLOGDoc doc) : m_hModule(nullptr), m_doc(doc) {}

DllLoader::~DllLoader() { Close(); }

bool DllLoader::Load(LPCTSTR path) {
    if (m_hModule) {
        QLOG(m_doc, 1, "WARN: Library %s already loaded", path ? path : "(null)");
        return false;
    }
    // dlopen(NULL) would hand out the main program.
    if (!path || !*path) {
        QLOG(m_doc, 0, "FAIL: Load Unsuccessful: %s", "no library path");
        return false;
    }
    // Drops any older error text, so that the message read below belongs to this dlopen.
    dlerror();
    m_hModule = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!m_hModule) {
        const char* err = dlerror();
        QLOG(m_doc, 0, "FAIL: Load Unsuccessful: %s", err ? err : "unknown error");
        return false;
    }
    return true;
}

FARPROC DllLoader::GetDllProcAddress(LPCSTR name) {
    if (!m_hModule)
        return nullptr;
    void* proc = name ? dlsym(m_hModule, name) : nullptr;
    if (!proc)
        QLOG(m_doc, 0, "FAIL: GetProcAddress Unsuccessful");
    return proc;
}

void DllLoader::Unload() { Close(); }

DllLoader::operator bool() const { return m_hModule != nullptr; }

void DllLoader::Close() {
    if (m_hModule) {
        QLOG(m_doc, 1, "WARN: Closing library %p", m_hModule);
        dlclose(m_hModule);
    }
    m_hModule = nullptr;
}

}  // namespace qlib
