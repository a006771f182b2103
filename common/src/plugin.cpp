#include "qz7/plugin.hpp"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7 {

std::string install_dir() {
  Dl_info info;
  link_map* map = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(&install_dir), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
    return ".";
  // Linked into the program itself: the loader names it only by argv[0]
  // (a bare "qz7" when found on PATH), so ask the kernel where it is.
  if (map && map->l_name && !map->l_name[0]) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) return dirname_of(std::string(path, static_cast<size_t>(n)));
  }
  if (info.dli_fname) return dirname_of(info.dli_fname);
  return ".";
}

void* load_plugin_symbol(const std::string& name, const std::string& symbol) {
  static std::mutex mu;
  static std::unordered_map<std::string, void*> handles;
  std::lock_guard<std::mutex> lock(mu);
  void* h = nullptr;
  auto it = handles.find(name);
  if (it != handles.end()) {
    h = it->second;
  } else {
    std::string path = install_dir() + "/lib" + name + ".so";
    // Local: each plug-in carries its own copy of our components, and one
    // plug-in's copy must never stand in for another's.
    h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      const char* err = dlerror();
      throw BindingError(err ? err : ("cannot load " + path));
    }
    handles[name] = h;
  }
  dlerror();
  void* sym = dlsym(h, symbol.c_str());
  if (!sym) {
    const char* err = dlerror();
    throw BindingError(err ? err : ("missing symbol " + symbol));
  }
  return sym;
}

void* load_plugin_export(const std::string& name, const std::string& symbol, uint32_t abi) {
  void* fn = load_plugin_symbol(name, symbol);
  const std::string where = "lib" + name + ".so: " + symbol;
  const void* version = nullptr;
  try {
    version = load_plugin_symbol(name, symbol + "_abi");
  } catch (const BindingError&) {
    throw BindingError(where + " carries no plug-in interface version (built for another qz7)");
  }
  const uint32_t found = *static_cast<const uint32_t*>(version);
  if (found != abi)
    throw BindingError(where + " speaks plug-in interface " + std::to_string(found) + ", this program " +
                       std::to_string(abi));
  return fn;
}

}  // namespace qz7
