/*
 * Holds the help text as one constant, with no code to run and nothing to allocate before it is
 * printed.
 */
#include "orvane/cli/usage.h"

namespace orvane::cli {

// The literals are joined with nothing between them, so each line needs its own \n or it runs into
// the next. Descriptions start after 35 characters, and continued lines are indented to match. The
// text is not built from parse_command_line: an option added or renamed there has to be changed
// here by hand. Other spellings the parser takes, such as "opengl" or "gpu", are not listed. The
// doubled backslash in the last path prints as one.
const std::string_view usage_text =
    "fennix - Fennix Clash for desktop\n"
    "\n"
    "usage: fennix [rom.3ds|.cci|.cxi|.cia] [options]\n"
    "       fennix --game <rom.3ds|.cci|.cxi|.cia> [options]\n"
    "\n"
    "This build only opens the Japan, USA, and Europe/Australia releases of Fennix Clash.\n"
    "Without a game it opens a library folder and lists matching game dumps only.\n"
    "The game dump must be decrypted. Recompile it locally from the library.\n"
    "\n"
    "options:\n"
    "  --game <path>                    game dump to open (also accepts the positional path)\n"
    "  --fullscreen                     start in borderless fullscreen\n"
    "  --renderer <vulkan|gl|software>  presentation backend\n"
    "  --rasterizer <hardware|software> where the 3D is drawn\n"
    "  --scale <n>                      window scale factor (default: 2)\n"
    "  (Esc opens the menu over a game, F1 pauses, F11 goes fullscreen)\n"
    "  --headless <frames>              run without a window and print a report\n"
    "  --new3ds                         emulate a New 3DS\n"
    "  --profile                        collect a sampling profile and print it\n"
    "  --recompiled <path>              run locally recompiled code for this title\n"
    "  --interpreter                    interpret everything\n"
    "  --mute                           play no sound\n"
    "  --prepare                        recompile the game given, without a window, printing\n"
    "                                   progress lines, then exit (0 when it is ready)\n"
    "  --data <dir>                     where game saves, logs and local tools live (default:\n"
    "                                   ~/.local/share/fennix-clash,\n"
    "                                   ~/Library/Application Support/fennix-clash\n"
    "                                   or %APPDATA%\\fennix-clash)\n"
    "  -h, --help                       show this message\n";

}  // namespace orvane::cli
