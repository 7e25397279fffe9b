// File helpers shared by the file-backed streams.
#pragma once
#include <cstddef>
#include <fstream>

#include "qlibLOG.h"
#include "qlib_types.h"

// A descriptor from qlib::CreateFile, or -1.
int qlibSTREAM_OpenHandle(const qlib_tstring& path, qlib_dword access, qlib_dword disposition, qlib_dword flags,
                          QLOGDoc doc);
void qlibSTREAM_CloseHandle(int& handle);
// Writes all bytes (retrying short writes); *err receives errno of a failure.
size_t qlibSTREAM_WriteAll(int handle, const void* p, size_t n, int* err);
// One read (retried on EINTR); *err receives errno of a failure.
size_t qlibSTREAM_ReadSome(int handle, void* p, size_t n, int* err);
// The Win32 delete-on-close flag of a file's flags and attributes.
constexpr qlib_dword QLIBSTREAM_FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

// Creates the file owner-only and opens the output (truncating) and input file streams on it.
// True when the file was created: its name is then the stream's own.
bool qlibSTREAM_OpenFileStreams(const qlib_tstring& path, qlib_dword flags, std::fstream& output, std::fstream& input,
                                QLOGDoc doc);
// Removes the file, logging a failure; false when it is still there.
bool qlibSTREAM_RemoveFile(const qlib_tstring& path, QLOGDoc doc);
// Delete-on-close: with the flag, the stream holds the file open by now and its name is
// removed at once (named becomes false), so the data lives exactly as long as the stream's
// descriptors, even when the process is killed. Without the flag, or when the name is not the
// stream's, nothing happens.
void qlibSTREAM_DeleteOnClose(const qlib_tstring& path, qlib_dword flags, bool& named, QLOGDoc doc);

// A new temporary file path for a file-backed stream; logs "<owner> => temp file: <path>" and
// the free space of its folder.
qlib_tstring qlibSTREAM_NewTempFile(const char* owner, QLOGDoc doc);
// Teardown of a file-backed stream: closes the open file streams and both handles, which
// frees the data of a file whose name is gone; removes the file by its name while named.
void qlibSTREAM_CloseFiles(std::fstream& output, std::fstream& input, int& readHandle, int& writeHandle,
                           const qlib_tstring& path, bool& named, QLOGDoc doc);
// The write of an overflow write procedure named proc: writes all bytes (0 counted on an
// error), syncs the file to storage on flush.
size_t qlibSTREAM_ProcWrite(const char* proc, int handle, const void* p, size_t n, qlib_bool bFlush, QLOGDoc doc);
// The read of an overflow read procedure: one read (0 counted on an error); a peek moves the
// handle back by what it read.
size_t qlibSTREAM_ProcRead(int handle, void* p, size_t n, qlib_bool bPeek, QLOGDoc doc);
