// Holds the signals that would end the process for as long as it lives,
// so that the file is never left half written by one; they take effect
// when it ends. SIGXFSZ is held too: a write past the file-size limit
// fails, and the overwrite drops the signal (overwrite.cpp).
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
