// Owns at most one dynamically loaded library, with Win32-style names over dlopen.
#pragma once
#include "qlibLOG.h"
#include "qlib_types.h"

typedef const char* LPCTSTR;
typedef const char* LPCSTR;
typedef void* FARPROC;

namespace qlib {

class DllLoader {
public:
    explicit DllLoader(QLOGDoc doc);
    virtual ~DllLoader();
    DllLoader(const DllLoader&) = delete;
    DllLoader& operator=(const DllLoader&) = delete;

    // Opens path (RTLD_LAZY | RTLD_LOCAL); false when a library is already loaded or on failure.
    virtual bool Load(LPCTSTR path);
    // Address of an export; null when nothing is loaded or the name is missing.
    virtual FARPROC GetDllProcAddress(LPCSTR name);
    virtual void Unload();
    virtual explicit operator bool() const;

private:
    void Close();

    HMODULE m_hModule;
    QLOGDoc m_doc;
};

}  // namespace qlib
