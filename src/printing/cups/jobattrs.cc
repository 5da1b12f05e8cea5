/*
 * Turns the lp-style arguments of a Settings into IPP job attributes and merges in a printer's
 * "-default" attributes. JobAttributes walks the LPArgs list and turns each -n value and each -o
 * name=value pair into one attribute, typed by OptionTag. WithPrinterDefaults then adds a printer
 * default of a simple type under its name without "-default" wherever no attribute of that name
 * was chosen, and sorts the result by name, ignoring case.
 */
#include "printing/cups/jobattrs.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace printing {
namespace {

// The IPP types of the options LPArgs gives; every other one is a keyword.
uint8_t OptionTag(std::string_view name) {
  if (name == "copies") return ipp::kInteger;
  if (name == "orientation-requested") return ipp::kEnum;
  return ipp::kKeyword;
}

ipp::Attribute Option(std::string name, std::string_view value) {
  uint8_t tag = OptionTag(name);
  ipp::Value v{.Tag = tag};
  if (tag == ipp::kKeyword) {
    v.Text = std::string(value);
  } else {
    // atoi reads only leading digits and gives 0 for text that is not a number, so "3x" becomes 3
    // and "abc" becomes 0.
    v.Int = std::atoi(std::string(value).c_str());
  }
  return ipp::Attribute{.Name = std::move(name), .Values = {std::move(v)}};
}

// The tags whose defaults WithPrinterDefaults copies; any other tag, no-value and collections
// among them, gives false.
bool SimpleType(uint8_t tag) {
  switch (tag) {
    case ipp::kInteger:
    case ipp::kBoolean:
    case ipp::kEnum:
    case ipp::kRange:
    case ipp::kKeyword:
    case ipp::kName:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<ipp::Attribute> JobAttributes(const Settings& s) {
  std::vector<ipp::Attribute> out;
  const std::vector<std::string> args = s.LPArgs("", "");
  // The bound keeps each flag's value args[++i] in range; a flag given last, with no value after
  // it, is never read.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "-n") {
      out.push_back(Option("copies", args[++i]));
    } else if (args[i] == "-o") {
      const std::string& opt = args[++i];
      size_t eq = opt.find('=');
      // An -o without '=' adds nothing; the split is at the first '=', so "a=b=c" gives name "a"
      // and value "b=c".
      if (eq != std::string::npos) out.push_back(Option(opt.substr(0, eq), opt.substr(eq + 1)));
    } else if (args[i] == "-d" || args[i] == "-t") {
      ++i;  // the printer and the title travel as operation attributes
    }
  }
  return out;
}

std::vector<ipp::Attribute> WithPrinterDefaults(std::vector<ipp::Attribute> chosen,
                                                const ipp::Message& defaults) {
  constexpr std::string_view kSuffix = "-default";
  auto chosen_has = [&](std::string_view name) {
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const ipp::Attribute& a) { return base::EqualFold(a.Name, name); });
  };
  std::vector<ipp::Attribute> out = chosen;
  for (const ipp::Group& g : defaults.Groups) {
    if (g.Tag != ipp::kPrinterGroup) continue;
    for (const ipp::Attribute& a : g.Attrs) {
      // A name that is only "-default" would leave an empty base name.
      if (!base::EndsWith(a.Name, kSuffix) || a.Name.size() == kSuffix.size()) continue;
      if (base::StartsWith(a.Name, "notify-") || base::StartsWith(a.Name, "print-quality-"))
        continue;
      if (a.Values.empty() || !SimpleType(a.Values[0].Tag)) continue;
      std::string name = a.Name.substr(0, a.Name.size() - kSuffix.size());
      if (chosen_has(name)) continue;
      // Also drops a later printer default whose base name matches an earlier one but for case, so
      // the first one kept wins.
      if (std::any_of(out.begin(), out.end(),
                      [&](const ipp::Attribute& o) { return base::EqualFold(o.Name, name); }))
        continue;
      out.push_back(ipp::Attribute{.Name = std::move(name), .Values = a.Values});
    }
  }
  // Stable, so names equal but for case keep the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [](const ipp::Attribute& x, const ipp::Attribute& y) {
    return base::AsciiLower(x.Name) < base::AsciiLower(y.Name);
  });
  return out;
}

}  // namespace printing
