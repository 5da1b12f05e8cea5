/*
 * Checks printer settings and turns them into print-program arguments. Validate checks the copy
 * count, the four choice fields (via OneOf and the Allowed table) and the printer and tray names.
 * CheckLPOptions checks the values that become lp "-o" options, including the media name from
 * CupsMedia. CupsMedia resolves the paper fields through kCupsPaperNames and ParsePWGMedia, and
 * LPArgs uses it for "media=". The lookup tables are function-local statics built on first use.
 * Paper and Settings also convert to and from boost::json objects.
 */
#include "printing/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"

namespace printing {
namespace {

namespace bj = boost::json;

// One choice field and the exact values it accepts; the comparison is byte for byte, so "Simplex"
// or "FIT" do not match.
struct Choice {
  std::string_view Field;
  std::vector<std::string_view> Values;
};

const std::vector<Choice>& Allowed() {
  static const std::vector<Choice> table = {
      {"duplex", {"simplex", "duplexlong", "duplexshort"}},
      {"color", {"color", "monochrome"}},
      {"scale", {"noscale", "shrink", "fit"}},
      {"orientation", {"portrait", "landscape"}},
  };
  return table;
}

// Links a PWG media name to its label. CupsMedia uses it from label to PWG name, and ParsePWGMedia
// from PWG name to label.
struct PaperName {
  std::string_view PWG;
  std::string_view Label;
};

// PWG media names that have a plain label; their sizes follow from the name.
constexpr PaperName kCupsPaperNames[] = {
    {"na_letter_8.5x11in", "Letter"},
    {"na_legal_8.5x14in", "Legal"},
    {"na_executive_7.25x10.5in", "Executive"},
    {"na_invoice_5.5x8.5in", "Statement"},
    {"na_foolscap_8.5x13in", "Foolscap"},
    {"iso_a4_210x297mm", "A4"},
    {"iso_a5_148x210mm", "A5"},
    {"iso_a6_105x148mm", "A6"},
    {"iso_b5_176x250mm", "B5"},
    {"jis_b5_182x257mm", "B5 (JIS)"},
    {"na_number-10_4.125x9.5in", "Envelope #10"},
    {"na_monarch_3.875x7.5in", "Envelope Monarch"},
    {"iso_dl_110x220mm", "Envelope DL"},
    {"iso_c5_162x229mm", "Envelope C5"},
};

// A whole PWG self-describing media name: class, size name, then the size.
// Anchored at both ends, so a name can carry nothing else (no spaces, no
// "=", which lp would read as further options).
const base::Regex& PWGSize() {
  // Groups 1 and 2 are width and height, each up to six whole digits with an optional fraction of
  // up to six digits; group 3 is the unit. For example "iso_a4_210x297mm" gives "210", "297",
  // "mm"; "cm" never matches.
  static const base::Regex re(
      R"([a-z0-9]+_[a-z0-9._-]+_(\d{1,6}(?:\.\d{1,6})?)x(\d{1,6}(?:\.\d{1,6})?)(mm|in))");
  return re;
}

// The form of a value that lp passes on as one "-o name=value": CUPS
// splits the option text at spaces and reads "=" as a further option.
const base::Regex& LpValue() {
  // The first character must be a letter or digit, so a value cannot begin with '-' or '.'. Length
  // is 1 to 200 bytes, and spaces and '=' are excluded.
  static const base::Regex re(R"([A-Za-z0-9][A-Za-z0-9._-]{0,199})");
  return re;
}

// ASCII control bytes 0–31 and DEL; bytes of 128 and above pass, so UTF-8 names are accepted.
bool IsControl(unsigned char c) { return c < 32 || c == 127; }

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

// Empty passes (the default printer, no tray). A comma in Tray would split the comma-joined
// -print-settings list that SumatraArgs builds.
base::Status CheckName(const std::string& name) {
  if (name.empty()) return base::Ok();
  if (name.size() > 200 || name.find_first_of("\",") != std::string::npos || HasControl(name)) {
    return base::Failf("name {} cannot be used", base::Quote(name));
  }
  return base::Ok();
}

// Half away from zero, as std::round does. None for a number that does not
// parse or gives more than 100 m: a media name is outside input, and no
// number in it may end the process.
std::optional<int64_t> ToTenths(std::string_view number, int factor) {
  // from_chars must consume the whole text. !(v >= 0) rejects negative values and NaN, and 1e6
  // tenths is 100 m. Example: "8.5" inches with factor 254 gives 2159; "4.125" gives 1047.75,
  // which rounds to 1048.
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size() || !(v >= 0) || v * factor > 1e6)
    return std::nullopt;
  return static_cast<int64_t>(std::round(v * factor));
}

// Shortest decimal form of tenths of a millimetre in millimetres.
std::string Millimetres(int64_t tenths) {
  // fmt's "{}" prints a double in its shortest round-trip form: 1016 gives "101.6", 2000 gives
  // "200".
  return fmt::format("{}", static_cast<double>(tenths) / 10.0);
}

}  // namespace

