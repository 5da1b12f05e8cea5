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

std::string errorOf(const base::Status& st) { return st ? "" : st.error().message(); }

TEST(Settings, Validate) {
  struct Case {
    const char* what;
    Settings s;
    std::string want;  // "" passes
  };
  auto with = [](auto edit) {
    Settings s;
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"copies 0", with([](Settings& s) { s.copies = 0; }), ""},
      {"copies 1", with([](Settings& s) { s.copies = 1; }), ""},
      {"copies 20", with([](Settings& s) { s.copies = 20; }), ""},
      {"copies 21", with([](Settings& s) { s.copies = 21; }), "copies 21 is out of range"},
      {"copies -1", with([](Settings& s) { s.copies = -1; }), "copies -1 is out of range"},
      {"capital duplex", with([](Settings& s) { s.duplex = "Simplex"; }),
       "duplex \"Simplex\" is not a print setting"},
      {"color", with([](Settings& s) { s.color = "grey"; }),
       "color \"grey\" is not a print setting"},
      {"scale", with([](Settings& s) { s.scale = "FIT"; }), "scale \"FIT\" is not a print setting"},
      {"orientation", with([](Settings& s) { s.orientation = "up"; }),
       "orientation \"up\" is not a print setting"},
      {"all choices", with([](Settings& s) {
         s.duplex = "duplexshort";
         s.color = "monochrome";
         s.scale = "shrink";
         s.orientation = "landscape";
       }),
       ""},
      {"comma", with([](Settings& s) { s.printer_name = "a,b"; }), "name \"a,b\" cannot be used"},
      {"quote", with([](Settings& s) { s.printer_name = "a\"b"; }),
       "name \"a\\\"b\" cannot be used"},
      {"tab", with([](Settings& s) { s.printer_name = "a\tb"; }), "name \"a\\tb\" cannot be used"},
      {"del", with([](Settings& s) { s.printer_name = "a\x7f"; }),
       "name \"a\\x7f\" cannot be used"},
      {"200 bytes", with([](Settings& s) { s.printer_name = std::string(200, 'p'); }), ""},
      {"201 bytes", with([](Settings& s) { s.printer_name = std::string(201, 'p'); }),
       "name \"" + std::string(201, 'p') + "\" cannot be used"},
      {"tray 201 bytes", with([](Settings& s) { s.tray = std::string(201, 't'); }),
       "name \"" + std::string(201, 't') + "\" cannot be used"},
      {"tray newline", with([](Settings& s) { s.tray = "Tray\n1"; }),
       "name \"Tray\\n1\" cannot be used"},
      {"paper fields ignored", with([](Settings& s) {
         s.paper_size = "";
         s.paper_width = 0;
       }),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.s.Validate()), c.want) << c.what;
}

TEST(Settings, RequirePaperSize) {
  struct Case {
    std::string name;
    int64_t w, h;
    std::string want;
  };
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
    s.paper_size = c.name;
    s.paper_width = c.w;
    s.paper_height = c.h;
    EXPECT_EQ(errorOf(s.RequirePaperSize()), c.want) << c.name;
  }
}

TEST(Settings, SumatraArgs) {
  Settings plain;
  plain.copies = 1;
  EXPECT_THAT(plain.SumatraArgs("/p.pdf"), ElementsAre("-print-to-default", "-silent", "/p.pdf"));
  plain.copies = 0;
  EXPECT_THAT(plain.SumatraArgs("/p.pdf"), ElementsAre("-print-to-default", "-silent", "/p.pdf"));

  Settings s;
  s.printer_name = "Label Printer";
  s.copies = 2;
  s.color = "monochrome";
  s.scale = "fit";
  s.tray = "Tray 2";
  s.paper_size = "A4";
  s.paper_width = 2100;
  s.paper_height = 2970;
  EXPECT_THAT(s.SumatraArgs("/t/x.pdf"),
              ElementsAre("-print-to", "Label Printer", "-print-settings",
                          "2x,monochrome,fit,bin=Tray 2", "-silent", "/t/x.pdf"));
}

TEST(Settings, LPArgs) {
  Settings plain;
  plain.copies = 1;
  EXPECT_THAT(plain.LPArgs("/p.pdf", ""), ElementsAre("-t", "", "--", "/p.pdf"));

  Settings s;
  s.printer_name = "Labels";
  s.copies = 3;
  s.duplex = "duplexlong";
  s.color = "color";
  s.scale = "shrink";
  s.orientation = "landscape";
  s.tray = "tray-2";
  s.paper_size = "A4";
  s.paper_width = 2100;
  s.paper_height = 2970;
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
    std::string Settings::*field;
    std::string value, option;
  };
  const std::vector<Row> rows = {
      {&Settings::duplex, "simplex", "sides=one-sided"},
      {&Settings::duplex, "duplexshort", "sides=two-sided-short-edge"},
      {&Settings::color, "monochrome", "print-color-mode=monochrome"},
      {&Settings::scale, "noscale", "print-scaling=none"},
      {&Settings::scale, "fit", "print-scaling=fit"},
      {&Settings::orientation, "portrait", "orientation-requested=3"},
  };
  for (const Row& r : rows) {
    Settings one;
    one.*(r.field) = r.value;
    EXPECT_THAT(one.LPArgs("/f.pdf", "t"), ElementsAre("-t", "t", "-o", r.option, "--", "/f.pdf"))
        << r.value;
  }
}

