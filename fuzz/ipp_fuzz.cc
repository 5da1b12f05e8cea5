// The IPP reader for cupsd's answers: never crashes; a message it accepts
// gives every attribute and collection member at least one value and stays
// within the reader's limits; and (collections aside, which requests never
// carry) it is written and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "printing/cups/ipp.h"

namespace {

using printing::ipp::Message;

using printing::ipp::Attribute;

// Whether `attrs` and the members of their collections each have at least
// one value; adds up the attributes and values seen.
bool AllHaveValues(const std::vector<Attribute>& attrs, size_t& n_attrs, size_t& n_values) {
  for (const Attribute& a : attrs) {
    ++n_attrs;
    n_values += a.Values.size();
    if (a.Values.empty() || a.Values.size() > printing::ipp::kMaxValuesPerAttribute) return false;
    for (const auto& v : a.Values) {
      if (!AllHaveValues(v.Members, n_attrs, n_values)) return false;
    }
  }
  return true;
}

bool WellFormed(const Message& m) {
  size_t n_attrs = 0, n_values = 0;
  for (const auto& g : m.Groups) {
    if (!AllHaveValues(g.Attrs, n_attrs, n_values)) return false;
  }
  return n_attrs <= printing::ipp::kMaxAttributes && n_values <= printing::ipp::kMaxValues;
}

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
  if (!m) return 0;
  if (!WellFormed(*m)) std::abort();
  if (HasCollection(*m)) return 0;
  auto again = printing::ipp::Decode(printing::ipp::Encode(*m));
  if (!again || !Same(*m, *again)) std::abort();
  return 0;
}
