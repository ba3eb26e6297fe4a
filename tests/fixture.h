// The fixture of the tests that run velm: a temporary folder for its
// files.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "process.h"

namespace velm_test {

namespace fs = std::filesystem;

class Velm : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const;

  // Writes the file name in the folder and returns its path.
  std::string file(const std::string& name, const std::string& content);

  // Options that run velm as the other user when the tests are root.
  RunOptions asOtherUser();

  fs::path dir;
};

}  // namespace velm_test
