#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Reads a fuzzer's bytes as a script of operations and their arguments; past the
// end every read gives 0, so that any input is a whole script.
class FuzzInput
{
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    bool done() const { return mAt >= mSize; }
    std::uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    std::uint16_t word()
    {
        const std::uint16_t high = byte();
        return static_cast<std::uint16_t>(high << 8 | byte());
    }
    // Up to `count` bytes as they come.
    std::string bytes(std::size_t count)
    {
        const std::size_t n = count < mSize - mAt ? count : mSize - mAt;
        std::string text(reinterpret_cast<const char*>(mData + mAt), n);
        mAt += n;
        return text;
    }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
};

// A broken promise of the state machine: the fuzzer reports it as a crash, with the promise.
#define FUZZ_CHECK(condition)                                                                                      \
    do                                                                                                             \
    {                                                                                                              \
        if (!(condition))                                                                                          \
        {                                                                                                          \
            std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition);                   \
            std::abort();                                                                                          \
        }                                                                                                          \
    } while (false)
