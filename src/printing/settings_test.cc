/*
 * Table-driven tests of Settings. They cover Validate's messages, the bounds of RequirePaperSize,
 * the exact SumatraArgs and LPArgs lists, how CupsMedia chooses a name, lp option values that
 * cannot smuggle in further options, ParsePWGMedia parsing and round trips, StandardPapers, and
 * JSON. Most compare whole error texts through ErrorOf.
 */
#include "printing/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace printing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Success maps to "", so each Want is "" for a pass and the full message otherwise.
std::string ErrorOf(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(Settings, Validate) {
  struct Case {
    const char* What;
    Settings S;
    std::string Want;  // "" passes
  };
  // Starts from a default Settings and applies one edit, so each case differs from the defaults
  // only in what it names.
  auto with = [](auto edit) {
    Settings s;
    edit(s);
    return s;
  };
  // Copies at 0 and 20 pass while 21 and -1 fail, so both range ends are pinned. "Simplex" and
  // "FIT" show that choice matching is case-sensitive. The name cases pin each rejected byte class
  // and the 200-byte limit, for Tray as well as PrinterName.
  const std::vector<Case> cases = {
      {"copies 0", with([](Settings& s) { s.Copies = 0; }), ""},
      {"copies 1", with([](Settings& s) { s.Copies = 1; }), ""},
      {"copies 20", with([](Settings& s) { s.Copies = 20; }), ""},
      {"copies 21", with([](Settings& s) { s.Copies = 21; }), "copies 21 is out of range"},
      {"copies -1", with([](Settings& s) { s.Copies = -1; }), "copies -1 is out of range"},
      {"capital duplex", with([](Settings& s) { s.Duplex = "Simplex"; }),
       "duplex \"Simplex\" is not a print setting"},
      {"color", with([](Settings& s) { s.Color = "grey"; }),
       "color \"grey\" is not a print setting"},
      {"scale", with([](Settings& s) { s.Scale = "FIT"; }), "scale \"FIT\" is not a print setting"},
      {"orientation", with([](Settings& s) { s.Orientation = "up"; }),
       "orientation \"up\" is not a print setting"},
      {"all choices", with([](Settings& s) {
         // All four choice fields at allowed values pass together.
         s.Duplex = "duplexshort";
         s.Color = "monochrome";
         s.Scale = "shrink";
         s.Orientation = "landscape";
       }),
       ""},
      {"comma", with([](Settings& s) { s.PrinterName = "a,b"; }), "name \"a,b\" cannot be used"},
      {"quote", with([](Settings& s) { s.PrinterName = "a\"b"; }),
       "name \"a\\\"b\" cannot be used"},
      {"tab", with([](Settings& s) { s.PrinterName = "a\tb"; }), "name \"a\\tb\" cannot be used"},
      {"del", with([](Settings& s) { s.PrinterName = "a\x7f"; }), "name \"a\\x7f\" cannot be used"},
      {"200 bytes", with([](Settings& s) { s.PrinterName = std::string(200, 'p'); }), ""},
      {"201 bytes", with([](Settings& s) { s.PrinterName = std::string(201, 'p'); }),
       "name \"" + std::string(201, 'p') + "\" cannot be used"},
      {"tray 201 bytes", with([](Settings& s) { s.Tray = std::string(201, 't'); }),
       "name \"" + std::string(201, 't') + "\" cannot be used"},
      {"tray newline", with([](Settings& s) { s.Tray = "Tray\n1"; }),
       "name \"Tray\\n1\" cannot be used"},
      {"paper fields ignored", with([](Settings& s) {
         // Validate ignores the paper fields, so an empty size passes here.
         s.PaperSize = "";
         s.PaperWidth = 0;
       }),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.S.Validate()), c.Want) << c.What;
}

TEST(Settings, RequirePaperSize) {
  struct Case {
    std::string Name;
    int64_t W, H;
    std::string Want;
  };
  // "   " fails through trimming and "" fails as empty. A name of 201 bytes or one holding byte
  // 0x01 fails. Widths of 99 and heights of 10001 fall outside 100–10000, while exactly 100x10000
  // passes.
  const std::vector<Case> cases = {
      {"   ", 2100, 2970, "paper size \"   \" cannot be used"},
      {"", 2100, 2970, "paper size \"\" cannot be used"},
      {std::string(201, 'x'), 2100, 2970,
       "paper size \"" + std::string(201, 'x') + "\" cannot be used"},
      {"A\x01", 2100, 2970, "paper size \"A\\x01\" cannot be used"},
      {"A4", 99, 2970, "paper size 99x2970 is out of range"},
      {"A4", 2100, 10001, "paper size 2100x10001 is out of range"},
      {"A4", 100, 10000, ""},
  };
  for (const Case& c : cases) {
    Settings s;
    s.PaperSize = c.Name;
    s.PaperWidth = c.W;
    s.PaperHeight = c.H;
    // Each case is labelled by its paper name.
    EXPECT_EQ(ErrorOf(s.RequirePaperSize()), c.Want) << c.Name;
  }
}

// SumatraPDF's command line: the printer, then the -print-settings list in
// its fixed order (copies, duplex, colour, scale, orientation, tray); the
// paper is never passed.
TEST(Settings, SumatraArgs) {
  struct Case {
    const char* What;
    Settings S;
    std::vector<std::string> Want;
  };
  // In the worked example, Copies 2 gives "2x", the empty Duplex and Orientation add nothing, and
  // the tray becomes "bin=Tray 2". The A4 paper fields add no argument at all.
  const std::vector<Case> cases = {
      {"one copy, nothing chosen", {.Copies = 1}, {"-print-to-default", "-silent", "/t/x.pdf"}},
      {"copies 0 adds no copy item", {.Copies = 0}, {"-print-to-default", "-silent", "/t/x.pdf"}},
      {"the worked example",
       {.PrinterName = "Label Printer",
        .Copies = 2,
        .Color = "monochrome",
        .Tray = "Tray 2",
        .Scale = "fit",
        .PaperSize = "A4",
        .PaperWidth = 2100,
        .PaperHeight = 2970},
       {"-print-to", "Label Printer", "-print-settings", "2x,monochrome,fit,bin=Tray 2", "-silent",
        "/t/x.pdf"}},
      {"every choice, in the list's order whatever the fields' order",
       {.Copies = 20,
        .Duplex = "duplexshort",
        .Color = "color",
        .Tray = "Manual Feed",
        .Scale = "noscale",
        .Orientation = "portrait"},
       {"-print-to-default", "-print-settings",
        "20x,duplexshort,color,noscale,portrait,bin=Manual Feed", "-silent", "/t/x.pdf"}},
      {"one copy is no item",
       {.PrinterName = "HP", .Copies = 1, .Duplex = "simplex", .Orientation = "landscape"},
       {"-print-to", "HP", "-print-settings", "simplex,landscape", "-silent", "/t/x.pdf"}},
      {"a tray alone",
       {.Tray = "Tray 2"},
       {"-print-to-default", "-print-settings", "bin=Tray 2", "-silent", "/t/x.pdf"}},
      {"shrink and duplexlong",
       {.Copies = 3, .Duplex = "duplexlong", .Scale = "shrink"},
       {"-print-to-default", "-print-settings", "3x,duplexlong,shrink", "-silent", "/t/x.pdf"}},
      {"the paper alone passes nothing",
       {.PrinterName = "Étiquettes Zebra",
        .PaperSize = "4 x 6 in",
        .PaperWidth = 1016,
        .PaperHeight = 1524},
       {"-print-to", "Étiquettes Zebra", "-silent", "/t/x.pdf"}},
  };
  for (const Case& c : cases) {
    // The path always follows "-silent" at the end.
    EXPECT_EQ(c.S.SumatraArgs("/t/x.pdf"), c.Want) << c.What;
  }
}

TEST(Settings, LPArgs) {
  Settings plain;
  plain.Copies = 1;
  // One copy adds no "-n" and an empty printer adds no "-d", but the empty title is still passed
  // after "-t".
  EXPECT_THAT(plain.LPArgs("/p.pdf", ""), ElementsAre("-t", "", "--", "/p.pdf"));

  Settings s;
  s.PrinterName = "Labels";
  s.Copies = 3;
  s.Duplex = "duplexlong";
  s.Color = "color";
  s.Scale = "shrink";
  s.Orientation = "landscape";
  s.Tray = "tray-2";
  s.PaperSize = "A4";
  s.PaperWidth = 2100;
  s.PaperHeight = 2970;
  // Expected order: printer, copies, title, then choice options in row order (duplex, color,
  // scale, orientation), then media, then tray. A4 at 2100x2970 resolves to iso_a4_210x297mm, and
  // the path beginning "/t/-" still follows "--".
  EXPECT_THAT(s.LPArgs("/t/-x.pdf", "Invoice #1"),
              ElementsAreArray<std::string>({"-d", "Labels",
                                             "-n", "3",
                                             "-t", "Invoice #1",
                                             "-o", "sides=two-sided-long-edge",
                                             "-o", "print-color-mode=color",
                                             "-o", "print-scaling=auto-fit",
                                             "-o", "orientation-requested=4",
                                             "-o", "media=iso_a4_210x297mm",
                                             "-o", "media-source=tray-2",
                                             "--", "/t/-x.pdf"}));

  // Each remaining choice value reaches its option.
  struct Row {
    // A member pointer lets one loop set a different field in each row.
    std::string Settings::*Field;
    std::string Value, Option;
  };
  const std::vector<Row> rows = {
      {&Settings::Duplex, "simplex", "sides=one-sided"},
      {&Settings::Duplex, "duplexshort", "sides=two-sided-short-edge"},
      {&Settings::Color, "monochrome", "print-color-mode=monochrome"},
      {&Settings::Scale, "noscale", "print-scaling=none"},
      {&Settings::Scale, "fit", "print-scaling=fit"},
      {&Settings::Orientation, "portrait", "orientation-requested=3"},
  };
  for (const Row& r : rows) {
    Settings one;
    // Only that field is set on a default Settings, so the list has just "-t", the title, one
    // "-o", "--" and the path.
    one.*(r.Field) = r.Value;
    EXPECT_THAT(one.LPArgs("/f.pdf", "t"), ElementsAre("-t", "t", "-o", r.Option, "--", "/f.pdf"))
        << r.Value;
  }
}

TEST(Settings, CupsMedia) {
  struct Case {
    std::string Name;
    int64_t W, H;
    std::string Want;
  };
  // "A4" at 2000 wide matches the label but not the size and is not a PWG name, so it becomes
  // Custom.200x297mm. Envelope #10 matches because 4.125 in rounds to 1048 and 9.5 in is 2413.
  // "iso_a5_..." is returned despite 1x2, since fields are ignored for a PWG name. "custom_" falls
  // to a custom size. "4 x 6 in" has no table label. A zero width gives "".
  const std::vector<Case> cases = {
      {"A4", 2100, 2970, "iso_a4_210x297mm"},
      {"A4", 2000, 2970, "Custom.200x297mm"},
      {"Letter", 2159, 2794, "na_letter_8.5x11in"},
      {"Envelope #10", 1048, 2413, "na_number-10_4.125x9.5in"},
      {"iso_a5_148x210mm", 1, 2, "iso_a5_148x210mm"},
      {"custom_100x150mm", 1000, 1500, "Custom.100x150mm"},
      {"4 x 6 in", 1016, 1524, "Custom.101.6x152.4mm"},
      {"Whatever", 0, 1524, ""},
      {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    Settings s;
    s.PaperSize = c.Name;
    s.PaperWidth = c.W;
    s.PaperHeight = c.H;
    EXPECT_EQ(s.CupsMedia(), c.Want) << c.Name;
  }
}

// Values that reach lp as "-o name=value" must be one CUPS value each: a
// space or "=" would smuggle in further options (copies beyond the cap).
TEST(Settings, LPOptionValuesMustBeSingleValues) {
  struct Case {
    std::string What;
    std::function<void(Settings&)> Set;
    std::string Want;
  };
  // The "injected paper" text is not a whole PWG name, so CupsMedia falls back to Custom.210x297mm
  // from the A4 fields set below, which passes LpValue. The spaced and "=" trays fail LpValue
  // itself.
  const std::vector<Case> cases = {
      {"plain", [](Settings&) {}, ""},
      {"keyword tray", [](Settings& s) { s.Tray = "tray-2"; }, ""},
      {"custom size",
       [](Settings& s) {
         s.PaperSize = "Label";
         s.PaperWidth = 1000;
         s.PaperHeight = 1500;
       },
       ""},
      // Not a PWG name any more once the whole name must match: its size
      // goes as a custom size, and the rest of the text nowhere.
      {"injected paper", [](Settings& s) { s.PaperSize = "A4 copies=99 number-up=4 x_210x297mm"; },
       ""},
      {"tray with space", [](Settings& s) { s.Tray = "Tray 2 copies=99"; },
       "tray \"Tray 2 copies=99\" cannot be used"},
      {"tray with equals", [](Settings& s) { s.Tray = "a=b"; }, "tray \"a=b\" cannot be used"},
  };
  for (const Case& c : cases) {
    Settings s;
    // Every case starts from valid A4 fields before its own edit.
    s.PaperSize = "A4";
    s.PaperWidth = 2100;
    s.PaperHeight = 2970;
    c.Set(s);
    auto st = s.CheckLPOptions();
    EXPECT_EQ(st ? "" : st.error().Message(), c.Want) << c.What;
    // Only accepted settings have their arguments scanned for "copies=".
    if (!st) continue;
    for (const std::string& arg : s.LPArgs("/p.pdf", "job")) {
      EXPECT_EQ(arg.find("copies="), std::string::npos) << c.What << ": " << arg;
    }
  }
}

TEST(Settings, ParsePWGMedia) {
  struct Case {
    std::string Name;
    std::optional<Paper> Want;
  };
  // 7.25 in × 254 = 1841.5, which rounds half away from zero to 1842. 3.875 × 254 = 984.25 gives
  // 984. "na_index-4x6" has no label, hence "4 × 6 in". The 401-digit number exceeds the pattern's
  // six digits, and 999999 mm is 9999990 tenths, above the 1e6 limit. Trailing text fails the
  // anchoring.
  const std::vector<Case> cases = {
      {"iso_a4_210x297mm", Paper{"A4", 2100, 2970}},
      {"na_index-4x6_4x6in", Paper{"4 \u00d7 6 in", 1016, 1524}},
      {"na_executive_7.25x10.5in", Paper{"Executive", 1842, 2667}},
      {"na_number-10_4.125x9.5in", Paper{"Envelope #10", 1048, 2413}},
      {"na_monarch_3.875x7.5in", Paper{"Envelope Monarch", 984, 1905}},
      {"om_small-photo_100x150mm", Paper{"100 \u00d7 150 mm", 1000, 1500}},
      {"A4", std::nullopt},
      {"custom_100x150mm", std::nullopt},
      {"na_index-4x6_4x6in_borderless", std::nullopt},
      {"iso_a4_210x297cm", std::nullopt},
      // Outside input: no number may throw, and nothing but the name may
      // ride along with it.
      {"x_1" + std::string(400, '0') + "x10mm", std::nullopt},
      {"iso_huge_999999x999999mm", std::nullopt},
      {"A4 copies=99 number-up=4 x_210x297mm", std::nullopt},
      {"iso_a4_210x297mm extra=1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePWGMedia(c.Name), c.Want) << c.Name;

  // Every labelled name round-trips through cupsMedia.
  for (const char* pwg :
       {"na_legal_8.5x14in", "na_invoice_5.5x8.5in", "na_foolscap_8.5x13in", "iso_a6_105x148mm",
        "iso_b5_176x250mm", "jis_b5_182x257mm", "iso_dl_110x220mm", "iso_c5_162x229mm"}) {
    // Feeding the parsed label and size back into CupsMedia finds the label row with an equal size
    // and returns the same PWG name.
    auto p = ParsePWGMedia(pwg);
    ASSERT_TRUE(p) << pwg;
    Settings s;
    s.PaperSize = p->Name;
    s.PaperWidth = p->Width;
    s.PaperHeight = p->Height;
    EXPECT_EQ(s.CupsMedia(), pwg);
  }
}

TEST(Settings, StandardPapers) {
  EXPECT_THAT(StandardPapers(), ElementsAre(Paper{"A4", 2100, 2970}, Paper{"Letter", 2159, 2794},
                                            Paper{"4 x 6 in", 1016, 1524}));
}

TEST(Settings, JSON) {
  Settings s;
  s.PrinterName = "Labels";
  s.Copies = 2;
  s.Tray = "tray-1";
  s.PaperSize = "A4";
  s.PaperWidth = 2100;
  s.PaperHeight = 2970;
  // The default choice strings still appear as "" in the text.
  std::string text = base::json::Serialize(SettingsToJSON(s)).value();
  EXPECT_EQ(
      text,
      R"({"printerName":"Labels","copies":2,"duplex":"","color":"","tray":"tray-1","scale":"",)"
      R"("orientation":"","paperSize":"A4","paperWidth":2100,"paperHeight":2970})");
  // Parsing the written text must give back an equal Settings.
  auto back = SettingsFromJSON(*base::json::Parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // An upper-case key, a null value left at 0 and an unknown key must all be accepted.
  auto lenient =
      SettingsFromJSON(*base::json::Parse(R"({"PRINTERNAME":"x","copies":null,"extra":1})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->PrinterName, "x");
  EXPECT_EQ(lenient->Copies, 0);
  // A string where a number belongs, and a top-level array, must both fail.
  EXPECT_FALSE(SettingsFromJSON(*base::json::Parse(R"({"copies":"2"})")));
  EXPECT_FALSE(SettingsFromJSON(*base::json::Parse(R"([])")));

  EXPECT_EQ(base::json::Serialize(PaperToJSON(Paper{"A4", 2100, 2970})).value(),
            R"({"name":"A4","width":2100,"height":2970})");
}

}  // namespace
}  // namespace printing
