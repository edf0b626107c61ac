// The operating system's cryptographic random generator, behind one seam.
// Random.Source.Posix.cpp reads it with getrandom, or /dev/urandom where the
// kernel lacks that call.
#pragma once

#include <cstddef>
#include <span>

// Fills aBytes with random bytes. Raises EAppServerError with the system's
// reason when the generator cannot be read.
void FillRandomBytes(std::span<std::byte> aBytes);
