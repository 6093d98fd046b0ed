#include <cstdio>

int main() {
  std::puts("ostrel: start-up is not built yet");
  return 0;
}
