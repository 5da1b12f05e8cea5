// The winspool backend of spool.h: the printer list, the printers' states,
// one printer's queue and the deletion of a job, through the Spooler of
// spooler.h.
#include <windows.h>
#include <winspool.h>

#include "base/mutex.h"
#include "base/text.h"
#include "base/utf16.h"
#include "printing/spooler.h"

namespace printing {
namespace win {
namespace {

// Both local printers and connections to shared printers are listed, at either level Printers asks
// for.
constexpr DWORD kEnumFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;

// FormatMessageW's text for a system error code.
std::string SystemErrorText(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageW allocates the text itself and stores its
  // pointer through the buffer argument, hence the cast of &buf. LocalFree releases it below
  // whether or not any text was produced.
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = base::Utf8FromWide(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // Trailing spaces and one final period are dropped so the text reads well after "...: " inside a
  // longer message: "The RPC server is unavailable." becomes "The RPC server is unavailable".
  text = std::string(base::TrimSpace(text));
  if (!text.empty() && text.back() == '.') text.pop_back();
  // When the system has no message for the code, the number itself is reported, as in "Windows
  // error 12345".
  if (text.empty()) text = fmt::format("Windows error {}", code);
  return text;
}

base::Error LastError() {
  // The last error is read at once, before any other call on this thread can overwrite it.
  DWORD code = ::GetLastError();
  return base::Error(SystemErrorText(code));
}

// The text of a NUL-terminated string inside a spooler buffer.
std::string Text(const wchar_t* s) { return s ? base::Utf8FromWide(s) : std::string(); }

// A printer opened for the length of one call, closed on every way out.
class OpenedPrinter {
 public:
  // A NUL inside the name would cut it short in the C string OpenPrinterW reads, so that the call
  // could open a different printer; such a name is refused before any call.
  static base::Result<OpenedPrinter> Open(const std::string& name) {
    std::wstring wide = base::WideFromUtf8(name);
    if (wide.find(L'\0') != std::wstring::npos)
      return base::Failf("cannot open printer {}: the name holds a NUL", base::Quote(name));
    HANDLE h = nullptr;
    if (!::OpenPrinterW(wide.data(), &h, nullptr)) {
      // The system error stays the cause, so callers can still reach it while the message names
      // the printer.
      base::Error cause = LastError();
      return base::Fail(base::Error(
          fmt::format("cannot open printer {}: {}", base::Quote(name), cause.Message()), cause));
    }
    return OpenedPrinter(h);
  }
  // Moving empties the source, so only one object ever closes the handle. Assignment is deleted,
  // so an OpenedPrinter never replaces a handle it already holds.
  OpenedPrinter(OpenedPrinter&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  OpenedPrinter& operator=(OpenedPrinter&&) = delete;
  ~OpenedPrinter() {
    if (h_) ::ClosePrinter(h_);
  }
  HANDLE get() const { return h_; }

 private:
  explicit OpenedPrinter(HANDLE h) : h_(h) {}
  HANDLE h_;
};

class SystemSpoolerImpl : public Spooler {
 public:
  // The first call, with no buffer, only reports the size needed, so its result is ignored; a size
  // of 0 means no printers at all. The second call fills the buffer with `count` structures whose
  // strings point into the same buffer, so Text must read them while buf lives.
  base::Result<std::vector<PrinterEntry>> Printers(int level) override {
    DWORD needed = 0, count = 0;
    ::EnumPrintersW(kEnumFlags, nullptr, level, nullptr, 0, &needed, &count);
    if (needed == 0) return std::vector<PrinterEntry>{};
    std::vector<BYTE> buf(needed);
    if (!::EnumPrintersW(kEnumFlags, nullptr, level, buf.data(), needed, &needed, &count))
      return base::Fail(LastError());
    std::vector<PrinterEntry> out;
    out.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      // Level 2 carries status, attributes and job count. Any other level is read as
      // PRINTER_INFO_4W, which gives only the name.
      if (level == 2) {
        const auto& p = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data())[i];
        out.push_back({Text(p.pPrinterName), p.Status, p.Attributes, p.cJobs});
      } else {
        const auto& p = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data())[i];
        out.push_back({.Name = Text(p.pPrinterName)});
      }
    }
    return out;
  }

  std::string DefaultPrinter() override {
    // The size call reports in len the length the name needs. Text stops at the first NUL, so any
    // extra units in the buffer never reach the result.
    DWORD len = 0;
    ::GetDefaultPrinterW(nullptr, &len);
    if (len == 0) return "";
    std::wstring name(len, L'\0');
    if (!::GetDefaultPrinterW(name.data(), &len)) return "";
    return Text(name.c_str());
  }

