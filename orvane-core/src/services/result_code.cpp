// The two text forms of a result code, both used in log lines.
#include "orvane_core/services/result_code.h"

#include <fmt/format.h>

namespace orvane_core::services {

std::string short_text(ResultCode result) { return fmt::format("0x{:08X}", result.raw); }

std::string long_text(ResultCode result) {
    return fmt::format("ResultCode(0x{:08X} level={} summary={} module={} desc={})", result.raw, result.level(),
                       result.summary(), result.module(), result.description());
}

}  // namespace orvane_core::services
