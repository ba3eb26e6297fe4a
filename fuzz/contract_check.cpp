// Breaks a contract of the code the fuzzers run, once, as built for
// them: "make fuzz" runs this first and goes on only if the check
// stopped it, so that the fuzzers are known to check the code's own
// contracts as they go.
#include <cstdio>

#include "broken_contract.h"

int main() {
  drainPastTheFirstChange();
  std::fputs("contract_check: the broken contract went unnoticed\n", stderr);
  return 1;
}
