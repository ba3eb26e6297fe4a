// Holds the signals that would end the process for as long as it lives,
// so that the file is never left half written by one; they take effect
// when it ends. SIGXFSZ is ignored from then on: a file-size limit
// must show as a failed write, not end the process.
#pragma once

#include <csignal>

class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_;
};
