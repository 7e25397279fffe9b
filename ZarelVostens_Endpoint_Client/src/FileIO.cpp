/*
 * Wraps POSIX file calls for reading a file whole and for putting one in place in a single step.
 * Both writers first fill and flush a temporary file in the target's folder, then give it the
 * final name by link or rename, so a reader finds either the old state or the complete new text.
 * Failures come back as return values, with the temporary file removed.
 */
#include "FileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zvsettings {
namespace fileio {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text: if 12 of 20 bytes go out, p moves on by 12 and the
    // remaining 8 are tried again.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // retried.
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the text into a new temporary file next to path; returns its name or "".
std::string WriteTemporary(const std::string& path, const std::string& text, mode_t mode) {
    // Same folder as the target, because link and rename do not work across file systems.
    std::string name = ParentOf(path) + "/." + BaseOf(path) + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        return "";
    name.assign(buf.data());
    // mkostemp creates the file with mode 0600, and fchmod sets the wanted mode regardless of the
    // umask. The fsync puts the content on disk before the file gets its final name.
    bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // close can report a delayed write error, which also counts as failure.
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ::unlink(name.c_str());
        return "";
    }
    return name;
}

}  // namespace

Presence Probe(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return Presence::Present;
    // ENOTDIR means a parent is a plain file, so the path cannot exist. Other errors, such as
    // denied access, leave the answer open.
    return (errno == ENOENT || errno == ENOTDIR) ? Presence::Missing : Presence::Unknown;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Collected separately so that text stays untouched when a read fails.
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    text.swap(out);
    return true;
}

bool CreateFolders(const std::string& folder) {
    if (folder.empty())
        return false;
    // Starts at 1 to skip the leading slash. For "/a/b" it creates "/a" at position 2 and "/a/b"
    // at position 4, the end.
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/')
            continue;
        const std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    // EEXIST is also reported for a plain file, so the last check confirms that a folder is there.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFileExclusively(const std::string& path, const std::string& text) {
    const std::string temp = WriteTemporary(path, text, 0644);
    if (temp.empty())
        return false;
    // link() puts the complete file in place and fails when another writer was first.
    bool ok = ::link(temp.c_str(), path.c_str()) == 0;
    // errno is tested before Probe, whose stat call can overwrite it.
    if (!ok && errno != EEXIST && Probe(path) == Presence::Missing)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;  // no hard links on this file system
    ::unlink(temp.c_str());
    return ok;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& text) {
    mode_t mode = 0644;
    // An existing file passes its permission bits on to its replacement; a new one gets 0644.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    const std::string temp = WriteTemporary(path, text, mode);
    if (temp.empty())
        return false;
    // Anyone who has the old file open keeps reading the old content.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The new name is on disk too; a failure here changes nothing for readers.
    const int dir = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::string FileUrl(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Works byte by byte: a space (0x20) becomes "%20". The unsigned type keeps bytes above 0x7F
    // valid as indexes, so 0xC3 becomes "%C3".
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0x0F];
        }
    }
    return url;
}

}  // namespace fileio
}  // namespace zvsettings
