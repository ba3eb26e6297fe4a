// The fixture of the tests that run velm: a temporary folder for its
// files, and what the tests of the file side share.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_rules.h"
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

// velm's arguments for converting map in direction.
std::vector<std::string> argsFor(Direction direction, const std::string& map);

// "ToInfo" or "ToText", for the names of parameterised tests and
// where one fails.
std::string nameOf(Direction direction);
// A row's name and the direction's, for tables run both ways.
std::string nameOf(const std::string& row, Direction direction);
std::string directionName(const testing::TestParamInfo<Direction>& info);

// For the tests over a table whose rows carry a name.
template <typename Row>
std::string rowName(const testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// velm converted, or found nothing to change: status 0, and not a word.
void expectSuccess(const Result& r);

// velm refused as it should: status 1, the message and the path on
// standard output, nothing on standard error.
void expectFailure(const Result& r, const std::string& message, const std::string& map);

}  // namespace velm_test

// Where GoogleTest looks for it: beside Direction.
void PrintTo(Direction direction, std::ostream* os);
