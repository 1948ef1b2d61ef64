/*
 * Maps the top screen's shape to its width, matching a height of 240 for wide ones.
 */
#include "orvane/present/frame.h"

namespace orvane::present {

float top_width(settings::TopShape shape) {
    switch (shape) {
        case settings::TopShape::Wide16x9: return 1280.0f / 3.0f;
        case settings::TopShape::Wide21x9: return 560.0f;
        case settings::TopShape::Console: break;
    }
    return 400.0f;
}

}  // namespace orvane::present
