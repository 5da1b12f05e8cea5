// The tray's word tables, kept as data.
#pragma once

#include <string_view>

namespace tray {

// The texts of one key: a line (title, menu label, problem name), and for
// keys that notify, a notification's title and body.
struct Words {
  std::string_view Line;
  std::string_view Title;
  std::string_view Body;
};

struct WordEntry {
  std::string_view Lang;
  std::string_view Key;
  Words W;
};

// Every key in English and French.
extern const WordEntry kText[];
extern const size_t kTextSize;
// The keys whose words differ on Linux (the printing system is CUPS).
extern const WordEntry kLinuxText[];
extern const size_t kLinuxTextSize;
// The keys whose words differ on macOS.
extern const WordEntry kMacText[];
extern const size_t kMacTextSize;

// The words of a key: the platform's table first ("linux", "darwin"), then
// the common one; a language the tables lack reads as "en"; a key missing
// from the language gives empty words.
Words Lookup(std::string_view lang, std::string_view key, std::string_view platform);

}  // namespace tray
