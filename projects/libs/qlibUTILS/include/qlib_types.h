// Portable Win32-style typedefs shared by every qlib-based module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

typedef uint32_t qlib_dword;
typedef int32_t qlib_bool;
typedef uint8_t qlib_byte;
typedef uint16_t qlib_word;
typedef int32_t qlib_long;
typedef uint64_t qlib_qword;

typedef const char* qlib_tstr;
typedef std::string qlib_tstring;
typedef std::u16string qlib_wstring;

typedef void* HMODULE;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Marks a symbol a deliverable exports; the deliverable's version script decides what stays.
#define QLIB_EXPORT __attribute__((visibility("default")))
