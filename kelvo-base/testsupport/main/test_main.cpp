// The tests' entry point. It ends as the helper does: the runtime threads are detached and may
// still be freeing a model when the tests are done, so a normal exit would run the libraries'
// static destructors under them. Output is flushed and the process ends with _exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
