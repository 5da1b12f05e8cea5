#include "status/board.h"

#include <utility>

namespace status {

std::string Code(const base::Error* err) {
  if (err == nullptr) return std::string(kProblemNetwork);
  const std::string& msg = err->message();
  if (msg.find("refused this agent's token") != std::string::npos) {
    return std::string(kProblemUnauthorized);
  }
  if (msg.find("requires a newer Velpadro agent") != std::string::npos) {
    return std::string(kProblemUpdateRequired);
  }
  return std::string(kProblemNetwork);
}

Board::Board(std::string version)
    : now([] { return std::chrono::system_clock::now(); }), version_(std::move(version)) {}

void Board::Connected() {
  base::SysTime t = now();
  std::lock_guard lock(mu_);
  connected_ = true;
  last_contact_ = t;
  problem_.clear();
  refined_ = false;
}

void Board::Disconnected(std::string_view code) {
  std::lock_guard lock(mu_);
  connected_ = false;
  if (code == kProblemNetwork && refined_) return;
  problem_ = std::string(code);
  refined_ = false;
}

void Board::Refine(std::string_view code) {
  std::lock_guard lock(mu_);
  if (connected_) return;
  if (problem_ == kProblemNetwork || refined_) {
    problem_ = std::string(code);
    refined_ = true;
  }
}

void Board::ClearFinding() {
  std::lock_guard lock(mu_);
  if (!connected_ && refined_) {
    problem_ = std::string(kProblemNetwork);
    refined_ = false;
  }
}

bool Board::TokenRefused() const {
  std::lock_guard lock(mu_);
  return !connected_ && problem_ == kProblemUnauthorized;
}

status::Snapshot Board::Snapshot(std::vector<PrinterStatus> printers,
                                 const base::Error* printer_err) const {
  status::Snapshot s;
  s.problems = problems;
  s.at = now();
  s.version = version_;
  s.protocol = protocol;
  s.server_url = server_url;
  s.download_url = download_url;
  s.printers = std::move(printers);
  if (printer_err != nullptr) s.printer_err = std::string(kPrintersUnavailable);
  std::lock_guard lock(mu_);
  s.connected = connected_;
  s.problem = problem_;
  s.last_contact = last_contact_;
  return s;
}

bool Board::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::string Board::problem() const {
  std::lock_guard lock(mu_);
  return problem_;
}

bool Board::refined() const {
  std::lock_guard lock(mu_);
  return refined_;
}

std::optional<base::SysTime> Board::last_contact() const {
  std::lock_guard lock(mu_);
  return last_contact_;
}

}  // namespace status
