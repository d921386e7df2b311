// The core's two memory documents, built fresh for each use. Both open with
// a declaration without version, encoding or standalone value ("<?xml ?>")
// and carry the core's identity as ID, written as a signed decimal
// (-2147483648).
//
// Setting (saved as core.xml and posted with SettingFlags):
//   <?xml ?><Tessra Delta="0"><Memory ID="-2147483648" Throttling="1" /></Tessra>
// State (posted with MemoryStateFlags, never saved):
//   <?xml ?><Tessra><Memory ID="-2147483648" Throttling="0" Time="1700000000" /></Tessra>
#pragma once

#include <cstdint>

#include <tinyxml.h>

// `enabled`: memory throttling is switched on (Throttling 1) or off (0).
TiXmlDocument memorySettingDocument(bool enabled);
// `throttling`: in force now (1) or not (0); `time`: seconds since the
// epoch. Time is a signed 32-bit field: from 2038-01-19 03:14:08 UTC on it
// holds the low 32 bits of the seconds (negative until 2106), which a reader
// taking them as unsigned gets right until 2106, and which the 64-bit build
// has always written.
TiXmlDocument memoryStateDocument(bool throttling, int64_t time);
