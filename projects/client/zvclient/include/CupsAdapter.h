// The only code that talks to CUPS about local printers: lists the user's destinations and
// turns one into a plain description.
#pragma once
#include <cups/cups.h>

#include "ZVPrinterDescription.h"

namespace zvprinters {

// Asks CUPS (through the destination's own connection, 10 s time-out) everything the printer
// records need. Always fills the name and options; hasInfo says whether the rest is there.
void DescribeDestination(cups_dest_t* dest, PrinterDescription* out);

}  // namespace zvprinters
