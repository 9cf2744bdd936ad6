#include <cstdio>

int main() {
  std::fputs("quorvane-runtime serve | hook | custom-hook\n", stderr);
  return 0;
}
