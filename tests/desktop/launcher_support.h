// What the tests of the real launcher share: an installed copy of the
// program, a fake browser opener that records what it was asked to open, and
// checks of the service on the launcher's fixed port.
#pragma once

#include "tests/desktop/process_support.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavrix::testing {

inline constexpr unsigned short kLauncherPort = 8750;

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// build*/test-artifacts/desktop, made on first use.
std::filesystem::path artifact_dir();

// The program as `cmake --install` lays it out, in a temporary folder, made
// once per test program. reset() gives each test a fresh data folder and, as
// the front end's index.html, the test page below.
class InstalledCopy {
 public:
  static InstalledCopy& get();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path launcher() const { return dir() / "zavrix"; }
  // With `shipped_page`, the front end's own index.html instead.
  void reset(bool shipped_page = false) const;

 private:
  InstalledCopy();
  TempDir dir_;
  std::string shipped_page_;
};

// A page that uses the bridge and the page's storage. It reports what it sees
// by navigating to https://report.invalid/<event>?..., which the window refuses
// and hands to the browser opener, where the test reads it.
extern const char* const kTestPage;

// An xdg-open on PATH that writes "<argument count>|<arguments>" per call.
class FakeOpener {
 public:
  FakeOpener();
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  std::vector<std::string> calls() const;
  // The first call whose text starts with `prefix`, waiting up to `timeout`.
  std::optional<std::string> wait_for_call(const std::string& prefix,
                                           std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
};

// The launcher's environment: no display unless `display` is given, the fake
// opener first on PATH, ZAVRIX_FC_URL set to `marker` so the test knows that
// the service answering on the port is the one it started, and home and
// desktop folders inside `home`.
std::vector<std::string> launcher_environment(const FakeOpener& opener, const std::string& marker,
                                              const std::filesystem::path& home,
                                              const std::optional<std::string>& display = {});

// A marker unique to this test run.
std::string unique_marker();

// Waits until nothing listens on the launcher's port. False after `timeout`.
bool wait_until_port_free(std::chrono::milliseconds timeout);

// True when the service on the launcher's port reports `marker` as its chat
// proxy address.
bool service_has_marker(const std::string& marker);

// Waits for the started launcher's service; false when the process ends first.
bool wait_for_service(ChildProcess& launcher, const std::string& marker,
                      std::chrono::milliseconds timeout);

}  // namespace zavrix::testing
