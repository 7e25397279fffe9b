// Trace dumps of device modes, field by field, and small log helpers. Every line goes through
// the given log document at message type 0; a null document writes nothing.
#pragma once
#include <string>

#include "qlibLOG.h"
#include "qlibPRINT_devmode.h"

// Public part. The record buffer must hold at least the fields up to dmDisplayFrequency;
// fields beyond that are read only as far as dmSize reaches.
void qlibPRINT_LogDevmodeW(PDEVMODEW dm, QLOGDoc doc);
void qlibPRINT_LogDevmodeA(PDEVMODEA dm, QLOGDoc doc);
// Space available to the caller on the volume that holds path.
void qlibPRINT_LogFreeSpaceA(const char* path, QLOGDoc doc);
void qlibPRINT_LogDevmodeCheckpoint(QLOGDoc doc, std::string label, PDEVMODEA dm);

// Whole records, one dump per version and form.
void qlibPRINT_LogZarelDMW(PZARELDEVMODEW dm, QLOGDoc doc);
void qlibPRINT_LogZarelDMA(PZARELDEVMODEA dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM2W(PZARELDEVMODE2W dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM2A(PZARELDEVMODE2A dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM4OldW(PZARELDEVMODE4OLDW dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM4OldA(PZARELDEVMODE4OLDA dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM405W(PZARELDEVMODE405W dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM405A(PZARELDEVMODE405A dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM407W(PZARELDEVMODE407W dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM407A(PZARELDEVMODE407A dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM4W(PZARELDEVMODE408W dm, QLOGDoc doc);
void qlibPRINT_LogZarelDM4A(PZARELDEVMODE408A dm, QLOGDoc doc);

// Names of the set bits joined by " | ", in ascending bit order.
std::string PrivateFieldsToString(qlib_dword dwPrivateFields);
std::string FlagsToString(qlib_dword dwFlags);
// 1 when value and mask share a set bit, else 0.
qlib_dword CheckFlag(qlib_dword value, qlib_dword mask);
