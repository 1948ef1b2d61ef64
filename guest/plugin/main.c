/* The test plugin: says hello through the debug output and hands the
   process back to the bootloader, which goes on into the title. */
#include "runtime.h"

__attribute__((section(".text.start"))) void plugin_start(u32* loader_words) {
    (void)loader_words;
    print_text("plugin: hello");
}
