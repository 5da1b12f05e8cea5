// The Windows shell's own facts: where Edge is found, and what the error
// dialog would show (through its test hook, VELPADRO_DIALOG_FILE).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf16.h"
#include "settingsui/app.h"
#include "settingsui/edge_windows.h"
#include "settingsui/run.h"

namespace settingsui {
namespace {

namespace fs = std::filesystem;

// This is the per-user registry key that FindEdge reads before searching the program folders. The
// tests write it and delete it again.
constexpr wchar_t kAppPath[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// Makes a fresh temporary folder for each instance, named by the process id and a running count so
// that several folders in one test differ. Its destructor removes the folder with all its contents
// and ignores any error.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::temp_directory_path() / ("velpadro-edge-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(++count_));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path Touch(const fs::path& rel) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // Writes a couple of bytes so that the path exists as a file, which is all the lookup looks
    // for.
    std::ofstream(p) << "MZ";
    return p;
  }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

// Sets an environment variable for the test's time, then puts it back.
class EnvVar {
 public:
  // Keeps the earlier value, which is empty when the variable was unset, so that the destructor
  // can put it back.
  EnvVar(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    _wputenv_s(name, value.c_str());
  }
  ~EnvVar() { _wputenv_s(name_, old_.c_str()); }

 private:
  const wchar_t* name_;
  std::wstring old_;
};

void SetAppPath(const std::wstring& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kAppPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // The byte count covers size + 1 wide characters, so the stored string includes its terminating
  // zero. The null value name sets the key's default value.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// Its result is ignored, because the key may not exist yet. Without the key, the folder search
// alone decides.
void ClearAppPath() { RegDeleteKeyW(HKEY_CURRENT_USER, kAppPath); }

// Each folder variable points at its own empty scratch folder, so the search sees only the files
// this test creates.
TEST(FindEdgeTest, AppPathsKeyThenProgramFolders) {
  ScratchDir x86, pf, local;
  EnvVar a(L"ProgramFiles(x86)", x86.path().wstring());
  EnvVar b(L"ProgramFiles", pf.path().wstring());
  EnvVar c(L"LOCALAPPDATA", local.path().wstring());
  ClearAppPath();
  EXPECT_EQ(FindEdge(), "");

  // The copies are added from the lowest precedence to the highest: local app data, then
  // ProgramFiles, then ProgramFiles(x86). Each check therefore expects the newest copy to win.
  const fs::path beneath = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  fs::path in_local = local.Touch(beneath);
  EXPECT_EQ(fs::path(base::WideFromUtf8(FindEdge())), in_local);
  fs::path in_pf = pf.Touch(beneath);
  EXPECT_EQ(fs::path(base::WideFromUtf8(FindEdge())), in_pf);
  fs::path in_x86 = x86.Touch(beneath);
  EXPECT_EQ(fs::path(base::WideFromUtf8(FindEdge())), in_x86);

  // The registry names it first, quoted or not; a key naming no file is
  // passed over.
  ScratchDir reg;
  fs::path named = reg.Touch("edge-here.exe");
  SetAppPath(L"\"" + named.wstring() + L"\"");
  EXPECT_EQ(fs::path(base::WideFromUtf8(FindEdge())), named);
  SetAppPath(named.wstring());
  EXPECT_EQ(fs::path(base::WideFromUtf8(FindEdge())), named);
  // The key names a file that is absent, so the lookup falls back to the folder search, which
  // still finds the ProgramFiles(x86) copy.
  SetAppPath((reg.path() / "gone.exe").wstring());
  EXPECT_EQ(fs::path(base::WideFromUtf8(FindEdge())), in_x86);
  ClearAppPath();
}

TEST(StartupDialogTest, ShowsTheTitleAndTextOfTheCodeInTheUsersLanguage) {
  ScratchDir dir;
  fs::path file = dir.path() / "dialogs.txt";
  EnvVar hook(L"VELPADRO_DIALOG_FILE", file.wstring());
  ShowStartupError("sumatra");
  // An unknown code still shows a dialog, and its text matches the one for "unknown", as the
  // expectation below shows.
  ShowStartupError("nonsense");
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // The platform is named as "windows" here, which on this build matches the default that
  // ShowStartupError uses.
  auto [t1, x1] = StartupMessage(WindowsLang(), "sumatra", "windows");
  auto [t2, x2] = StartupMessage(WindowsLang(), "unknown", "windows");
  EXPECT_EQ(got.str(), t1 + "\n" + x1 + "\n" + t2 + "\n" + x2 + "\n");
  EXPECT_THAT(x1, ::testing::HasSubstr("SumatraPDF"));
}

// Each of these inputs lacks an http or https prefix, so it is refused before anything starts.
TEST(OpenURLTest, OnlyWebAddresses) {
  for (const char* bad : {"file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                          "javascript:alert(1)", "ms-settings:"}) {
    EXPECT_FALSE(OpenURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace settingsui