  // DeviceCapabilitiesW's count is returned as it stands, -1 on failure, for Trays and PaperSizes
  // to check.
  int Capabilities(const std::wstring& printer, uint16_t capability, void* out) override {
    return ::DeviceCapabilitiesW(printer.c_str(), nullptr, capability, static_cast<wchar_t*>(out),
                                 nullptr);
  }

  base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer) override {
    // Each call opens the printer anew. The handle closes when `opened` leaves scope, on every
    // return below.
    auto opened = OpenedPrinter::Open(printer);
    if (!opened) return base::Fail(opened.error());
    DWORD needed = 0, count = 0;
    ::EnumJobsW(opened->get(), 0, 999, 1, nullptr, 0, &needed, &count);
    if (needed == 0) return std::vector<SpoolJob>{};
    std::vector<BYTE> buf(needed);
    if (!::EnumJobsW(opened->get(), 0, 999, 1, buf.data(), needed, &needed, &count)) {
      base::Error cause = LastError();
      return base::Fail(base::Error(
          fmt::format("cannot read the queue of {}: {}", base::Quote(printer), cause.Message()),
          cause));
    }
    std::vector<SpoolJob> out;
    out.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      const auto& j = reinterpret_cast<const JOB_INFO_1W*>(buf.data())[i];
      out.push_back({.ID = j.JobId, .Document = Text(j.pDocument), .Status = j.Status});
    }
    return out;
  }

  base::Status DeleteJob(const std::string& printer, uint32_t job_id) override {
    auto opened = OpenedPrinter::Open(printer);
    if (!opened) return base::Fail(opened.error());
    // SetJobW at level 0 with JOB_CONTROL_DELETE deletes the job; no job structure is passed.
    if (!::SetJobW(opened->get(), job_id, 0, nullptr, JOB_CONTROL_DELETE)) {
      base::Error cause = LastError();
      return base::Fail(base::Error(fmt::format("cannot cancel job {} on {}: {}", job_id,
                                                base::Quote(printer), cause.Message()),
                                    cause));
    }
    return base::Ok();
  }
};

base::Mutex g_mu;
std::shared_ptr<Spooler> g_spooler GUARDED_BY(g_mu);  // null: the system's

// One name from a fixed-width slot: up to its first NUL or its end.
std::string Slot(const wchar_t* slot, size_t units) {
  // A name that fills its slot has no NUL, so the scan also stops at `units`. A 24-unit tray name
  // of X's yields all 24 characters.
  size_t n = 0;
  while (n < units && slot[n] != L'\0') ++n;
  return base::Utf8FromWide(std::wstring_view(slot, n));
}

}  // namespace

std::shared_ptr<Spooler> SystemSpooler() {
  // This function-local static is created once, on the first call, and every later call returns
  // the same object.
  static const std::shared_ptr<Spooler> system = std::make_shared<SystemSpoolerImpl>();
  return system;
}

void UseSpooler(std::shared_ptr<Spooler> spooler) {
  base::MutexLock lock(g_mu);
  g_spooler = std::move(spooler);
}

std::shared_ptr<Spooler> CurrentSpooler() {
  base::MutexLock lock(g_mu);
  // A copy of the pointer is returned under the lock, so a spooler that UseSpooler replaces
  // meanwhile stays alive while the caller uses it.
  return g_spooler ? g_spooler : SystemSpooler();
}

std::optional<std::vector<std::string>> Trays(Spooler& sp, const std::string& printer) {
  // A NUL would survive the conversion and cut the printer name short in the wide C string given
  // to Capabilities.
  if (printer.find('\0') != std::string::npos) return std::nullopt;
  std::wstring name = base::WideFromUtf8(printer);
  int count = sp.Capabilities(name, kCapBinNames, nullptr);
  // Both -1 (failure) and 0 end here. The cap of 100 bounds the buffer at 100 × 24 units.
  if (count < 1 || count > 100) return std::nullopt;
  std::vector<wchar_t> buf(static_cast<size_t>(count) * kBinNameUnits);
  int got = sp.Capabilities(name, kCapBinNames, buf.data());
  if (got < 1) return std::nullopt;
  std::vector<std::string> out;
  // Only slots that were both allocated and reported are read, even if the second call reports
  // more than the first.
  for (int i = 0; i < std::min(got, count); ++i) {
    std::string tray = Slot(buf.data() + i * kBinNameUnits, kBinNameUnits);
    if (!tray.empty()) out.push_back(std::move(tray));
  }
  return out;
}