// Sizes are in tenths of a millimetre, like every Paper.
const std::vector<Paper>& StandardPapers() {
  static const std::vector<Paper> papers = {
      {"A4", 2100, 2970},
      {"Letter", 2159, 2794},
      {"4 x 6 in", 1016, 1524},
  };
  return papers;
}

// An empty value passes. A field with no row in Allowed accepts no non-empty value.
base::Status OneOf(std::string_view field, std::string_view value) {
  if (value.empty()) return base::Ok();
  for (const Choice& c : Allowed()) {
    if (c.Field != field) continue;
    for (std::string_view v : c.Values) {
      if (v == value) return base::Ok();
    }
  }
  return base::Failf("{} {} is not a print setting", field, base::Quote(value));
}

base::Status Settings::Validate() const {
  // The bounds are inclusive: 0 and 20 pass, -1 and 21 fail.
  if (Copies < 0 || Copies > 20) return base::Failf("copies {} is out of range", Copies);
  // The order of this array decides which field's error is reported when several are wrong.
  const std::pair<std::string_view, const std::string*> choices[] = {
      {"duplex", &Duplex}, {"color", &Color}, {"scale", &Scale}, {"orientation", &Orientation}};
  for (const auto& [field, value] : choices) {
    if (auto st = OneOf(field, *value); !st) return st;
  }
  // Paper fields are not checked here; RequirePaperSize covers them.
  if (auto st = CheckName(PrinterName); !st) return st;
  return CheckName(Tray);
}

base::Status Settings::CheckLPOptions() const {
  // CupsMedia is computed here so that the exact "media=" value LPArgs will send is what gets
  // checked, e.g. "Custom.101.6x152.4mm".
  const std::pair<std::string_view, std::string> values[] = {{"paper size", CupsMedia()},
                                                             {"tray", Tray}};
  for (const auto& [what, value] : values) {
    // Empty values are skipped because LPArgs adds no option for them; FullMatch's empty result
    // counts as a mismatch.
    if (!value.empty() && !LpValue().FullMatch(value).value_or(false)) {
      return base::Failf("{} {} cannot be used", what, base::Quote(value));
    }
  }
  return base::Ok();
}

base::Status Settings::RequirePaperSize() const {
  // A name of only spaces is rejected through TrimSpace before the length and control-byte checks.
  if (base::TrimSpace(PaperSize).empty() || PaperSize.size() > 200 || HasControl(PaperSize)) {
    return base::Failf("paper size {} cannot be used", base::Quote(PaperSize));
  }
  // Each side must lie within 100–10000 tenths, that is 10 mm to 1 m, inclusive.
  if (PaperWidth < 100 || PaperWidth > 10000 || PaperHeight < 100 || PaperHeight > 10000) {
    return base::Failf("paper size {}x{} is out of range", PaperWidth, PaperHeight);
  }
  return base::Ok();
}

