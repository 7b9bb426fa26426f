/*
 * Opens the toolkit module from the given folder with dlopen, looks up its
 * zavrix_make_window_toolkit factory and wraps the object it returns in a unique_ptr. A failure at
 * any step is written to standard error and gives an empty pointer.
 */
#include "desktop/toolkit_loader.h"

#include <cstdio>

#include <dlfcn.h>

namespace zavrix {

std::unique_ptr<WindowToolkit> load_window_toolkit(
    const std::filesystem::path& dir, std::function<void(const std::string& url)> open_outside) {
  const std::filesystem::path module = dir / kToolkitModuleName;
  // Never closed: the toolkit's code runs until the process ends.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "zavrix: no window toolkit: %s\n", dlerror());
    return nullptr;
  }
  using Make = WindowToolkit* (*)(std::function<void(const std::string&)>);
  auto make = reinterpret_cast<Make>(dlsym(handle, "zavrix_make_window_toolkit"));
  if (!make) {
    std::fprintf(stderr, "zavrix: no window toolkit in %s\n", module.c_str());
    return nullptr;
  }
  try {
    // The callback is moved into the factory, and an exception from the factory becomes an empty
    // result.
    return std::unique_ptr<WindowToolkit>(make(std::move(open_outside)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavrix: no window toolkit: %s\n", e.what());
    return nullptr;
  }
}

}  // namespace zavrix