std::vector<Paper> PaperSizes(Spooler& sp, const std::string& printer) {
  if (printer.find('\0') != std::string::npos) return StandardPapers();
  std::wstring name = base::WideFromUtf8(printer);
  int count = sp.Capabilities(name, kCapPapers, nullptr);
  if (count < 1 || count > 500) return StandardPapers();
  // Both buffers are sized from the DC_PAPERS count. With count 3, sizes holds 6 values, and paper
  // 1's width and height are sizes[2] and sizes[3].
  std::vector<int32_t> sizes(static_cast<size_t>(count) * 2);  // POINT: x, y as LONG
  std::vector<wchar_t> names(static_cast<size_t>(count) * kPaperNameUnits);
  int got_sizes = sp.Capabilities(name, kCapPaperSize, sizes.data());
  int got_names = sp.Capabilities(name, kCapPaperNames, names.data());
  if (got_sizes < 1 || got_names < 1) return StandardPapers();
  std::vector<Paper> out;
  for (int i = 0; i < count; ++i) {
    Paper p{Slot(names.data() + i * kPaperNameUnits, kPaperNameUnits), sizes[2 * i],
            sizes[2 * i + 1]};
    // Unnamed papers and papers with a non-positive side are skipped. If every paper is skipped,
    // StandardPapers is returned instead.
    if (p.Name.empty() || p.Width <= 0 || p.Height <= 0) continue;
    out.push_back(std::move(p));
  }
  if (out.empty()) return StandardPapers();
  return out;
}

}  // namespace win

namespace {

base::Result<std::vector<Info>> ListWithin(const base::ContextPtr* ctx) {
  auto sp = win::CurrentSpooler();
  // Level 4 is enough for names; the states are read by Statuses at level 2.
  auto printers = sp->Printers(4);
  if (!printers) return base::Fail(base::Error::Wrap("cannot list the printers", printers.error()));
  // The default is asked once for all printers. The comparison is exact, so a name that differs
  // only in letter case is not the default.
  std::string def = sp->DefaultPrinter();
  std::vector<Info> out;
  out.reserve(printers->size());
  for (const win::PrinterEntry& p : *printers) {
    Info i{.Name = p.Name, .IsDefault = !def.empty() && p.Name == def};
    // Past the caller's deadline the drivers are not asked any more.
    if (ctx && (*ctx)->Done()) {
      // Trays stay unset here. The deadline is checked for each printer, so printers reached
      // before it keep their drivers' answers.
      i.Papers = StandardPapers();
    } else {
      i.Trays = win::Trays(*sp, p.Name);
      i.Papers = win::PaperSizes(*sp, p.Name);
    }
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace

// Without a context the drivers are always asked.
base::Result<std::vector<Info>> List() { return ListWithin(nullptr); }

base::Result<std::vector<Info>> List(const base::ContextPtr& ctx) { return ListWithin(&ctx); }

base::Result<std::vector<Status>> Statuses() {
  auto sp = win::CurrentSpooler();
  auto printers = sp->Printers(2);
  if (!printers)
    return base::Fail(base::Error::Wrap("cannot read the printers' state", printers.error()));
  std::string def = sp->DefaultPrinter();
  std::vector<Status> out;
  out.reserve(printers->size());
  for (const win::PrinterEntry& p : *printers) {
    out.push_back(Status{.Name = p.Name,
                         .IsDefault = !def.empty() && p.Name == def,
                         .Problems = StatusBitProblems(p.Status, p.Attributes),
                         .Jobs = p.Jobs});
  }
  return out;
}

base::Result<std::vector<SpoolJob>> Jobs(const std::string& printer_name) {
  return win::CurrentSpooler()->Jobs(printer_name);
}

base::Result<std::optional<SpoolJob>> JobByID(const std::string& printer_name, uint32_t job_id) {
  // An unreadable queue is an error, but a readable queue without the ID gives an empty optional.
  auto jobs = Jobs(printer_name);
  if (!jobs) return base::Fail(jobs.error());
  for (const SpoolJob& j : *jobs) {
    if (j.ID == job_id) return std::optional<SpoolJob>(j);
  }
  return std::optional<SpoolJob>();
}

base::Status CancelJob(const std::string& printer_name, uint32_t job_id) {
  // The deletion goes to whichever spooler is current, so the scripted spooler in tests receives
  // it.
  return win::CurrentSpooler()->DeleteJob(printer_name, job_id);
}

}  // namespace printing
