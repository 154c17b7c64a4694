// Handles, not addresses: what scripts hold for C-side objects (streams,
// pipes, processes). A handle is a non-zero 32-bit word of a slot index and
// the slot's generation, so a stale or forged number is refused instead of
// reaching freed memory. The stream table adds fixed handles for the three
// standard streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

template <typename T>
class CCallHandles {
  public:
    using close_fn = void (*)(T&);
    explicit CCallHandles(close_fn on_close = nullptr) : on_close_(on_close) {}
    ~CCallHandles() { clear(); }
    CCallHandles(const CCallHandles&) = delete;
    CCallHandles& operator=(const CCallHandles&) = delete;

    // A new handle for the value; 0 when the table is full.
    int32_t add(T value) {
        size_t k = 0;
        while (k < slots_.size() && slots_[k].used) ++k;
        if (k == slots_.size()) {
            if (slots_.size() >= kMaxSlots) return 0;
            slots_.push_back(Slot{});
        }
        Slot& s = slots_[k];
        s.used = true;
        s.gen = static_cast<uint16_t>((s.gen + 1) & 0x7FFF);
        if (s.gen == 0) s.gen = 1;
        s.value = value;
        return (static_cast<int32_t>(s.gen) << 16) | static_cast<int32_t>(k + 1);
    }
    // The value of a live handle, or nil.
    T* get(int32_t h) {
        Slot* s = slot(h);
        return s ? &s->value : nullptr;
    }
    // Runs the close action and frees the handle; 0 for a handle not live.
    int close(int32_t h) {
        Slot* s = slot(h);
        if (s == nullptr) return 0;
        s->used = false;
        if (on_close_ != nullptr) on_close_(s->value);
        s->value = T{};
        return 1;
    }
    // Closes every live handle.
    void clear() {
        for (Slot& s : slots_)
            if (s.used) {
                s.used = false;
                if (on_close_ != nullptr) on_close_(s.value);
                s.value = T{};
            }
    }

  private:
    static constexpr size_t kMaxSlots = 0xFFFF;
    struct Slot {
        T value{};
        uint16_t gen = 0;
        bool used = false;
    };
    Slot* slot(int32_t h) {
        if (h <= 0) return nullptr;
        const size_t k = static_cast<size_t>(h & 0xFFFF);
        const uint16_t gen = static_cast<uint16_t>(static_cast<uint32_t>(h) >> 16);
        if (k == 0 || k > slots_.size()) return nullptr;
        Slot& s = slots_[k - 1];
        return s.used && s.gen == gen ? &s : nullptr;
    }
    std::vector<Slot> slots_;
    close_fn on_close_;
};

// The stream table the script I/O library hands out. Standard input,
// output and error have the fixed handles 1, 2 and 3 and are never closed
// through it; other streams get handles of the table above.
inline constexpr int32_t CCALL_STDIN = 1;
inline constexpr int32_t CCALL_STDOUT = 2;
inline constexpr int32_t CCALL_STDERR = 3;

int32_t ccall_stream_add(FILE* fp);
// The stream of a handle, or nil for one not live.
FILE* ccall_stream_get(int32_t h);
// fclose's result for a table stream; EOF with errno EBADF for a handle
// not live or a standard stream.
int ccall_stream_close(int32_t h);
// Tests: closes every stream of the table.
void ccall_streams_reset_for_tests();
