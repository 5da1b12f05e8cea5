// The service's own record of its hub connection, and the snapshot of the
// agent's state that the tray and the settings window read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/text.h"
#include "status/snapshot.h"

namespace status {

// Connection problem codes the board can hold.
inline constexpr std::string_view kProblemNetwork = "network";
inline constexpr std::string_view kProblemUnauthorized = "unauthorized";
inline constexpr std::string_view kProblemUpdateRequired = "update_required";
// Findings of the connection diagnosis.
inline constexpr std::string_view kNoInternet = "no_internet";
inline constexpr std::string_view kServerUnreachable = "server_unreachable";
inline constexpr std::string_view kServerError = "server_error";
inline constexpr std::string_view kConnectionBlocked = "connection_blocked";

// The "printerError" value of a snapshot whose printer query failed.
inline constexpr std::string_view kPrintersUnavailable = "printers_unavailable";

// Classifies a session failure: "unauthorized" when the message contains the
// hub client's token refusal, "update_required" when it contains its demand
// for a newer agent, otherwise (also for no error) "network". The whole
// message text is searched, so a wrapped refusal is still found.
std::string Code(const base::Error* err);
inline std::string Code(const base::Error& err) { return Code(&err); }

// One per agent process. The public fields are set once by the maker before
// the board is shared and never change afterwards; everything else is
// guarded by the board's lock. All methods are safe to call from several
// threads; none calls out of the board while holding the lock.
class Board {
 public:
  using Clock = std::function<base::SysTime()>;

  // A board that is not connected and has no problem.
  explicit Board(std::string version);

  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Set once, before the board is shared.
  std::string ServerURL;
  std::string DownloadURL;
  int Protocol = 0;
  std::vector<std::string> Problems;
  // Where the board reads the time; the system clock unless a test sets it
  // before sharing.
  Clock Now;

  // A session was established: connected, lastContact = now, no problem.
  void Connected();
  // The session ended or could not be opened, with a code from Code(). A
  // "network" failure keeps a finding of the diagnosis.
  void Disconnected(std::string_view code);
  // A finding of the connection diagnosis. Taken only while disconnected
  // with a "network" problem or an earlier finding.
  void Refine(std::string_view code);
  // The kind of failure changed: an earlier finding falls back to "network".
  void ClearFinding();
  // Whether the board is disconnected because the token was refused.
  bool TokenRefused() const;

  // The board's part of a snapshot. `printers` is copied as given; when
  // `printer_err` is set, "printerError" says "printers_unavailable". Queue
  // and NextCheck are left empty.
  status::Snapshot Snapshot(std::vector<records::PrinterStatus> printers,
                            const base::Error* printer_err = nullptr) const;

  // The connection state, for tests and logs.
  bool IsConnected() const;
  std::string Problem() const;
  bool Refined() const;
  std::optional<base::SysTime> LastContact() const;

 private:
  const std::string version_;
  mutable base::Mutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  std::optional<base::SysTime> last_contact_ GUARDED_BY(mu_);
  std::string problem_ GUARDED_BY(mu_);
  bool refined_ GUARDED_BY(mu_) = false;
};

}  // namespace status
