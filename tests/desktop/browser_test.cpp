// The browser opener: xdg-open gets the address as one argument, untouched
// by any shell; anything but a web address is refused.
#include "desktop/browser.h"
#include "tests/desktop/process_support.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zavrix::testing;

TEST(Browser, OpensTheAddressAsOneArgument) {
  TempDir dir;
  const fs::path calls = dir / "calls";
  write_file(dir / "bin" / "xdg-open",
             "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + calls.string() +
                 "'; done\nprintf 'end\\n' >> '" + calls.string() + "'\n");
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);

  const std::string tricky = "https://example.invalid/a b?q=$(touch " + (dir / "pwned").string() +
                             ")&x='1';rm -rf ~ \"`id`\"";
  EXPECT_TRUE(open_in_browser("http://127.0.0.1:8750"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(calls) && read_file(calls).find("end") != std::string::npos; }, 10s));
  EXPECT_TRUE(open_in_browser(tricky));
  ASSERT_TRUE(wait_until([&] { return read_file(calls).rfind("end") > read_file(calls).find("end"); }, 10s));

  for (const char* refused : {"file:///etc/passwd", "--help", "javascript:alert(1)", "", "ftp://x/"}) {
    EXPECT_FALSE(open_in_browser(refused)) << refused;
  }
  setenv("PATH", old_path.c_str(), 1);

  EXPECT_EQ(read_file(calls), "[http://127.0.0.1:8750]\nend\n[" + tricky + "]\nend\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(Browser, AMissingOpenerIsReportedNotFatal) {
  TempDir empty;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  const bool opened = open_in_browser("http://127.0.0.1:8750");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace zavrix
