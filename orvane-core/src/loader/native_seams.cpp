// What this build gives for native-code support that is still missing.
#include "orvane_core/loader/native_seams.h"

namespace orvane_core::loader {

NativesSwitchResult natives_switch_missing(vantrel::abi::NativeLibrary) {
    return std::unexpected(std::string{"native code can't run in this build yet"});
}

}  // namespace orvane_core::loader
