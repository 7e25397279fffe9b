// Plain file helpers of the store.
#pragma once
#include <string>

namespace zvsettings {
namespace fileio {

enum class Presence { Missing, Present, Unknown };

Presence Probe(const std::string& path);
// Reads a regular file whole.
bool ReadWholeFile(const std::string& path, std::string& text);
// Creates the folder and every missing folder above it.
bool CreateFolders(const std::string& folder);
// Creates the file with the text unless something is already there; never seen half-written.
bool CreateFileExclusively(const std::string& path, const std::string& text);
// Replaces the file with the text: a temporary file in the same folder, flushed, renamed over.
bool ReplaceFileAtomically(const std::string& path, const std::string& text);
// "file://" URL of an absolute path.
std::string FileUrl(const std::string& path);

}  // namespace fileio
}  // namespace zvsettings
