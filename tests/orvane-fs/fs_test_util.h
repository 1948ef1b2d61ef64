#pragma once
// Small helpers shared by the file-system tests.
#include <gtest/gtest.h>

#include "orvane_fs/error.h"

namespace fs_test {

// The error of a result that must have failed (a placeholder when it did not).
template <class T>
orvane_fs::FsError error_of(const orvane_fs::FsResult<T>& result) {
    EXPECT_FALSE(result.has_value());
    if (result) return orvane_fs::FsError{orvane_fs::FsError::UnrecognizedFormat{}};
    return result.error();
}

inline orvane_fs::FsError past_end(std::uint64_t offset, std::uint64_t region) {
    return orvane_fs::read_past_end(offset, region);
}

}  // namespace fs_test
