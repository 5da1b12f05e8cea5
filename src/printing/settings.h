// Printer settings of one kind of document, their checks, and the print
// command arguments they turn into.
//
// Shared types of the printing module live in three headers:
//   settings.h  Settings, Paper, StandardPapers, the lp/SumatraPDF arguments
//   print.h     Failure, FailureCode, JobName, FindSumatra, Printer
//               (Print, PrintTracked and the spool follower CheckSpool and
//               CancelSpool)
//   spool.h     Info, Status, SpoolJob, SpoolRef, SpoolState and the CUPS
//               queries List, Statuses, Jobs, CancelJob
//
// Everything here is a pure function of its inputs; the tables are built once
// and only read, so any of it may run on any thread.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace printing {

// A paper size; width and height in tenths of a millimetre.
struct Paper {
  std::string Name;
  int64_t Width = 0;
  int64_t Height = 0;

  bool operator==(const Paper&) const = default;
};
// For test failure messages.
void PrintTo(const Paper& p, std::ostream* os);

// {"name":...,"width":...,"height":...}
boost::json::object PaperToJSON(const Paper& p);
base::Result<Paper> PaperFromJSON(const boost::json::value& v);

// The printer settings of one kind of document. Empty choice fields mean the
// printer's own default and never reach a print command.
struct Settings {
  std::string PrinterName;  // empty: the default printer
  int64_t Copies = 0;       // 0..20; 0 and 1 both print one copy
  std::string Duplex;       // "", "simplex", "duplexlong", "duplexshort"
  std::string Color;        // "", "color", "monochrome"
  std::string Tray;         // a tray name of the printer, or ""
  std::string Scale;        // "", "noscale", "shrink", "fit"
  std::string Orientation;  // "", "portrait", "landscape"
  std::string PaperSize;    // a paper name of the printer, or a PWG media name
  int64_t PaperWidth = 0;   // tenths of a millimetre
  int64_t PaperHeight = 0;  // tenths of a millimetre

  bool operator==(const Settings&) const = default;

  // Copies in range, the four choices among their allowed values, printer and
  // tray names usable. Errors: "copies %d is out of range", "%s %q is not a
  // print setting", "name %q cannot be used".
  base::Status Validate() const;
  // Every value that becomes an lp "-o" option (the media name, the tray)
  // in the form CUPS takes as one value: letters, digits, ".", "_", "-",
  // at most 200 bytes. Errors: "paper size %q cannot be used", "tray %q
  // cannot be used".
  base::Status CheckLPOptions() const;
  // A usable paper name and size: "paper size %q cannot be used", "paper size
  // %dx%d is out of range".
  base::Status RequirePaperSize() const;
  // SumatraPDF's arguments for printing `pdf_path` (kept for a Windows layer).
  std::vector<std::string> SumatraArgs(const std::string& pdf_path) const;
  // The CUPS lp arguments for printing `pdf_path` under the job name `title`;
  // the path always comes last, after "--".
  std::vector<std::string> LPArgs(const std::string& pdf_path, const std::string& title) const;
  // The CUPS media name for the paper fields, or "" for none.
  std::string CupsMedia() const;
};

// Every key always written, in the order of the fields: printerName, copies,
// duplex, color, tray, scale, orientation, paperSize, paperWidth,
// paperHeight.
boost::json::object SettingsToJSON(const Settings& s);
// Lenient read (keys in any letter case, unknown keys ignored, null or absent
// leaves the default); a value of the wrong type is an error.
base::Result<Settings> SettingsFromJSON(const boost::json::value& v);

// The papers offered when a printer reports none: A4, Letter, 4 x 6 in.
const std::vector<Paper>& StandardPapers();

// Reads the size out of a PWG media name ("iso_a4_210x297mm"). The name is
// the plain label of a known media name, else "W × H unit" as written. Empty
// when the name carries no size or starts with "custom_".
std::optional<Paper> ParsePWGMedia(std::string_view name);

// One choice field against its allowed values ("" passes).
base::Status OneOf(std::string_view field, std::string_view value);

}  // namespace printing
