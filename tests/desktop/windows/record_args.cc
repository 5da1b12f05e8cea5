// A stand-in for a program the tray starts (the settings window), for the
// desktop test under Wine: appends its arguments in UTF-8, as one JSON
// array per line, to the file named by VELPADRO_RECORD_ARGS, then ends
// with 0.
//
//   vp-record-args [arguments...]
//
// Without the variable, or when the file cannot be written, it ends with 1.
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/utf16.h"

int wmain(int argc, wchar_t** argv) {
  const wchar_t* path = _wgetenv(L"VELPADRO_RECORD_ARGS");
  if (path == nullptr || *path == L'\0') {
    std::fputs("vp-record-args: VELPADRO_RECORD_ARGS is not set\n", stderr);
    return 1;
  }
  boost::json::array args;
  for (int i = 1; i < argc; ++i) args.emplace_back(base::Utf8FromWide(argv[i]));
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << boost::json::serialize(args) << "\n";
  out.close();
  return out ? 0 : 1;
}
