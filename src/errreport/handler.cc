#include "errreport/handler.h"

#include <map>
#include <string>

namespace errreport {

void Handler::Handle(const base::Record& r) {
  next_->Handle(r);
  if (r.level < base::Level::kError || !reporter_) return;
  std::map<std::string, std::string> attrs;
  for (const auto& a : r.attrs) attrs[a.key] = a.value;
  reporter_.Capture("error", r.msg, attrs);
}

}  // namespace errreport
