// Win32-style file calls over file descriptors, a small file object and temporary file names.
#pragma once
#include <cstdint>

#include "qlibLOG.h"
#include "qlib_types.h"

#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#endif

namespace qlib {

// Desired access.
constexpr qlib_dword QLIB_GENERIC_READ = 0x80000000;
constexpr qlib_dword QLIB_GENERIC_WRITE = 0x40000000;
// Creation disposition.
constexpr qlib_dword QLIB_CREATE_NEW = 1;
constexpr qlib_dword QLIB_CREATE_ALWAYS = 2;
constexpr qlib_dword QLIB_OPEN_EXISTING = 3;
constexpr qlib_dword QLIB_OPEN_ALWAYS = 4;
constexpr qlib_dword QLIB_TRUNCATE_EXISTING = 5;
constexpr qlib_dword QLIB_FILE_ATTRIBUTE_NORMAL = 128;

// Files are created owner-only (0600), never through a symbolic link, closed on exec.
HANDLE CreateFile(qlib_tstr path, qlib_dword desiredAccess, qlib_dword shareMode, qlib_dword creationDisposition,
                  qlib_dword flagsAndAttributes, QLOGDoc doc);
bool ReadFile(HANDLE file, qlib_byte* buffer, qlib_dword count, qlib_dword* bytesRead, QLOGDoc doc);
bool WriteFile(HANDLE file, const qlib_byte* buffer, qlib_dword count, qlib_dword* bytesWritten, QLOGDoc doc);
bool CloseFile(HANDLE file);

class FileIO {
public:
    explicit FileIO(QLOGDoc doc);
    virtual ~FileIO();
    FileIO(const FileIO&) = delete;
    FileIO& operator=(const FileIO&) = delete;

    virtual bool Open(const qlib_tstring& path, qlib_dword desiredAccess, qlib_dword creationDisposition);
    virtual qlib_dword Size();
    virtual bool Read(qlib_byte* buffer, qlib_dword count, qlib_dword* bytesRead);
    virtual bool Write(const qlib_byte* buffer, qlib_dword count, qlib_dword* bytesWritten);
    virtual bool Close();

protected:
    HANDLE m_handle;
    qlib_tstring m_path;
    QLOGDoc m_doc;
};

class FileWriter : private FileIO {
public:
    explicit FileWriter(QLOGDoc doc);
    ~FileWriter() override;

    using FileIO::Write;
    // Creates (replacing) the file for writing, with its missing parent folders when asked.
    bool Create(const qlib_tstring& path, bool createFolders);
};

namespace TempFileMode {
enum Enum : int { FullPath = 0, FolderOnly = 1, NameOnly = 2 };
}

// 32 random uppercase hex digits as 8-4-4-4-12, in braces unless plain.
qlib_tstring GetNewGUID(QLOGDoc doc, bool plain);
// [prefix "-"] GUID ".tmp", in the temporary folder for mode 0.
qlib_tstring GetTempFileName(qlib_tstr prefix, TempFileMode::Enum mode, QLOGDoc doc);

}  // namespace qlib
