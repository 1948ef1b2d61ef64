#include "vantrel/codegen/recomp_header.h"

namespace vantrel::codegen {
namespace {

// Generated at build time from recomp.h beside this file.
constexpr unsigned char recomp_header_bytes[] = {
#include "recomp_header_text.inc"
};

}  // namespace

std::string_view recomp_header() {
    return {reinterpret_cast<const char*>(recomp_header_bytes), sizeof recomp_header_bytes};
}

}  // namespace vantrel::codegen
