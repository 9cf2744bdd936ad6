// The yardstick for start-up: a C++ program that does nothing but print one
// line, built with the same compiler and flags as the release build.
#include <iostream>

int main() {
  std::cout << "trivial\n";
  return 0;
}
