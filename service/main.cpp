#include <cstdio>

int main() {
  std::fputs("quorvane-service: not built yet\n", stderr);
  return 1;
}
