#include "framework/Process.End.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// Trivially destructible, so that a thread that ends while the process
// exits never meets it destroyed.
std::atomic<std::size_t> GThreadsLeftRunning{0};

}  // namespace

void TThreadsLeftRunning::Add() { GThreadsLeftRunning.fetch_add(1); }

void TThreadsLeftRunning::Remove() { GThreadsLeftRunning.fetch_sub(1); }

std::size_t TThreadsLeftRunning::Count() { return GThreadsLeftRunning.load(); }

void EndProcessNow(int aExitCode) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(aExitCode);
}
