/*
 * Works out the folder layout from the executable's location and creates the writable folders.
 * resolve_layout picks source_layout when the executable's folder has no frontend/ and its parent
 * holds all four project folders, otherwise packaged_layout; both derive every path from one
 * absolute, lexically normalised base. create_data_directories is to be called once a layout is
 * chosen and before anything is written.
 */
#include "backend/layout.h"

#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zavrix {
namespace fs = std::filesystem;

namespace {

fs::path absolute_normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

bool is_project_root(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : {"backend", "encrypt", "frontend", "desktop"}) {
    // Errors are kept in ec, so an unreadable folder counts as absent rather than throwing.
    if (!fs::is_directory(dir / name, ec)) return false;
  }
  return true;
}

void make_one(const fs::path& dir, bool with_parents, const char* name) {
  std::error_code ec;
  if (with_parents) {
    fs::create_directories(dir, ec);
  } else {
    fs::create_directory(dir, ec);
  }
  // When creation reports no error yet no folder is there, the reason given is that a file
  // occupies the path.
  if (ec || !fs::is_directory(dir)) {
    const std::string reason = ec ? ec.message() : "a file stands at that path";
    throw std::runtime_error(std::string("cannot create ") + name + " " + dir.string() + ": " +
                             reason);
  }
}

}  // namespace

Layout source_layout(const fs::path& project_root) {
  Layout l;
  l.packaged = false;
  l.base_dir = absolute_normal(project_root);
  l.data_root = l.base_dir / "data";
  l.data_dir = l.data_root;
  l.history_dir = l.data_dir / "history";
  l.export_dir = l.data_dir / "exports";
  l.frontend_dir = l.base_dir / "frontend";
  l.prompt_dir = l.base_dir / "backend";
  l.webview_dir = l.data_root / "webview";
  return l;
}

Layout packaged_layout(const fs::path& app_dir) {
  Layout l;
  l.packaged = true;
  l.base_dir = absolute_normal(app_dir);
  l.data_root = l.base_dir / "zavrix_data";
  l.data_dir = l.data_root / "data";
  l.history_dir = l.data_dir / "history";
  l.export_dir = l.data_dir / "exports";
  l.frontend_dir = l.base_dir / "frontend";
  l.prompt_dir = l.base_dir / "backend";
  l.webview_dir = l.data_root / "webview";
  return l;
}

Layout resolve_layout(const fs::path& exe_dir) {
  const fs::path dir = absolute_normal(exe_dir);
  // A packaged folder carries its front end beside the executable; a build
  // folder never does.
  std::error_code ec;
  // Example: an executable in /proj/build, with no /proj/build/frontend and with /proj holding the
  // four project folders, gives the source layout rooted at /proj, with data in /proj/data.
  if (!fs::is_directory(dir / "frontend", ec) && is_project_root(dir.parent_path())) {
    return source_layout(dir.parent_path());
  }
  return packaged_layout(dir);
}

fs::path executable_dir() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return fs::path(std::wstring(buf, n)).parent_path();
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the running executable: " + ec.message());
  return exe.parent_path();
#endif
}

void create_data_directories(const Layout& layout) {
  // DATA_DIR is made with parents because data_root may not exist yet; the other two sit directly
  // inside DATA_DIR, so they come after it and need no parents.
  make_one(layout.data_dir, true, "DATA_DIR");
  make_one(layout.history_dir, false, "HISTORY_DIR");
  make_one(layout.export_dir, false, "EXPORT_DIR");
}

}  // namespace zavrix
