// The headless host: starts a core on the user's data directory and runs
// until it is asked to stop.
#include <cstdio>

int main() {
  std::fprintf(stderr, "Bramblecot failed to start: the core is not built yet\n");
  return 1;
}
