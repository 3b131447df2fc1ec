#include <iostream>

int main() {
  std::cout << "mox " << MOX_VERSION << "\n";
  return 0;
}