TEST(Settings, CupsMedia) {
  struct Case {
    std::string name;
    int64_t w, h;
    std::string want;
  };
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
    s.paper_size = c.name;
    s.paper_width = c.w;
    s.paper_height = c.h;
    EXPECT_EQ(s.cupsMedia(), c.want) << c.name;
  }
}

// Values that reach lp as "-o name=value" must be one CUPS value each: a
// space or "=" would smuggle in further options (copies beyond the cap).
TEST(Settings, LPOptionValuesMustBeSingleValues) {
  struct Case {
    std::string what;
    std::function<void(Settings&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", [](Settings&) {}, ""},
      {"keyword tray", [](Settings& s) { s.tray = "tray-2"; }, ""},
      {"custom size",
       [](Settings& s) {
         s.paper_size = "Label";
         s.paper_width = 1000;
         s.paper_height = 1500;
       },
       ""},
      // Not a PWG name any more once the whole name must match: its size
      // goes as a custom size, and the rest of the text nowhere.
      {"injected paper", [](Settings& s) { s.paper_size = "A4 copies=99 number-up=4 x_210x297mm"; },
       ""},
      {"tray with space", [](Settings& s) { s.tray = "Tray 2 copies=99"; },
       "tray \"Tray 2 copies=99\" cannot be used"},
      {"tray with equals", [](Settings& s) { s.tray = "a=b"; }, "tray \"a=b\" cannot be used"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.paper_size = "A4";
    s.paper_width = 2100;
    s.paper_height = 2970;
    c.set(s);
    auto st = s.CheckLPOptions();
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.what;
    if (!st) continue;
    for (const std::string& arg : s.LPArgs("/p.pdf", "job")) {
      EXPECT_EQ(arg.find("copies="), std::string::npos) << c.what << ": " << arg;
    }
  }
}

TEST(Settings, ParsePWGMedia) {
  struct Case {
    std::string name;
    std::optional<Paper> want;
  };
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
  for (const Case& c : cases) EXPECT_EQ(parsePWGMedia(c.name), c.want) << c.name;

  // Every labelled name round-trips through cupsMedia.
  for (const char* pwg :
       {"na_legal_8.5x14in", "na_invoice_5.5x8.5in", "na_foolscap_8.5x13in", "iso_a6_105x148mm",
        "iso_b5_176x250mm", "jis_b5_182x257mm", "iso_dl_110x220mm", "iso_c5_162x229mm"}) {
    auto p = parsePWGMedia(pwg);
    ASSERT_TRUE(p) << pwg;
    Settings s;
    s.paper_size = p->name;
    s.paper_width = p->width;
    s.paper_height = p->height;
    EXPECT_EQ(s.cupsMedia(), pwg);
  }
}

TEST(Settings, StandardPapers) {
  EXPECT_THAT(StandardPapers(), ElementsAre(Paper{"A4", 2100, 2970}, Paper{"Letter", 2159, 2794},
                                            Paper{"4 x 6 in", 1016, 1524}));
}

TEST(Settings, JSON) {
  Settings s;
  s.printer_name = "Labels";
  s.copies = 2;
  s.tray = "tray-1";
  s.paper_size = "A4";
  s.paper_width = 2100;
  s.paper_height = 2970;
  std::string text = base::json::Serialize(SettingsToJSON(s));
  EXPECT_EQ(
      text,
      R"({"printerName":"Labels","copies":2,"duplex":"","color":"","tray":"tray-1","scale":"",)"
      R"("orientation":"","paperSize":"A4","paperWidth":2100,"paperHeight":2970})");
  auto back = SettingsFromJSON(*base::json::Parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  auto lenient =
      SettingsFromJSON(*base::json::Parse(R"({"PRINTERNAME":"x","copies":null,"extra":1})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->printer_name, "x");
  EXPECT_EQ(lenient->copies, 0);
  EXPECT_FALSE(SettingsFromJSON(*base::json::Parse(R"({"copies":"2"})")));
  EXPECT_FALSE(SettingsFromJSON(*base::json::Parse(R"([])")));

  EXPECT_EQ(base::json::Serialize(PaperToJSON(Paper{"A4", 2100, 2970})),
            R"({"name":"A4","width":2100,"height":2970})");
}

}  // namespace
}  // namespace printing
