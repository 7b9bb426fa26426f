// The real launcher without a display: the browser fallback, both layouts, a
// failed set-up and a start without standard streams.
#include "tests/desktop/launcher_support.h"
#include "tests/support/test_http.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/wait.h>

#ifndef ZAVRIX_CPACK_COMMAND
#define ZAVRIX_CPACK_COMMAND "cpack"
#endif

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zavrix::testing;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_until_port_free(60s))
        << "another program holds 127.0.0.1:8750; these tests need it";
  }

  // Starts the launcher at `program` and waits for its service.
  std::unique_ptr<ChildProcess> start(const fs::path& program, bool without_streams = false) {
    SpawnOptions options;
    options.argv = {program.string()};
    options.env = launcher_environment(opener, marker, home.path());
    options.cwd = home.path();
    options.output = home / "launcher.log";
    options.without_standard_streams = without_streams;
    auto launcher = std::make_unique<ChildProcess>(options);
    EXPECT_TRUE(wait_for_service(*launcher, marker, 30s)) << log();
    return launcher;
  }

  std::string log() const {
    std::error_code ec;
    return fs::exists(home / "launcher.log", ec) ? read_file(home / "launcher.log") : "";
  }

  FakeOpener opener;
  TempDir home;
  const std::string marker = unique_marker();
};

// Ends within a few seconds with status 0 after `signal`.
void expect_ends_on(ChildProcess& launcher, int signal) {
  launcher.send(signal);
  const std::optional<int> status = launcher.wait_for(10s);
  ASSERT_TRUE(status) << "still running after signal " << signal;
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The browser opener gets the address as its one argument, once, and the
// service keeps answering afterwards (nothing watches the browser).
void expect_browser_fallback(ChildProcess& launcher, const FakeOpener& opener,
                             const std::string& marker) {
  EXPECT_EQ(opener.wait_for_call("", 10s), "1|http://127.0.0.1:8750");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(launcher.running());
  EXPECT_TRUE(service_has_marker(marker));
  EXPECT_EQ(opener.calls().size(), 1u);
}

TEST_F(Launcher, SourceTreeRunFallsBackToTheBrowserAndEndsOnSigterm) {
  const fs::path program = binary_dir() / "zavrix";
  ASSERT_TRUE(fs::exists(program));
  auto launcher = start(program);
  expect_browser_fallback(*launcher, opener, marker);

  // The source layout: the page comes from the project's frontend/ folder and
  // the data folders are made in the project's data/.
  const fs::path project = source_dir();
  const HttpResult page = http_get(kLauncherPort, "/");
  EXPECT_EQ(page.status, 200);
  if (fs::exists(project / "frontend" / "index.html")) {
    EXPECT_EQ(page.body, read_file(project / "frontend" / "index.html"));
  } else {
    EXPECT_EQ(page.body, R"({"status":"ok","version":"S1.2.0"})");
  }
  EXPECT_TRUE(fs::is_directory(project / "data" / "history"));
  EXPECT_TRUE(fs::is_directory(project / "data" / "exports"));

  expect_ends_on(*launcher, SIGTERM);
}

TEST_F(Launcher, InstalledFolderRunFallsBackToTheBrowserAndEndsOnSigint) {
  const InstalledCopy& copy = InstalledCopy::get();
  copy.reset();
  auto launcher = start(copy.launcher());
  expect_browser_fallback(*launcher, opener, marker);

  // The packaged layout: the page beside the executable, data in zavrix_data/.
  const HttpResult page = http_get(kLauncherPort, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kTestPage);
  EXPECT_TRUE(fs::is_directory(copy.dir() / "zavrix_data" / "data" / "history"));
  EXPECT_TRUE(fs::is_directory(copy.dir() / "zavrix_data" / "data" / "exports"));

  expect_ends_on(*launcher, SIGINT);
}

TEST_F(Launcher, FailedSetUpEndsWithAMessageBeforeServing) {
  const InstalledCopy& copy = InstalledCopy::get();
  copy.reset();
  // A plain file where the data folder must go.
  write_file(copy.dir() / "zavrix_data", "in the way");

  SpawnOptions options;
  options.argv = {copy.launcher().string()};
  options.env = launcher_environment(opener, marker, home.path());
  options.output = home / "launcher.log";
  ChildProcess launcher(options);
  const std::optional<int> status = launcher.wait_for(20s);
  fs::remove(copy.dir() / "zavrix_data");

  ASSERT_TRUE(status) << "a failed set-up must end the process";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(log().find("zavrix: cannot start: cannot create DATA_DIR"), std::string::npos) << log();
  EXPECT_TRUE(opener.calls().empty());
  EXPECT_FALSE(service_has_marker(marker));
}

TEST_F(Launcher, StartsWithoutStandardStreams) {
  const InstalledCopy& copy = InstalledCopy::get();
  copy.reset();
  auto launcher = start(copy.launcher(), /*without_streams=*/true);
  ASSERT_TRUE(launcher->running());

  // Both streams now lead to the null device instead of staying free for the
  // next file or socket the program opens.
  for (const int fd : {1, 2}) {
    const fs::path link = fs::path("/proc") / std::to_string(launcher->pid()) / "fd" /
                          std::to_string(fd);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), "/dev/null") << "descriptor " << fd << ": "
                                                       << ec.message();
  }
  expect_browser_fallback(*launcher, opener, marker);
  expect_ends_on(*launcher, SIGTERM);
}

