// The code's own contract checks (debug_check.h) run in the test build,
// in the library under test as well, and a check that fails names itself
// and where it stands, then aborts.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "broken_contract.h"
#include "debug_check.h"
#include "locked_file.h"
#include "overwrite.h"
#include "read_back.h"

namespace {

// A check that holds for 3 alone; the line it stands on, for the message.
constexpr int checkLine = __LINE__ + 1;
void checkThree(int n) { VELM_CHECK(n == 3); }

TEST(ContractCheck, FailedCheckSaysWhereAndAborts) {
  checkThree(3);  // a check that holds lets the call return
  EXPECT_EXIT(checkThree(2), testing::KilledBySignal(SIGABRT),
              testing::ContainsRegex("contract_test\\.cpp:" + std::to_string(checkLine) +
                                     ": check failed: n == 3\n"));
}

TEST(ContractCheck, LibraryUnderTestChecksItsContracts) {
  EXPECT_EXIT(drainPastTheFirstChange(), testing::KilledBySignal(SIGABRT),
              testing::ContainsRegex("pipeline\\.cpp:[0-9]+: check failed: "));
}

// The file side's own order: an overwrite is begun before it writes,
// and over once committed or rolled back; the read-back's stretches
// follow each other without a gap or an overlap. Each of these stops
// before it touches a file.
TEST(ContractCheck, FileSideKeepsItsOrder) {
  EXPECT_EXIT(
      {
        LockedFile none;
        Overwrite session(none, 0);
        session.write("x");
      },
      testing::KilledBySignal(SIGABRT), testing::ContainsRegex("overwrite\\.cpp:[0-9]+: check failed: open_"));
  EXPECT_EXIT(
      {
        LockedFile none;
        Overwrite session(none, 0);
        session.begin();
        session.begin();
      },
      testing::KilledBySignal(SIGABRT), testing::ContainsRegex("overwrite\\.cpp:[0-9]+: check failed: !begun_"));
  EXPECT_EXIT(
      {
        ReadBack proof;
        proof.add({0, 10, 0});
        proof.add({11, 10, 0});
      },
      testing::KilledBySignal(SIGABRT), testing::ContainsRegex("read_back\\.cpp:[0-9]+: check failed: "));
  EXPECT_EXIT(
      {
        ReadBack proof;
        proof.add({0, 10, 0});
        proof.add({5, 10, 0});
      },
      testing::KilledBySignal(SIGABRT), testing::ContainsRegex("read_back\\.cpp:[0-9]+: check failed: "));
}

}  // namespace
