/*
 * Keeps the agent's connection state behind one lock and turns it, with the fixed public fields,
 * into a status snapshot. Session events arrive as Connected and Disconnected, and diagnosis
 * findings as Refine and ClearFinding. A finding may replace only a plain "network" problem or an
 * earlier finding. Code maps a session error to the problem code that Disconnected takes.
 */
#include "status/board.h"

#include <utility>

namespace status {

std::string Code(const base::Error* err) {
  if (err == nullptr) return std::string(kProblemNetwork);
  const std::string& msg = err->Message();
  if (msg.find("refused this agent's token") != std::string::npos) {
    return std::string(kProblemUnauthorized);
  }
  if (msg.find("requires a newer Velpadro agent") != std::string::npos) {
    return std::string(kProblemUpdateRequired);
  }
  return std::string(kProblemNetwork);
}

Board::Board(std::string version)
    : Now([] { return std::chrono::system_clock::now(); }), version_(std::move(version)) {}

void Board::Connected() {
  // The clock is read before the lock is taken, so a clock set by a test never runs while the lock
  // is held.
  base::SysTime t = Now();
  base::MutexLock lock(mu_);
  connected_ = true;
  last_contact_ = t;
  problem_.clear();
  refined_ = false;
}

void Board::Disconnected(std::string_view code) {
  base::MutexLock lock(mu_);
  connected_ = false;
  // A fresh "network" failure keeps a finding already made: after Disconnected("network") and
  // Refine("no_internet"), another Disconnected("network") still leaves "no_internet".
  if (code == kProblemNetwork && refined_) return;
  problem_ = std::string(code);
  refined_ = false;
}

void Board::Refine(std::string_view code) {
  base::MutexLock lock(mu_);
  if (connected_) return;
  // An "unauthorized" or "update_required" problem ignores findings, and so does the empty problem
  // of a board that was never disconnected.
  if (problem_ == kProblemNetwork || refined_) {
    problem_ = std::string(code);
    refined_ = true;
  }
}

void Board::ClearFinding() {
  base::MutexLock lock(mu_);
  if (!connected_ && refined_) {
    problem_ = std::string(kProblemNetwork);
    refined_ = false;
  }
}

bool Board::TokenRefused() const {
  base::MutexLock lock(mu_);
  return !connected_ && problem_ == kProblemUnauthorized;
}

status::Snapshot Board::Snapshot(std::vector<records::PrinterStatus> printers,
                                 const base::Error* printer_err) const {
  status::Snapshot s;
  s.Problems = Problems;
  s.At = Now();
  s.Version = version_;
  s.Protocol = Protocol;
  s.ServerURL = ServerURL;
  s.DownloadURL = DownloadURL;
  s.Printers = std::move(printers);
  if (printer_err != nullptr) s.PrinterErr = std::string(kPrintersUnavailable);
  base::MutexLock lock(mu_);
  s.Connected = connected_;
  s.Problem = problem_;
  s.LastContact = last_contact_;
  return s;
}

bool Board::IsConnected() const {
  base::MutexLock lock(mu_);
  return connected_;
}

std::string Board::Problem() const {
  base::MutexLock lock(mu_);
  return problem_;
}

bool Board::Refined() const {
  base::MutexLock lock(mu_);
  return refined_;
}

std::optional<base::SysTime> Board::LastContact() const {
  base::MutexLock lock(mu_);
  return last_contact_;
}

}  // namespace status
