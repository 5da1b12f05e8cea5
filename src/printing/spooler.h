// The Windows spooler as the winspool backend (spool_windows.cc) calls it:
// the few calls into winspool.drv, behind one interface, and the steps that
// read their answers. Tests put a scripted spooler in its place, since
// Wine's spooler cannot be driven to the cases (its job list is always empty
// and its printer status always 0). Windows only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "printing/settings.h"
#include "printing/spool.h"

namespace printing::win {

// One printer as EnumPrintersW describes it. Level 4 fills only Name.
struct PrinterEntry {
  std::string Name;
  uint32_t Status = 0;      // PRINTER_STATUS_* bits
  uint32_t Attributes = 0;  // PRINTER_ATTRIBUTE_* bits
  uint32_t Jobs = 0;
};

// DeviceCapabilitiesW's capabilities that are asked for.
inline constexpr uint16_t kCapPapers = 2;       // DC_PAPERS: WORD per paper
inline constexpr uint16_t kCapPaperSize = 3;    // DC_PAPERSIZE: POINT (2 x LONG) per paper
inline constexpr uint16_t kCapBinNames = 12;    // DC_BINNAMES: 24 UTF-16 units per tray
inline constexpr uint16_t kCapPaperNames = 16;  // DC_PAPERNAMES: 64 UTF-16 units per paper
inline constexpr size_t kBinNameUnits = 24;
inline constexpr size_t kPaperNameUnits = 64;

// Every call may come from any thread at the same time as the others.
class Spooler {
 public:
  virtual ~Spooler() = default;
  // EnumPrintersW, flags PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, at
  // `level` (2 or 4): the buffer's size asked first, then the entries. The
  // error is the system's.
  virtual base::Result<std::vector<PrinterEntry>> Printers(int level) = 0;
  // GetDefaultPrinterW; "" when there is none or it cannot be read.
  virtual std::string DefaultPrinter() = 0;
  // DeviceCapabilitiesW(printer, no port, capability, out, no device mode):
  // with `out` null the count, else the count written into `out`; -1 on
  // failure. `printer` holds no NUL.
  virtual int Capabilities(const std::wstring& printer, uint16_t capability, void* out) = 0;
  // OpenPrinterW, EnumJobsW (first job 0, at most 999, level 1),
  // ClosePrinter: errors "cannot open printer %q: %w", "cannot read the
  // queue of %q: %w".
  virtual base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer) = 0;
  // OpenPrinterW, SetJobW(level 0, JOB_CONTROL_DELETE), ClosePrinter:
  // errors "cannot open printer %q: %w", "cannot cancel job %d on %q: %w".
  virtual base::Status DeleteJob(const std::string& printer, uint32_t job_id) = 0;
};

// The system's spooler (winspool.drv, loaded on first use).
std::shared_ptr<Spooler> SystemSpooler();
// The spooler every query of spool.h asks from now on; null puts the
// system's back. For tests.
void UseSpooler(std::shared_ptr<Spooler> spooler);
// The one asked now.
std::shared_ptr<Spooler> CurrentSpooler();

// The tray names the driver reports (DC_BINNAMES); none when it reports
// none, more than 100, or cannot be asked.
std::optional<std::vector<std::string>> Trays(Spooler& sp, const std::string& printer);
// The papers the driver reports (DC_PAPERS, DC_PAPERSIZE, DC_PAPERNAMES);
// StandardPapers when it reports none, more than 500, none usable, or
// cannot be asked.
std::vector<Paper> PaperSizes(Spooler& sp, const std::string& printer);

}  // namespace printing::win
