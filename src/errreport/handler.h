// A log handler that sits in front of the local log and hands ERROR records
// to the reporter.
#pragma once

#include <memory>

#include "base/log.h"
#include "errreport/reporter.h"

namespace errreport {

// Every record goes to `next` first; a record at ERROR or above is then
// captured as an "error" event with its message and its attributes (a later
// key overwrites an earlier one; Logger::With attributes come first in the
// record, so they count too). Holds no state that changes after it is made.
class Handler : public base::Handler {
 public:
  Handler(std::shared_ptr<base::Handler> next, Reporter reporter)
      : next_(std::move(next)), reporter_(std::move(reporter)) {}

  bool Enabled(base::Level l) const override { return next_->Enabled(l); }
  void Handle(const base::Record& r) override;

 private:
  std::shared_ptr<base::Handler> next_;
  Reporter reporter_;
};

}  // namespace errreport
