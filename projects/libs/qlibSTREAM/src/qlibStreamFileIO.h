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
// Creates the file owner-only and opens the output (truncating) and input file streams on it.
void qlibSTREAM_OpenFileStreams(const qlib_tstring& path, qlib_dword flags, std::fstream& output, std::fstream& input,
                                QLOGDoc doc);
// Removes the file, logging a failure.
void qlibSTREAM_RemoveFile(const qlib_tstring& path, QLOGDoc doc);

// A new temporary file path for a file-backed stream; logs "<owner> => temp file: <path>" and
// the free space of its folder.
qlib_tstring qlibSTREAM_NewTempFile(const char* owner, QLOGDoc doc);
// Teardown of a file-backed stream: closes the open file streams and both handles, removes the file.
void qlibSTREAM_CloseFiles(std::fstream& output, std::fstream& input, int& readHandle, int& writeHandle,
                           const qlib_tstring& path, QLOGDoc doc);
// The write of an overflow write procedure named proc: writes all bytes (0 counted on an
// error), syncs the file to storage on flush.
size_t qlibSTREAM_ProcWrite(const char* proc, int handle, const void* p, size_t n, qlib_bool bFlush, QLOGDoc doc);
// The read of an overflow read procedure: one read (0 counted on an error); a peek moves the
// handle back by what it read.
size_t qlibSTREAM_ProcRead(int handle, void* p, size_t n, qlib_bool bPeek, QLOGDoc doc);
