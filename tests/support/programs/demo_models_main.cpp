// Writes the demonstration model folder (see demo_models.h):
//
//   vader_demo_models <models folder>
//
// The generated fixtures are read from VADER_TEST_FIXTURES_DIR (tests/support/generate_fixtures.py
// writes them).
#include <iostream>

#include "tests/support/demo_models.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vader_demo_models <models folder>\n";
    return 2;
  }
  try {
    vader::test::WriteDemoModels(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "vader_demo_models: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
