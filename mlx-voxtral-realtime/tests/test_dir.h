// A temporary directory per test, removed afterwards.
#pragma once

#include "kelvo_testsupport/temp_dir.h"

namespace draft_test {

class TempDir : public kelvo_test::TempDir {
 public:
  TempDir() : kelvo_test::TempDir("draft-files") {}
};

}  // namespace draft_test
