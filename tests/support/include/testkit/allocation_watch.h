#pragma once
// Watches the sizes of operator new requests while an AllocationWatch is
// alive, so a test can say that guest input made no huge host allocation.
// Linking this replaces the global operator new and delete of the program
// with plain malloc and free (the sanitizers still see those).
#include <cstddef>

namespace testkit {

class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    // The largest single request seen since the watch began.
    std::size_t largest() const;
};

}  // namespace testkit