TEST(Package, InstalledFolderIsComplete) {
  const fs::path dir = InstalledCopy::get().dir();
  for (const char* file : {"zavrix", "zavrix-service", "zavrix-window-gtk.so",
                           "install-desktop-entry.sh", "share/applications/zavrix.desktop"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
  }
  EXPECT_TRUE(fs::is_directory(dir / "frontend"));
  EXPECT_TRUE(fs::is_directory(dir / "backend"));
  // Everything the page build put into the front end travels with it.
  const fs::path frontend = source_dir() / "frontend";
  for (const auto& entry : fs::recursive_directory_iterator(frontend)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), frontend);
    EXPECT_TRUE(fs::exists(dir / "frontend" / relative)) << relative;
  }
  const std::string entry = read_file(dir / "share/applications/zavrix.desktop");
  EXPECT_NE(entry.find("\nExec=zavrix\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=zavrix\n"), std::string::npos) << entry;
}

TEST_F(Launcher, ArchiveUnpacksIntoAWorkingFolderAnywhere) {
  TempDir out;
  const CommandResult packed =
      run_command({ZAVRIX_CPACK_COMMAND, "--config", (binary_dir() / "CPackConfig.cmake").string(),
                   "-B", out.path().string()},
                  make_environment({}), std::chrono::minutes(5));
  ASSERT_EQ(packed.status, 0) << packed.output;
  fs::path archive;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    if (entry.path().string().ends_with(".tar.gz")) archive = entry.path();
  }
  ASSERT_FALSE(archive.empty()) << packed.output;

  // Unpacked under a folder name with a space and Chinese characters.
  const fs::path place = home / "Zavrix 程序";
  fs::create_directories(place);
  ASSERT_EQ(run_command({"tar", "-xzf", archive.string(), "-C", place.string()},
                        make_environment({}))
                .status,
            0);
  const fs::path folder = place / archive.filename().string().substr(
                                      0, archive.filename().string().size() - 7);
  ASSERT_TRUE(fs::is_regular_file(folder / "zavrix"));

  auto launcher = start(folder / "zavrix");
  expect_browser_fallback(*launcher, opener, marker);
  EXPECT_TRUE(fs::is_directory(folder / "zavrix_data" / "data" / "history"));
  expect_ends_on(*launcher, SIGTERM);

  // The menu entry points at the folder where it now lies.
  const CommandResult entry = run_command(
      {(folder / "install-desktop-entry.sh").string()},
      make_environment({{"XDG_DATA_HOME", (home / "share").string()}, {"HOME", home.path().string()}}));
  ASSERT_EQ(entry.status, 0) << entry.output;
  const std::string desktop = read_file(home / "share" / "applications" / "zavrix.desktop");
  EXPECT_NE(desktop.find("\nExec=\"" + (folder / "zavrix").string() + "\"\n"), std::string::npos)
      << desktop;
  EXPECT_EQ(desktop.find("Exec=zavrix"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / "share" / "icons" / "hicolor" / "256x256" / "apps" / "zavrix.png"));
}

}  // namespace
}  // namespace zavrix
