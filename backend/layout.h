// The two layouts the program runs in, and the folders that follow from them.
//
// Source layout: the executable sits in a build folder directly below the
// project root, the folder holding backend/, encrypt/, frontend/ and desktop/.
// Packaged layout: a relocatable folder with the executable and its resources
// (frontend/, backend/) beside it; what the program writes goes to
// zavrix_data/ in that folder. Launcher and service both call resolve_layout()
// on the executable's folder, so they always agree.
#pragma once

#include <filesystem>

namespace zavrix {

struct Layout {
  bool packaged = false;
  std::filesystem::path base_dir;      // resource root or project root
  std::filesystem::path data_root;     // where everything written lives
  std::filesystem::path data_dir;      // DATA_DIR
  std::filesystem::path history_dir;   // HISTORY_DIR
  std::filesystem::path export_dir;    // EXPORT_DIR
  std::filesystem::path frontend_dir;
  std::filesystem::path prompt_dir;    // where sealed prompt files are looked for
  std::filesystem::path webview_dir;   // web-view storage
};

Layout source_layout(const std::filesystem::path& project_root);
Layout packaged_layout(const std::filesystem::path& app_dir);

// Decides the layout from the folder that holds the running executable.
Layout resolve_layout(const std::filesystem::path& exe_dir);

// The folder of the running executable (/proc/self/exe on Linux).
std::filesystem::path executable_dir();

// Creates DATA_DIR with its parents, then HISTORY_DIR, then EXPORT_DIR. Existing
// folders are accepted. Throws std::runtime_error naming the folder that could
// not be made.
void create_data_directories(const Layout& layout);

}  // namespace zavrix
