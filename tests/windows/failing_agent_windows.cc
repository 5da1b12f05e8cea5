// The agent of a broken release, for the update's end-to-end test under
// Wine: whatever it is asked to do, it says so and exits with 1, so the
// service it is installed as never comes up and the update guard must put
// the previous version back.
#include <cstdio>

int main() {
  std::fputs("velpadro-agent: this test build fails at every start\n", stderr);
  return 1;
}
