// How long the tray takes to draw its three images at start: IconPNG (decode
// the 512 px logo, shrink, mark, encode) per level at 22 px (a panel at
// scale 1) and 44 px (scale 2). Prints the median and the slowest of ROUNDS
// runs, and the size of each PNG.
//
//   bench_tray_icons [ROUNDS]     (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tray/icon.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const char* names[] = {"ok", "warning", "error"};
  std::printf("%-8s %5s %12s %12s %8s\n", "level", "px", "median ms", "max ms", "bytes");
  for (int size : {22, 44}) {
    std::vector<double> all_three;
    for (int level = tray::kLevelOk; level <= tray::kLevelError; ++level) {
      std::vector<double> ms;
      size_t bytes = 0;
      for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto png = tray::IconPNG(static_cast<tray::Level>(level), size);
        auto t1 = std::chrono::steady_clock::now();
        if (!png) {
          std::fprintf(stderr, "IconPNG: %s\n", png.error().Message().c_str());
          return 1;
        }
        bytes = png->size();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      std::printf("%-8s %5d %12.3f %12.3f %8zu\n", names[level], size, ms[ms.size() / 2], ms.back(),
                  bytes);
      all_three.push_back(ms[ms.size() / 2]);
    }
    double sum = 0;
    for (double m : all_three) sum += m;
    std::printf("%-8s %5d %12.3f\n", "all 3", size, sum);
  }
  return 0;
}
