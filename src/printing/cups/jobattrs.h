// The IPP job attributes of a print job, as the lp command would send them.
// Internal to the module.
#pragma once

#include <vector>

#include "printing/cups/ipp.h"
#include "printing/settings.h"

namespace printing {

// The job attributes lp sends for the options it is given for `s` (its -n
// and -o arguments, from Settings::LPArgs), each with the IPP type lp gives
// it.
std::vector<ipp::Attribute> JobAttributes(const Settings& s);

// What lp adds to them: the printer's defaults (the "-default" attributes of
// a Get-Printer-Attributes answer for "printer-defaults") of the simple
// types, named without "-default", for every attribute not already chosen;
// all of them in lp's order, by name. lp leaves out the defaults of
// notifications and print quality, and those of other types (collections,
// resolutions, MIME types).
std::vector<ipp::Attribute> WithPrinterDefaults(std::vector<ipp::Attribute> chosen,
                                                const ipp::Message& defaults);

}  // namespace printing
