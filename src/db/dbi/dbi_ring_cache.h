// The ring-plus-permanent cache of the object-version and attribute stores:
// fixed-size records (each with `valid` and `permanent` fields) in one array
// of capacity + 1 in the store's memory context. The permanent part at the
// start is never evicted and is saved and loaded by scripts as text; the
// ring behind it is overwritten from the fill position, which never
// searches for a free slot.
//
// While work is open, every permanent slot that is written, added or
// dropped is noted, so that a rollback reads it again: the permanent part
// never holds values the database no longer has.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "db/dbi/dbs.h"
#include "db/dbi/dbt.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"
#include "foundation/mtx/mtx.h"

namespace dbcache {

// A decimal 32-bit number that fills the whole text (saved cache lists).
inline bool parse_i32(std::string_view t, int32_t& out) {
    if (t.empty()) return false;
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// n numbers written "a;b;...;z" that fill the whole text.
inline bool parse_numbers(std::string_view t, int32_t* out, int n) {
    for (int f = 0; f < n; ++f) {
        size_t semi = t.find(';');
        if (f < n - 1 && semi == std::string_view::npos) return false;
        if (f == n - 1) semi = t.size();
        if (!parse_i32(t.substr(0, semi), out[f])) return false;
        if (f < n - 1) t.remove_prefix(semi + 1);
    }
    return true;
}

// A NUL-terminated copy in the context; null when memory ran out.
inline char* copy_text(MTXID mtx, std::string_view t) {
    char* p = static_cast<char*>(mtx_alloc(mtx, t.size() + 1));
    if (!p) return nullptr;
    t.copy(p, t.size());
    p[t.size()] = '\0';
    return p;
}

template <class Rec>
class RingCache {
  public:
    // capacity: records at start; ring_min: the ring kept after permanent
    // mode; grow_msgno: pushed (when verbose) as the permanent part fills it.
    RingCache(int capacity, int ring_min, int32_t grow_msgno)
        : capacity_(capacity),
          start_capacity_(capacity),
          ring_min_(ring_min),
          grow_msgno_(grow_msgno) {}

    // Called when the permanent part is dropped (a buffer beside the array).
    void (*on_drop)() = nullptr;

    int capacity() const { return capacity_; }
    int perm_end() const { return perm_end_; }
    int fill_pos() const { return fill_; }
    bool allocated() const { return recs_ != nullptr; }

    // The first time: the array, all empty (false when memory ran out).
    // After that the records stay findable, but as ring records: the
    // permanent part of a database is built again after an open.
    bool alloc(const char* module_path, int line) {
        if (recs_) {
            for (int i = 0; i < perm_end_; ++i) recs_[i].permanent = 0;
            perm_end_ = 0;
            fill_ = 0;
            touched_.clear();
            return true;
        }
        if (mtx_ == MTXID_BAD) mtx_ = mtx_open(module_path, line);
        if (mtx_ == MTXID_BAD) return false;
        void* p = mtx_alloc(mtx_, sizeof(Rec) * static_cast<size_t>(capacity_ + 1));
        if (!p) return false;
        std::memset(p, 0, sizeof(Rec) * static_cast<size_t>(capacity_ + 1));
        recs_ = static_cast<Rec*>(p);
        perm_end_ = 0;
        fill_ = 0;
        return true;
    }

    template <class Pred>
    Rec* find(Pred match) {
        if (!recs_) return nullptr;
        for (int i = 0; i < capacity_; ++i)
            if (recs_[i].valid && match(recs_[i])) return &recs_[i];
        return nullptr;
    }

    // The slot at the fill position for a new record (permanent or not),
    // the fill position moved on; the caller fills it and sets valid.
    Rec* take(bool permanent, int verbose, const char* module_path, int line) {
        int slot = fill_;
        Rec* r = &recs_[slot];
        r->permanent = permanent ? 1 : 0;
        if (permanent) {
            ++perm_end_;
            if (dbt_intransac()) note_touched(slot);
            if (perm_end_ >= capacity_) {
                if (verbose) emi_push(2, module_path, line, 0, grow_msgno_);
                int old = capacity_;
                capacity_ = capacity_ + capacity_ / 2;
                Rec* grown = resize_array(old) ? recs_ : nullptr;
                VRX_ASSERT(grown);
                r = &recs_[slot];
            }
        }
        if (++fill_ >= capacity_) fill_ = perm_end_;
        return r;
    }

    // Notes a permanent slot written while work is open.
    void note_write(const Rec* r) {
        int slot = static_cast<int>(r - recs_);
        if (slot < perm_end_ && dbt_intransac()) note_touched(slot);
    }

    // Drops every record that matches (permanent or not).
    template <class Pred>
    void drop_if(Pred match) {
        if (!recs_) return;
        for (int i = 0; i < capacity_; ++i) {
            Rec& r = recs_[i];
            if (!r.valid || !match(r)) continue;
            r.valid = 0;
            note_write(&r);
        }
    }

    // Empties the ring; permanent records stay.
    void clear_ring() {
        if (!recs_) return;
        fill_ = perm_end_;
        for (int i = perm_end_; i < capacity_; ++i) recs_[i].valid = 0;
    }

    // Empties the permanent part (a failed load, another database).
    void drop_permanent_part() {
        for (int i = 0; i < perm_end_; ++i) recs_[i].valid = 0;
        perm_end_ = 0;
        fill_ = 0;
        touched_.clear();
        if (on_drop) on_drop();
    }

    // Every record, permanent or not (another database).
    void drop_all() {
        if (recs_)
            for (int i = 0; i < capacity_; ++i) recs_[i].valid = 0;
        drop_permanent_part();
    }

    // Makes room for a ring of at least ring_min records after permanent
    // mode; false when memory ran out.
    bool resize() {
        if (!recs_) return true;
        if (capacity_ - perm_end_ > ring_min_) return true;
        int old = capacity_;
        capacity_ = perm_end_ + ring_min_;
        if (!resize_array(old)) {
            capacity_ = old;
            return false;
        }
        return true;
    }

    // After work was rolled back: the ring emptied, each permanent slot
    // touched meanwhile read again (reread(record) false: the row is gone).
    template <class Reread>
    void on_rollback(Reread reread) {
        clear_ring();
        std::vector<int> touched;
        touched.swap(touched_);
        for (int slot : touched) {
            if (!recs_ || slot >= perm_end_) continue;
            Rec& r = recs_[slot];
            if (reread(r)) {
                r.valid = 1;
                r.permanent = 1;
            } else {
                r.valid = 0;
            }
        }
    }

    // The permanent part as text: `per` strings per valid record, from
    // texts(record) (a vector of `per` strings), then a null. A dropped
    // record is not saved: loading it would bring back a deleted object.
    // Null when memory ran out.
    template <class Texts>
    char** save(MTXID mtx, size_t per, Texts texts) const {
        size_t n = 0;
        for (int i = 0; i < perm_end_; ++i)
            if (recs_[i].valid) ++n;
        char** list = static_cast<char**>(mtx_alloc(mtx, sizeof(char*) * (per * n + 1)));
        if (!list) return nullptr;
        size_t k = 0;
        for (int i = 0; i < perm_end_; ++i) {
            const Rec& r = recs_[i];
            if (!r.valid) continue;
            for (const std::string& t : texts(r)) {
                char* p = copy_text(mtx, t);
                if (!p) return nullptr;
                list[k++] = p;
            }
        }
        list[k] = nullptr;
        return list;
    }

    // Loads a saved list into the permanent part: permanent mode on (which
    // clears the caches), alloc(), then each group of `per` strings whose
    // first holds `nums` numbers goes to add(group, numbers) (false: not
    // ours), permanent mode off. A malformed group empties the permanent
    // part and gives false.
    template <class Alloc, class Add>
    bool load(const char* const* list, size_t per, int nums, Alloc alloc, Add add) {
        dbs_set_perm_cache_mode(true);
        if (!alloc()) {
            dbs_set_perm_cache_mode(false);
            return false;
        }
        bool good = true;
        std::vector<int32_t> v(static_cast<size_t>(nums));
        for (size_t i = 0; list && list[i]; i += per) {
            // A group cut short ends at the list's terminator: read no further.
            for (size_t j = 1; j < per && good; ++j) good = list[i + j] != nullptr;
            good = good && parse_numbers(list[i], v.data(), nums) && add(list + i, v.data());
            if (!good) break;
        }
        if (!good) drop_permanent_part();
        dbs_set_perm_cache_mode(false);
        return good;
    }

    // Forgets everything (tests, before the memory contexts are reset).
    void reset_for_tests() {
        if (mtx_ != MTXID_BAD) mtx_close(mtx_);
        mtx_ = MTXID_BAD;
        recs_ = nullptr;
        capacity_ = start_capacity_;
        perm_end_ = 0;
        fill_ = 0;
        touched_.clear();
    }

    // Read access for diagnostics (the records up to the capacity).
    const Rec* records() const { return recs_; }

  private:
    void note_touched(int slot) {
        for (int t : touched_)
            if (t == slot) return;
        touched_.push_back(slot);
    }

    // Resizes the array to capacity + 1 records, the added ones empty.
    bool resize_array(int old_capacity) {
        void* p = mtx_realloc(mtx_, recs_, sizeof(Rec) * static_cast<size_t>(capacity_ + 1));
        if (!p) return false;
        recs_ = static_cast<Rec*>(p);
        if (capacity_ > old_capacity)
            std::memset(recs_ + old_capacity + 1, 0,
                        sizeof(Rec) * static_cast<size_t>(capacity_ - old_capacity));
        return true;
    }

    MTXID mtx_ = MTXID_BAD;  // the store's context, opened on first use and kept
    Rec* recs_ = nullptr;
    int capacity_;
    int start_capacity_;
    int ring_min_;
    int32_t grow_msgno_;
    int perm_end_ = 0;
    int fill_ = 0;
    std::vector<int> touched_;
};

}  // namespace dbcache