// The printer comes first, then one comma-joined settings list. Example: Copies 2, Color
// "monochrome", Scale "fit", Tray "Tray 2" gives "2x,monochrome,fit,bin=Tray 2". The paper fields
// are never used.
std::vector<std::string> Settings::SumatraArgs(const std::string& pdf_path) const {
  std::vector<std::string> args;
  if (PrinterName.empty()) {
    args.push_back("-print-to-default");
  } else {
    args.push_back("-print-to");
    args.push_back(PrinterName);
  }
  std::vector<std::string> items;
  // 0 and 1 copies both add no item.
  if (Copies > 1) items.push_back(fmt::format("{}x", Copies));
  // The order is fixed (duplex, color, scale, orientation) whatever the order of the fields.
  // Values go in as stored, so it is Validate that restricts them.
  for (const std::string* v : {&Duplex, &Color, &Scale, &Orientation}) {
    if (!v->empty()) items.push_back(*v);
  }
  if (!Tray.empty()) items.push_back("bin=" + Tray);
  // With no items, the -print-settings flag itself is left out.
  if (!items.empty()) {
    args.push_back("-print-settings");
    args.push_back(fmt::format("{}", fmt::join(items, ",")));
  }
  args.push_back("-silent");
  args.push_back(pdf_path);
  return args;
}

std::vector<std::string> Settings::LPArgs(const std::string& pdf_path,
                                          const std::string& title) const {
  // A field and its value-to-option pairs. A value with no pair, empty or unknown, adds no option.
  struct Row {
    const std::string* Value;
    std::vector<std::pair<std::string_view, std::string_view>> Options;
  };
  const Row rows[] = {
      {&Duplex,
       {{"simplex", "sides=one-sided"},
        {"duplexlong", "sides=two-sided-long-edge"},
        {"duplexshort", "sides=two-sided-short-edge"}}},
      {&Color,
       {{"color", "print-color-mode=color"}, {"monochrome", "print-color-mode=monochrome"}}},
      {&Scale,
       {{"noscale", "print-scaling=none"},
        {"shrink", "print-scaling=auto-fit"},
        {"fit", "print-scaling=fit"}}},
      {&Orientation,
       {{"portrait", "orientation-requested=3"}, {"landscape", "orientation-requested=4"}}},
  };
  std::vector<std::string> args;
  if (!PrinterName.empty()) {
    args.push_back("-d");
    args.push_back(PrinterName);
  }
  if (Copies >= 2) {
    args.push_back("-n");
    args.push_back(std::to_string(Copies));
  }
  // "-t" and the title are always present, even when the title is empty.
  args.push_back("-t");
  args.push_back(title);
  for (const Row& row : rows) {
    for (const auto& [value, option] : row.Options) {
      if (*row.Value == value) {
        args.push_back("-o");
        args.push_back(std::string(option));
      }
    }
  }
  // The media option is added only when CupsMedia gives a name.
  if (std::string media = CupsMedia(); !media.empty()) {
    args.push_back("-o");
    args.push_back("media=" + media);
  }
  if (!Tray.empty()) {
    args.push_back("-o");
    args.push_back("media-source=" + Tray);
  }
  // "--" ends lp's options, so a path that starts with '-' is still read as a file.
  args.push_back("--");
  args.push_back(pdf_path);
  return args;
}

// There are three steps, in order. First, a label whose table size equals the fields exactly gives
// its PWG name ("A4" 2100x2970 gives iso_a4_210x297mm). Second, a PaperSize that is itself a PWG
// name is returned whatever the fields say. Last, positive fields give "Custom.WxHmm" ("A4"
// 2000x2970 gives Custom.200x297mm).
std::string Settings::CupsMedia() const {
  for (const PaperName& row : kCupsPaperNames) {
    if (row.Label != PaperSize) continue;
    auto p = ParsePWGMedia(row.PWG);
    if (p && p->Width == PaperWidth && p->Height == PaperHeight) return std::string(row.PWG);
  }
  if (ParsePWGMedia(PaperSize)) return PaperSize;
  if (PaperWidth > 0 && PaperHeight > 0) {
    return fmt::format("Custom.{}x{}mm", Millimetres(PaperWidth), Millimetres(PaperHeight));
  }
  return "";
}

