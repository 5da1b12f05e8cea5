// The print program of this platform: which arguments it is given and what
// the settings must hold for its command line. On Windows it is SumatraPDF
// and it is always needed; elsewhere it is CUPS's lp (or a program of the
// same arguments), which a print may do without by handing the document to
// cupsd itself.
//
// Internal to the module; pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "printing/settings.h"

namespace printing {

// The arguments of the print program for printing `pdf_path` under the job
// name `title`: SumatraPDF's on Windows (the title is then the file's name),
// lp's elsewhere. Each is one argument of the child's command line.
std::vector<std::string> ProgramArgs(const Settings& s, const std::string& pdf_path,
                                     const std::string& title);

// What the program's command line needs of the settings beyond
// Settings::Validate: none on Windows, where each value travels as an
// argument of its own; lp's option values elsewhere (CheckLPOptions).
base::Status CheckProgramSettings(const Settings& s);

// Whether a document can reach the spooler without a print program.
bool PrintsWithoutProgram();

// Whether the job a print made is found by the IDs of the printer's queue
// before the print (Windows: the spooler's job records carry no reliable
// creation time to compare with), rather than by its creation time.
bool FindsJobByQueueBefore();

// Whether two printer names are the same ignoring letter case: Unicode
// case on Windows (printer names there are often not ASCII), ASCII case
// elsewhere.
bool SamePrinterName(std::string_view a, std::string_view b);

}  // namespace printing
