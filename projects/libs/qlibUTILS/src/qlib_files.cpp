/*
 * Win32-style file calls built on POSIX descriptors, plus random names for temporary files.
 * CreateFile turns access and disposition values into open flags and packs the descriptor into a
 * HANDLE, which ReadFile, WriteFile and CloseFile unpack again. FileIO holds one such handle at a
 * time, needs Open before Read or Write, and counts a short transfer as a failure. FileWriter adds
 * folder creation and replaces a file that already exists. GetTempFileName builds its names from
 * GetNewGUID and creates no file itself.
 */
#include "qlib_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "qlib_strings.h"

namespace fs = std::filesystem;

namespace qlib {

namespace {

int Fd(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
HANDLE ToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

// Thread-safe text of an errno value.
std::string ErrorText(int err) { return std::error_code(err, std::generic_category()).message(); }

int OpenFile(qlib_tstr path, int flags) {
    int fd;
    do {
        // The mode 0600 matters only when the call creates the file; the umask can narrow it
        // further.
        fd = ::open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd == 0) {
        // Descriptor 0 would read as the null handle ("no file").
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        const int err = errno;
        ::close(fd);
        // close may overwrite errno, and CreateFile reads errno right after this function returns,
        // so the value left by fcntl is put back.
        errno = err;
        fd = moved;
    }
    return fd;
}

// getrandom may deliver fewer bytes than asked for, so the loop moves p forward and asks for the
// rest until n reaches 0. On false the buffer may be partly filled.
bool RandomBytes(unsigned char* p, size_t n) {
    while (n != 0) {
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

const char kDefaultGUID[] = "d-e-f-a-u-l-t";

}  // namespace

// Returns INVALID_HANDLE_VALUE on every failure, after logging it. The share mode and the
// attribute flags have no effect here.
HANDLE CreateFile(qlib_tstr path, qlib_dword desiredAccess, qlib_dword /*shareMode*/, qlib_dword creationDisposition,
                  qlib_dword /*flagsAndAttributes*/, QLOGDoc doc) {
    if (!path) {
        QLOG(doc, 0, "FAIL: Create file [%s] failed with error: %s", "", ErrorText(EINVAL).c_str());
        return INVALID_HANDLE_VALUE;
    }
    int flags;
    // Values from 0xC0000000 up open for both directions. Below that the write bit decides, and
    // what remains, 0 included, opens read-only.
    if (desiredAccess >= 0xC0000000u)
        flags = O_RDWR;
    else if (desiredAccess & QLIB_GENERIC_WRITE)
        flags = O_WRONLY;
    else
        flags = O_RDONLY;
    // QLIB_CREATE_ALWAYS starts out like QLIB_CREATE_NEW: O_EXCL makes an existing file show up as
    // EEXIST, which the code below handles by removing it. Dispositions not listed add no flag, so
    // the file must already exist.
    switch (creationDisposition) {
        case QLIB_OPEN_ALWAYS: flags |= O_CREAT; break;
        case QLIB_CREATE_NEW:
        case QLIB_CREATE_ALWAYS: flags |= O_CREAT | O_EXCL; break;
        default: break;
    }
    // With O_NOFOLLOW a symbolic link as the last path component makes the open fail instead of
    // leading to its target. O_CLOEXEC keeps the descriptor out of programs started through exec.
    flags |= O_NOFOLLOW | O_CLOEXEC;

    int fd = OpenFile(path, flags);
    // Saved at once, because later library and logging calls may change errno.
    int err = errno;
    // The old file is unlinked rather than truncated, so a process that still has it open keeps
    // the old content. If the path is a symbolic link, the link goes and its target stays.
    if (fd < 0 && err == EEXIST && creationDisposition == QLIB_CREATE_ALWAYS) {
        // The error_code overload covers file system errors, but building the path can still
        // throw, for example when memory runs out.
        try {
            std::error_code ec;
            fs::remove(fs::path(path), ec);
            if (ec) {
                QLOG(doc, 0, "FAIL: Removing file [%s] failed with error: %s", path, ec.message().c_str());
                return INVALID_HANDLE_VALUE;
            }
        } catch (const std::exception& e) {
            QLOG(doc, 0, "FAIL: Removing file [%s] failed with exception: %s", path, e.what());
            return INVALID_HANDLE_VALUE;
        }
        // O_EXCL is still set, so a file that someone else creates between the removal and this
        // call makes the open fail rather than being reused.
        fd = OpenFile(path, flags);
        err = errno;
    }
    if (fd < 0) {
        QLOG(doc, 0, "FAIL: Create file [%s] failed with error: %s", path, ErrorText(err).c_str());
        return INVALID_HANDLE_VALUE;
    }
    return ToHandle(fd);
}

// Makes one read call, so true can come with fewer bytes than count, and with 0 at the end of the
// file. Callers that need the full count must compare *bytesRead, as FileIO::Read does.
bool ReadFile(HANDLE file, qlib_byte* buffer, qlib_dword count, qlib_dword* bytesRead, QLOGDoc doc) {
    if (!buffer || !bytesRead) {
        QLOG(doc, 0, "Invalid parameter");
        return false;
    }
    ssize_t got;
    do {
        got = ::read(Fd(file), buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        QLOG(doc, 1, "Error reading from file. Error = %s", ErrorText(errno).c_str());
        *bytesRead = 0;
        return false;
    }
    *bytesRead = static_cast<qlib_dword>(got);
    return true;
}

// Like ReadFile, a single transfer: a partial write returns true and shows only in *bytesWritten.
bool WriteFile(HANDLE file, const qlib_byte* buffer, qlib_dword count, qlib_dword* bytesWritten, QLOGDoc doc) {
    if (!buffer || !bytesWritten) {
        QLOG(doc, 0, "Invalid parameter");
        return false;
    }
    ssize_t put;
    do {
        put = ::write(Fd(file), buffer, count);
    } while (put < 0 && errno == EINTR);
    if (put < 0) {
        QLOG(doc, 1, "Error writing to file. Error = %s", ErrorText(errno).c_str());
        *bytesWritten = 0;
        return false;
    }
    *bytesWritten = static_cast<qlib_dword>(put);
    return true;
}

// Only a null handle gives false. INVALID_HANDLE_VALUE is skipped and gives true, so closing a
// FileIO that holds no file does no harm.
bool CloseFile(HANDLE file) {
    if (!file) return false;
    if (file != INVALID_HANDLE_VALUE) ::close(Fd(file));
    return true;
}

// ---- FileIO ----

FileIO::FileIO(QLOGDoc doc) : m_handle(INVALID_HANDLE_VALUE), m_doc(doc) {}

FileIO::~FileIO() {
    CloseFile(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

// Refuses to replace an open handle, which would otherwise leak. After a failed attempt the handle
// is still INVALID_HANDLE_VALUE, so Open can be called again.
bool FileIO::Open(const qlib_tstring& path, qlib_dword desiredAccess, qlib_dword creationDisposition) {
    if (m_handle != INVALID_HANDLE_VALUE) {
        QLOG(m_doc, 0, "FAIL: File already open");
        return false;
    }
    if (path.empty()) {
        QLOG(m_doc, 0, "FAIL: No filename supplied");
        return false;
    }
    // Kept for Size, which asks by path and not through the handle.
    m_path = path;
    m_handle = CreateFile(m_path.c_str(), desiredAccess, 0, creationDisposition, QLIB_FILE_ATTRIBUTE_NORMAL, m_doc);
    if (m_handle == INVALID_HANDLE_VALUE) {
        QLOG(m_doc, 0, "FAIL: Failed to open file");
        return false;
    }
    return true;
}

// Returns 0 for an empty file and also on failure; only the log tells the two apart.
qlib_dword FileIO::Size() {
    std::error_code ec;
    const uintmax_t size = fs::file_size(fs::path(m_path), ec);
    if (ec) {
        QLOG(m_doc, 0, "FAIL: Cannot read the size of file [%s]: %s", m_path.c_str(), ec.message().c_str());
        return 0;
    }
    // The largest size accepted is 4294967295 bytes, the last one that survives the cast below.
    if (size > 0xFFFFFFFFu) {
        QLOG(m_doc, 0, "FAIL: We do not support files greater than %u bytes", 0xFFFFFFFFu);
        return 0;
    }
    return static_cast<qlib_dword>(size);
}

bool FileIO::Read(qlib_byte* buffer, qlib_dword count, qlib_dword* bytesRead) {
    if (count == 0 || !buffer || !bytesRead || m_handle == INVALID_HANDLE_VALUE) {
        QLOG(m_doc, 0, "FAIL: Invalid parameter");
        return false;
    }
    // The result can be ignored: on a read error ReadFile sets *bytesRead to 0, and as count is
    // not 0 here, the comparison below fails. With 60 bytes left and count 100, the buffer gets 60
    // bytes and the method returns false.
    ReadFile(m_handle, buffer, count, bytesRead, m_doc);
    if (*bytesRead != count) {
        QLOG(m_doc, 0, "FAIL: Did not read all the bytes [%u of %u]", *bytesRead, count);
        return false;
    }
    return true;
}

bool FileIO::Write(const qlib_byte* buffer, qlib_dword count, qlib_dword* bytesWritten) {
    if (count == 0 || !buffer || !bytesWritten || m_handle == INVALID_HANDLE_VALUE) {
        QLOG(m_doc, 0, "FAIL: Invalid parameter");
        return false;
    }
    *bytesWritten = 0;
    WriteFile(m_handle, buffer, count, bytesWritten, m_doc);
    // Catches errors and partial writes alike. Bytes already written stay in the file.
    if (*bytesWritten != count) {
        QLOG(m_doc, 0, "FAIL: Did not write all the bytes [%u of %u]", *bytesWritten, count);
        return false;
    }
    return true;
}

bool FileIO::Close() {
    const bool result = CloseFile(m_handle);
    // Marks the object as free for another Open and keeps the destructors from closing the same
    // descriptor number twice.
    m_handle = INVALID_HANDLE_VALUE;
    return result;
}

// ---- FileWriter ----

FileWriter::FileWriter(QLOGDoc doc) : FileIO(doc) {}

FileWriter::~FileWriter() { Close(); }

bool FileWriter::Create(const qlib_tstring& path, bool createFolders) {
    if (createFolders) {
        try {
            const fs::path parent = fs::path(path).parent_path();
            std::error_code ec;
            // A bare name such as "a.txt" has no parent and needs no folder; "out/logs/a.txt"
            // creates out and out/logs where they are missing.
            if (!parent.empty()) fs::create_directories(parent, ec);
            if (ec) {
                QLOG(m_doc, 0, "FAIL: Creating folder [%s] failed with error: %s", parent.c_str(),
                     ec.message().c_str());
                return false;
            }
        } catch (const std::exception& e) {
            QLOG(m_doc, 0, "FAIL: Creating folders for [%s] failed with exception: %s", path.c_str(), e.what());
            return false;
        }
    }
    return Open(path, QLIB_GENERIC_WRITE, QLIB_CREATE_ALWAYS);
}

// ---- names ----

qlib_tstring GetNewGUID(QLOGDoc doc, bool plain) {
    CLogEntryExit guard(doc, __FILE__, "GetNewGUID", __LINE__);
    static const char kDigits[] = "0123456789ABCDEF";
    // All 128 bits come from the random source; no version or variant bits are set.
    unsigned char raw[16];
    if (!RandomBytes(raw, sizeof raw)) {
        QLOG(doc, 0, "FAIL: Unknown exception");
        return kDefaultGUID;
    }
    try {
        char hex[32];
        for (size_t i = 0; i < sizeof raw; ++i) {
            // The high half of the byte comes first, so 0x3F becomes "3F".
            hex[2 * i] = kDigits[raw[i] >> 4];
            hex[2 * i + 1] = kDigits[raw[i] & 0x0F];
        }
        std::string text;
        // Room for 32 digits, 4 hyphens and 2 braces.
        text.reserve(38);
        if (!plain) text += '{';
        // hex has no terminating zero, so each group is appended with its length: 8, 4, 4, 4 and
        // 12 digits from offsets 0, 8, 12, 16 and 20.
        text.append(hex, 8).append(1, '-').append(hex + 8, 4).append(1, '-').append(hex + 12, 4);
        text.append(1, '-').append(hex + 16, 4).append(1, '-').append(hex + 20, 12);
        if (!plain) text += '}';
        QLOG(doc, 2, "INFO: narrow GUID %s", text.c_str());
        qlib_tstring result = qlib::widen(text);
        QLOG(doc, 2, "PASS: wide GUID   %s", result.c_str());
        return result;
    } catch (...) {
        QLOG(doc, 0, "FAIL: Unknown exception");
        return kDefaultGUID;
    }
}

qlib_tstring GetTempFileName(qlib_tstr prefix, TempFileMode::Enum mode, QLOGDoc doc) {
    try {
        qlib_tstring folder;
        if (mode != TempFileMode::NameOnly) {
            // This inner try turns a failed folder lookup into the "/tmp/" fallback; the outer one
            // would return an empty string.
            try {
                std::error_code ec;
                const fs::path tmp = fs::temp_directory_path(ec);
                if (ec) {
                    folder = "/tmp/";
                    QLOG(doc, 1, "WARN: Failed to get temporary folder. (error code: %s)", ec.message().c_str());
                } else {
                    folder = tmp.string();
                }
            } catch (const std::exception& e) {
                folder = "/tmp/";
                QLOG(doc, 1, "WARN: Failed to get temporary folder. (exception: %s)", e.what());
            }
            if (mode == TempFileMode::FolderOnly) return folder;
        }
        qlib_tstring name;
        // A prefix "log" gives "log-<digits>.tmp"; a null prefix leaves out the hyphen too.
        if (prefix) name.append(prefix).append(1, '-');
        name += GetNewGUID(doc, true);
        name += ".tmp";
        if (mode == TempFileMode::NameOnly) return name;
        // The path operator adds a separator only where one is missing, so "/tmp" and "/tmp/" give
        // the same result.
        return (fs::path(folder) / name).string();
    } catch (...) {
        QLOG(doc, 0, "FAIL: Unknown exception");
        return qlib_tstring();
    }
}

}  // namespace qlib