std::optional<Paper> ParsePWGMedia(std::string_view name) {
  // "custom_" names would match the pattern but are refused first.
  if (base::StartsWith(name, "custom_")) return std::nullopt;
  std::vector<std::string> groups;
  if (!PWGSize().FullMatch(name, &groups).value_or(false)) return std::nullopt;
  const std::string& w = groups[0];
  const std::string& h = groups[1];
  const std::string& unit = groups[2];
  // Only "mm" and "in" can reach here, so anything that is not "in" is millimetres: 254 tenths per
  // inch, 10 per millimetre.
  int factor = unit == "in" ? 254 : 10;
  auto width = ToTenths(w, factor);
  auto height = ToTenths(h, factor);
  if (!width || !height) return std::nullopt;
  Paper p;
  p.Width = *width;
  p.Height = *height;
  for (const PaperName& row : kCupsPaperNames) {
    if (row.PWG == name) p.Name = std::string(row.Label);
  }
  // A name without a label keeps its digits as written: "om_small-photo_100x150mm" gives "100 ×
  // 150 mm".
  if (p.Name.empty()) p.Name = fmt::format("{} \u00d7 {} {}", w, h, unit);
  return p;
}

void PrintTo(const Paper& p, std::ostream* os) {
  *os << p.Name << " " << p.Width << "x" << p.Height;
}

// Keys are written in insertion order: name, width, height.
bj::object PaperToJSON(const Paper& p) {
  bj::object o;
  o["name"] = p.Name;
  o["width"] = p.Width;
  o["height"] = p.Height;
  return o;
}

base::Result<Paper> PaperFromJSON(const bj::value& v) {
  if (!v.is_object())
    return base::Failf("json: cannot unmarshal {} into a paper", base::json::TypeName(v));
  const bj::object& o = v.get_object();
  Paper p;
  // The first field that fails to read ends the conversion with that error.
  if (auto st = base::json::Read(o, "name", p.Name); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "width", p.Width); !st) return base::Fail(st.error());
  if (auto st = base::json::Read(o, "height", p.Height); !st) return base::Fail(st.error());
  return p;
}

// boost::json::object keeps insertion order, so the serialized keys follow the fields, empty
// strings included.
bj::object SettingsToJSON(const Settings& s) {
  bj::object o;
  o["printerName"] = s.PrinterName;
  o["copies"] = s.Copies;
  o["duplex"] = s.Duplex;
  o["color"] = s.Color;
  o["tray"] = s.Tray;
  o["scale"] = s.Scale;
  o["orientation"] = s.Orientation;
  o["paperSize"] = s.PaperSize;
  o["paperWidth"] = s.PaperWidth;
  o["paperHeight"] = s.PaperHeight;
  return o;
}

// Text keys are read first, then numbers. The first failing key returns its error and discards the
// rest.
base::Result<Settings> SettingsFromJSON(const bj::value& v) {
  if (!v.is_object()) {
    return base::Failf("json: cannot unmarshal {} into printer settings", base::json::TypeName(v));
  }
  const bj::object& o = v.get_object();
  Settings s;
  const std::pair<std::string_view, std::string*> texts[] = {{"printerName", &s.PrinterName},
                                                             {"duplex", &s.Duplex},
                                                             {"color", &s.Color},
                                                             {"tray", &s.Tray},
                                                             {"scale", &s.Scale},
                                                             {"orientation", &s.Orientation},
                                                             {"paperSize", &s.PaperSize}};
  for (const auto& [key, field] : texts) {
    if (auto st = base::json::Read(o, key, *field); !st) return base::Fail(st.error());
  }
  // The numbers are read into int64_t; a JSON string such as "2" for copies fails.
  const std::pair<std::string_view, int64_t*> numbers[] = {
      {"copies", &s.Copies}, {"paperWidth", &s.PaperWidth}, {"paperHeight", &s.PaperHeight}};
  for (const auto& [key, field] : numbers) {
    if (auto st = base::json::Read(o, key, *field); !st) return base::Fail(st.error());
  }
  return s;
}

}  // namespace printing
