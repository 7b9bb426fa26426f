/*
 * Makes a fresh scratch folder with mkdtemp, on /dev/shm when that is a writable directory and in
 * the system temporary folder otherwise.
 */
#include "tests/reliability/fuzz/fuzz_support.h"

#include <stdexcept>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

namespace zavrix::fuzz {

std::filesystem::path make_scratch_folder(const char* prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = "/dev/shm";
  if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
    base = fs::temp_directory_path();
  }
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place, so pattern itself becomes the returned path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
  return pattern;
}

}  // namespace zavrix::fuzz
