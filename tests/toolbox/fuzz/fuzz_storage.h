// The storage API for the fuzz targets: storage.h's calls carried out on
// the caller's thread by the FAT module, on an exFAT "/ext" volume in
// memory that every input starts from afresh. No service, no path rules and
// no rules between handles: what the code under test writes is checked
// here instead. Every path it opens for writing, truncates, makes or
// removes must lie inside the write root, spelled without a ".." element, a
// ':' or a '\'; anything else aborts, which libFuzzer reports with the input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "applications/services/storage/storage.h"

namespace fuzz_storage {

// Back to the freshly formatted volume, nothing open; the handle to pass as
// the Storage of the API calls.
Storage *reset();
// Writes are allowed only inside this folder ("" allows none), and in files
// made with put().
void set_write_root(const std::string &root);
// A file made on the volume from the test's side.
void put(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> get(const std::string &path);
// Every folder (ending in "/") and file on "/ext", as "/ext/..." paths.
std::vector<std::string> tree();

} // namespace fuzz_storage
