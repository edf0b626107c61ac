// Loading a package in a process of its own, so that a package that ends
// the process it loads in (an exception nothing catches, exit(), abort(), a
// crash) ends only that one, and the tool reports it by name and goes on.
#pragma once

#include <filesystem>
#include <string>

// How the probe of one package ended: it loaded the package (0), reported
// why it could not (1), or was ended by the package, as Ending says ("exit
// code 7", "signal 11 (Segmentation fault)").
struct TProbeResult {
  bool Loaded = false;
  bool Reported = false;
  std::string Ending;
};

// The switch that makes this program the probe of one package.
inline constexpr const char* ProbeSwitch = "--probe";

// Runs this program as the probe of aPackage, its output this program's, and
// waits for it to end.
TProbeResult ProbePackage(const std::filesystem::path& aPackage);
