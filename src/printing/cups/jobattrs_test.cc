/*
 * Checks JobAttributes against the attributes lp would send for each kind of setting, and
 * WithPrinterDefaults against a printer answer that mixes defaults to keep and defaults to drop.
 * Show turns each attribute into one string, with its tag in two hex digits, so that a whole list
 * compares in one expectation.
 */
#include "printing/cups/jobattrs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace printing {
namespace {

// An attribute as "name=tag:value,value".
std::string Show(const ipp::Attribute& a) {
  std::string out = a.Name + "=";
  for (size_t i = 0; i < a.Values.size(); ++i) {
    const ipp::Value& v = a.Values[i];
    if (i > 0) out += ",";
    // The tag prints as two lowercase hex digits; copies, typed kInteger by OptionTag, shows as
    // "21".
    out += fmt::format("{:02x}:", v.Tag);
    // A range keeps its low end in Int and its high end in Upper: page-ranges from 1 to 2 prints
    // "1-2".
    if (v.Tag == ipp::kRange) {
      out += fmt::format("{}-{}", v.Int, v.Upper);
    } else if (v.Tag == ipp::kInteger || v.Tag == ipp::kEnum || v.Tag == ipp::kBoolean) {
      out += std::to_string(v.Int);
    } else {
      out += v.Text;
    }
  }
  return out;
}

std::vector<std::string> Show(const std::vector<ipp::Attribute>& attrs) {
  std::vector<std::string> out;
  for (const ipp::Attribute& a : attrs) out.push_back(Show(a));
  return out;
}

TEST(JobAttributes, TheOptionsOfLpWithTheirTypes) {
  struct Case {
    const char* What;
    Settings S;
    std::vector<std::string> Want;
  };
  // Every case but the first starts from the same named printer, so only the setting under test
  // differs.
  auto with = [](auto change) {
    Settings s;
    s.PrinterName = "Labels";
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"nothing chosen", Settings{}, {}},
      {"one copy", with([](Settings& s) { s.Copies = 1; }), {}},
      {"copies", with([](Settings& s) { s.Copies = 20; }), {"copies=21:20"}},
      {"sides",
       with([](Settings& s) { s.Duplex = "duplexshort"; }),
       {"sides=44:two-sided-short-edge"}},
      {"colour",
       with([](Settings& s) { s.Color = "monochrome"; }),
       {"print-color-mode=44:monochrome"}},
      {"scaling", with([](Settings& s) { s.Scale = "shrink"; }), {"print-scaling=44:auto-fit"}},
      {"orientation",
       with([](Settings& s) { s.Orientation = "landscape"; }),
       {"orientation-requested=23:4"}},
      {"known paper",
       with([](Settings& s) {
         s.PaperSize = "Letter";
         // Sizes are in tenths of a millimetre; a known name with its size maps to the PWG media
         // name.
         s.PaperWidth = 2159;
         s.PaperHeight = 2794;
       }),
       {"media=44:na_letter_8.5x11in"}},
      {"custom paper",
       with([](Settings& s) {
         s.PaperSize = "Label";
         // 1016 by 1524 tenths becomes the custom media name 101.6x152.4mm.
         s.PaperWidth = 1016;
         s.PaperHeight = 1524;
       }),
       {"media=44:Custom.101.6x152.4mm"}},
      {"tray", with([](Settings& s) { s.Tray = "manual"; }), {"media-source=44:manual"}},
      {"everything",
       with([](Settings& s) {
         s.Copies = 3;
         s.Duplex = "simplex";
         s.Color = "color";
         s.Scale = "noscale";
         s.Orientation = "portrait";
         s.PaperSize = "iso_a5_148x210mm";
         s.Tray = "tray-1";
       }),
       {"copies=21:3", "sides=44:one-sided", "print-color-mode=44:color", "print-scaling=44:none",
        "orientation-requested=23:3", "media=44:iso_a5_148x210mm", "media-source=44:tray-1"}},
  };
  // The case's label names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(Show(JobAttributes(c.S)), c.Want) << c.What;
}

TEST(WithPrinterDefaults, AddsWhatLpAddsInItsOrder) {
  // Expected trace: the chosen copies, media-source and print-color-mode override their defaults;
  // finishings, both job-sheets values, page-delivery and page-ranges are added. The answer drops
  // the charset as an operation attribute, document-format as a MIME type, notify-events and
  // print-quality by prefix, orientation-requested as no-value, media-col as a collection, and
  // printer-state-reasons for lacking "-default".
  ipp::Message defaults;
  defaults.Add(ipp::kOperationGroup, ipp::kCharset, "attributes-charset", "utf-8");
  defaults.Add(ipp::kPrinterGroup, ipp::kName, "job-sheets-default", {"none", "none"})
      .Add(ipp::kPrinterGroup, ipp::kInteger, "copies-default", 1)
      .Add(ipp::kPrinterGroup, ipp::kMimeMediaType, "document-format-default",
           "application/octet-stream")
      .Add(ipp::kPrinterGroup, ipp::kKeyword, "notify-events-default", "job-completed")
      .Add(ipp::kPrinterGroup, ipp::kNoValue, "orientation-requested-default", "")
      .Add(ipp::kPrinterGroup, ipp::kKeyword, "print-color-mode-default", "monochrome")
      .Add(ipp::kPrinterGroup, ipp::kEnum, "print-quality-default", 4)
      .Add(ipp::kPrinterGroup, ipp::kBeginCollection, "media-col-default", "")
      .Add(ipp::kPrinterGroup, ipp::kEnum, "finishings-default", 3)
      .AddBool(ipp::kPrinterGroup, "page-delivery-default", true)
      .Add(ipp::kPrinterGroup, ipp::kKeyword, "printer-state-reasons", "none");
  ipp::Attribute range{.Name = "page-ranges-default",
                       .Values = {ipp::Value{.Tag = ipp::kRange, .Int = 1, .Upper = 2}}};
  // Appended to the group the chained Adds last wrote to, so the range default sits among the
  // printer defaults.
  defaults.Groups.back().Attrs.push_back(range);

  Settings s;
  s.Copies = 2;
  s.Color = "color";
  s.Tray = "tray-2";
  EXPECT_THAT(Show(WithPrinterDefaults(JobAttributes(s), defaults)),
              ::testing::ElementsAre("copies=21:2", "finishings=23:3", "job-sheets=42:none,42:none",
                                     "media-source=44:tray-2", "page-delivery=22:1",
                                     "page-ranges=33:1-2", "print-color-mode=44:color"));
  // Defaults of another group, or none at all: only what was chosen.
  EXPECT_THAT(
      Show(WithPrinterDefaults(JobAttributes(s), ipp::Message{})),
      ::testing::ElementsAre("copies=21:2", "media-source=44:tray-2", "print-color-mode=44:color"));
}

}  // namespace
}  // namespace printing
