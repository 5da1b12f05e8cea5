// The IPP reader for cupsd's answers: never crashes, and a message it
// accepts (collections aside, which requests never carry) is written and
// read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "printing/cups/ipp.h"

namespace {

using printing::ipp::Message;

bool HasCollection(const Message& m) {
  for (const auto& g : m.Groups) {
    for (const auto& a : g.Attrs) {
      for (const auto& v : a.Values) {
        if (v.Tag == printing::ipp::kBeginCollection) return true;
      }
    }
  }
  return false;
}

bool Same(const Message& a, const Message& b) {
  if (a.Code != b.Code || a.RequestID != b.RequestID || a.Groups.size() != b.Groups.size())
    return false;
  for (size_t g = 0; g < a.Groups.size(); ++g) {
    const auto& ga = a.Groups[g];
    const auto& gb = b.Groups[g];
    if (ga.Tag != gb.Tag || ga.Attrs.size() != gb.Attrs.size()) return false;
    for (size_t i = 0; i < ga.Attrs.size(); ++i) {
      const auto& x = ga.Attrs[i];
      const auto& y = gb.Attrs[i];
      if (x.Name != y.Name || x.Values.size() != y.Values.size()) return false;
      for (size_t v = 0; v < x.Values.size(); ++v) {
        const auto& p = x.Values[v];
        const auto& q = y.Values[v];
        if (p.Tag != q.Tag || p.Int != q.Int || p.Upper != q.Upper || p.Text != q.Text)
          return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = printing::ipp::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m || HasCollection(*m)) return 0;
  auto again = printing::ipp::Decode(printing::ipp::Encode(*m));
  if (!again || !Same(*m, *again)) std::abort();
  return 0;
}
