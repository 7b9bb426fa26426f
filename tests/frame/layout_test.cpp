/*
 * Checks how resolve_layout tells a source tree from a packaged folder, which paths each layout
 * derives, and how create_data_directories makes or refuses the data folders. Also checks that
 * decode_aes_key accepts only a 64-digit hex string and maps digit pairs to bytes in order.
 */
#include "backend/keys.h"
#include "backend/layout.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Started from build inside a folder holding the backend, encrypt, frontend and desktop siblings,
// the layout is a source tree. Data then lives in root/data, and prompts and the front end are
// read from the tree itself.
TEST(Layout, SourceTreeIsRecognisedFromTheBuildFolder) {
  TempDir root;
  for (const char* d : {"backend", "encrypt", "frontend", "desktop", "build"}) {
    fs::create_directories(root / d);
  }
  const Layout l = resolve_layout(root / "build");
  EXPECT_FALSE(l.packaged);
  EXPECT_EQ(l.data_dir, fs::path(root.path()) / "data");
  EXPECT_EQ(l.history_dir, l.data_dir / "history");
  EXPECT_EQ(l.export_dir, l.data_dir / "exports");
  EXPECT_EQ(l.webview_dir, l.data_dir / "webview");
  EXPECT_EQ(l.prompt_dir, root.path() / "backend");
  EXPECT_EQ(l.frontend_dir, root.path() / "frontend");
}

// A folder with just a frontend subfolder is taken as packaged. Data goes under zavrix_data, with
// webview beside data rather than inside it as in the source layout.
TEST(Layout, AFolderWithItsFrontEndIsPackaged) {
  TempDir app;
  fs::create_directories(app / "frontend");
  const Layout l = resolve_layout(app.path());
  EXPECT_TRUE(l.packaged);
  EXPECT_EQ(l.data_dir, app.path() / "zavrix_data" / "data");
  EXPECT_EQ(l.webview_dir, app.path() / "zavrix_data" / "webview");
  EXPECT_EQ(l.prompt_dir, app.path() / "backend");
}

TEST(Layout, DataDirectoriesAreMadeOrAcceptedOrRefused) {
  TempDir root;
  Layout l = packaged_layout(root.path());
  create_data_directories(l);  // parents made
  EXPECT_TRUE(fs::is_directory(l.history_dir));
  EXPECT_TRUE(fs::is_directory(l.export_dir));
  testing::write_file(l.history_dir / "keep.json", "{}");
  create_data_directories(l);  // existing folders accepted, contents left alone
  EXPECT_EQ(testing::read_file(l.history_dir / "keep.json"), "{}");

  TempDir other;
  Layout blocked = source_layout(other.path());
  fs::create_directories(blocked.data_dir);
  // A plain file at the history path makes creation throw with a message naming HISTORY_DIR.
  // export_dir is then absent, so folders after the failing one are not made.
  testing::write_file(blocked.history_dir, "not a folder");
  try {
    create_data_directories(blocked);
    FAIL() << "a file at HISTORY_DIR must fail set-up";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("HISTORY_DIR"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(blocked.export_dir));
}

TEST(Keys, AesKeyIsTakenOnlyAsExactly64HexDigits) {
  EXPECT_TRUE(decode_aes_key(std::string(64, 'a')));
  EXPECT_TRUE(decode_aes_key(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(decode_aes_key(std::string(63, 'a')));
  EXPECT_FALSE(decode_aes_key(std::string(65, 'a')));
  EXPECT_FALSE(decode_aes_key(std::string(63, 'a') + "g"));
  EXPECT_FALSE(decode_aes_key(""));
  // Each hex pair becomes one byte in order: "00" to 0x00, "ff" to 0xFF, "11" to 0x11. Upper- and
  // lower-case digits both pass.
  const auto key = decode_aes_key("00ff" + std::string(60, '1'));
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0x00);
  EXPECT_EQ((*key)[1], 0xFF);
  EXPECT_EQ((*key)[2], 0x11);
}

}  // namespace
}  // namespace zavrix
