#include "errreport/handler.h"

#include <map>
#include <string>

namespace errreport {

void Handler::Handle(const base::Record& r) {
  next_->Handle(r);
  if (r.Level < base::Level::kError || !reporter_) return;
  std::map<std::string, std::string> attrs;
  for (const auto& a : r.Attrs) attrs[a.Key] = a.Value;
  reporter_.Capture("error", r.Msg, attrs);
}

}  // namespace errreport
