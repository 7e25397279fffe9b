// Merge and compare of the public part of device modes. Every line is traced to the given log
// document at message type 0; a null document traces nothing.
#pragma once
#include <string>

#include "qlibLOG.h"
#include "qlibPRINT_devmode.h"

// Copy every field that pdmIn marks valid into pdmOut (in place), gated by pdmOut's
// dmSpecVersion. TRUE after a merge, FALSE when either record is null.
qlib_bool qlibPRINT_MergeDM2W(PDEVMODEW pdmIn, PDEVMODEW pdmOut, QLOGDoc log);
qlib_bool qlibPRINT_MergeDM4W(PDEVMODEW pdmIn, PDEVMODEW pdmOut, QLOGDoc log);
qlib_bool qlibPRINT_MergeDM2A(PDEVMODEA pdmIn, PDEVMODEA pdmOut, QLOGDoc log);
qlib_bool qlibPRINT_MergeDM4A(PDEVMODEA pdmIn, PDEVMODEA pdmOut, QLOGDoc log);

// Result of a compare that was given a null record.
constexpr qlib_bool QLIBPRINT_COMPARE_FAILED = -1;

// The DM_ bits of the page-relevant fields that differ between the two records, 0 when none
// does; QLIBPRINT_COMPARE_FAILED when either record is null.
qlib_bool qlibPRINT_CompareDMW(PDEVMODEW pdmOld, PDEVMODEW pdmNew, QLOGDoc log);
qlib_bool qlibPRINT_CompareDMA(PDEVMODEA pdmOld, PDEVMODEA pdmNew, QLOGDoc log);

// Equal length and equal units once the ASCII letters A to Z are lowered; nothing else is folded.
bool case_insensitive_matchW(qlib_wstring a, qlib_wstring b);
bool case_insensitive_matchA(std::string a, std::string b);
