/*
 * Reads the JSON file named by VK_DRIVER_FILES, cuts out the quoted value after "library_path" and
 * opens it with RTLD_NODELETE, so the library stays mapped until the process ends.
 */
#include "testkit/vulkan_driver.h"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/env.h"

namespace testkit {

void keep_vulkan_driver_loaded() {
    auto files = platform::env_var_nonempty("VK_DRIVER_FILES");
    if (!files) return;
    std::ifstream in(*files);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto key = text.find("\"library_path\"");
    if (key == std::string::npos) return;
    // Starting at the colon skips the key's own closing quote.
    const auto open = text.find('"', text.find(':', key));
    if (open == std::string::npos) return;
    const auto close = text.find('"', open + 1);
    if (close == std::string::npos) return;
    const std::string library = text.substr(open + 1, close - open - 1);
    ::dlopen(library.c_str(), RTLD_NOW | RTLD_NODELETE);
}

}  // namespace testkit
