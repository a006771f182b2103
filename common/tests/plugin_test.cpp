#include <gtest/gtest.h>

#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"

using namespace qz7;

TEST(Plugins, ExportsAreLoadedOnlyAtTheirOwnVersion) {
  auto fn = load_plugin_function<PluginMainFn>("qz7_test_plugin_versions", "qz7_test_current");
  EXPECT_EQ(fn(2, nullptr), 3);
  const struct {
    const char* symbol;
    std::string message;
  } refused[] = {
      {"qz7_test_other", "libqz7_test_plugin_versions.so: qz7_test_other speaks plug-in interface " +
                             std::to_string(kPluginAbi + 41) + ", this program " + std::to_string(kPluginAbi)},
      {"qz7_test_bare", "libqz7_test_plugin_versions.so: qz7_test_bare carries no plug-in interface version "
                        "(built for another qz7)"},
  };
  for (const auto& c : refused) {
    try {
      load_plugin_function<PluginMainFn>("qz7_test_plugin_versions", c.symbol);
      ADD_FAILURE() << c.symbol << " was loaded";
    } catch (const BindingError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(load_plugin_function<PluginMainFn>("qz7_test_plugin_versions", "qz7_test_missing"), BindingError);
  EXPECT_THROW(load_plugin_function<PluginMainFn>("qz7_no_such_library", "qz7_test_current"), BindingError);
}
