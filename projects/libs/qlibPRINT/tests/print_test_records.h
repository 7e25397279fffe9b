// Test helper: hand-assembled capability records and blocks that catch reads past a record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace printtest {

// The 21 words of the A4 form in OnePaperCaps.
extern const uint32_t kFormWords[21];

// A version 4.01 capability record of one bin, one indexed resolution, one paper and its form:
// 428 + 50 + 8 + 138 + 84 = 708 bytes.
std::vector<unsigned char> OnePaperCaps();

// A copy in a heap block of exactly its size, at an odd address: any read past it is caught.
struct OddBuffer {
    explicit OddBuffer(const std::vector<unsigned char>& bytes);
    const unsigned char* data() const { return block.get() + 1; }
    template <class T>
    const T* as() const {
        return reinterpret_cast<const T*>(data());
    }
    std::unique_ptr<unsigned char[]> block;
    size_t size;
};

}  // namespace printtest
