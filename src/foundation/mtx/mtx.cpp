// Memory contexts: the descriptor table, block bookkeeping, the context tree
// and the out-of-memory path shared by every heap request of the module.
//
// Each block carries a hidden 16-byte header naming its context and its
// slot in that context's block array, so free, resize and move are O(1)
// and a block of another context is still caught. Every heap request goes
// through heap_malloc/heap_realloc so failures can be injected in tests.
#define VRX_MODULE_PATH "src/util/mtx"
#include "foundation/mtx/mtx.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/main_thread.h"
#include "foundation/base/vrx_assert.h"
#include "foundation/emi/emi.h"

namespace {

constexpr size_t kInitialTable = 32;
constexpr size_t kInitialSlots = 4;
constexpr size_t kKeepSlots = 41;  // larger block arrays are freed on close
constexpr unsigned kCompactEvery = 5001;

struct BlockHeader {
    MTXID owner;
    uint32_t pad;
    size_t slot;
};
static_assert(sizeof(BlockHeader) == 16, "blocks must stay 16-byte aligned");

struct Finalizer {
    mtx_final_fn fn;
    void* arg;
    Finalizer* next;
};

struct Desc {
    void** blocks;
    size_t capacity;
    size_t count;
    MTXID free_next;  // the free list is only ever taken from its head
    MTXID parent;
    MTXID first_child;
    MTXID next_sibling;
    bool live;
    Finalizer* finals;  // newest first
};

struct MtxState {
    Desc* table = nullptr;
    size_t table_size = 0;
    size_t high_water = 0;  // descriptors ever handed out
    MTXID free_head = MTXID_BAD;
    mtx_retry_fn retry = nullptr;
    bool first_attempt = false;
    unsigned close_count = 0;
    int fail_heap = 0;
    int fail_skip = 0;
    size_t ceiling = 0;  // 0: none
    size_t taken = 0;    // bytes requested since the ceiling was set
    bool in_finalizer = false;

    void reset_for_tests();
};

MtxState S;

bool injected_failure() {
    if (S.fail_heap == 0) return false;
    if (S.fail_skip > 0) {
        --S.fail_skip;
        return false;
    }
    --S.fail_heap;
    return true;
}

bool over_ceiling(size_t n) {
    if (S.ceiling == 0) return false;
    if (n > S.ceiling - S.taken) return true;
    S.taken += n;
    return false;
}

void* raw_malloc(size_t n) {
    return injected_failure() || over_ceiling(n) ? nullptr : std::malloc(n);
}

void* raw_realloc(void* p, size_t n) {
    return injected_failure() || over_ceiling(n) ? nullptr : std::realloc(p, n);
}

// Written without the heap: the heap is what just failed.
void write_out_of_memory() {
    static const char text[] = "Out of memory\n";
    std::fflush(stderr);
    ssize_t r = write(STDERR_FILENO, text, sizeof text - 1);
    (void)r;
}

// Message 101, and the stack printed. The out-of-memory path reports when
// no callback is installed; a failed block-array growth or resize reports
// again on top of it, because that second report is the only one a caller
// sees when the callback gave up (the path stays silent then). Without a
// callback those two failures therefore print 101 twice: once for the heap
// request, once for the operation that needed it.
void push_out_of_memory(int line) {
    emi_push(1, VRX_MODULE_PATH, line, 0, 101);
    emi_flush(0);
}

// The out-of-memory path around one heap request.
template <typename Request>
void* with_retry(Request request) {
    if (void* p = request()) return p;
    S.first_attempt = true;
    while (S.retry != nullptr) {
        if (!S.retry()) {
            S.first_attempt = false;
            return nullptr;
        }
        S.first_attempt = false;
        if (void* p = request()) return p;
    }
    S.first_attempt = false;
    write_out_of_memory();
    push_out_of_memory(__LINE__);
    return nullptr;
}

void* heap_malloc(size_t n) {
    return with_retry([n] { return raw_malloc(n); });
}

void* heap_realloc(void* p, size_t n) {
    return with_retry([p, n] { return raw_realloc(p, n); });
}

Desc& live_desc(MTXID id) {
    VRX_ASSERT(id >= 0 && static_cast<size_t>(id) < S.high_water);
    Desc& d = S.table[id];
    VRX_ASSERT(d.live);
    return d;
}

BlockHeader* header_of(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

// The slot of a block that must belong to context id.
size_t slot_of(MTXID id, const Desc& d, void* block) {
    VRX_ASSERT(block != nullptr);
    const BlockHeader* h = header_of(block);
    VRX_ASSERT(h->owner == id && h->slot < d.count && d.blocks[h->slot] == block);
    return h->slot;
}

// Room for one more block address.
bool make_room(Desc& d) {
    if (d.count < d.capacity) return true;
    if (d.capacity == 0) {
        void* a = heap_malloc(kInitialSlots * sizeof(void*));
        if (a == nullptr) return false;
        d.blocks = static_cast<void**>(a);
        d.capacity = kInitialSlots;
        return true;
    }
    size_t cap = d.capacity + d.capacity / 2;
    void* a = heap_realloc(d.blocks, cap * sizeof(void*));
    if (a == nullptr) {
        push_out_of_memory(__LINE__);
        return false;
    }
    d.blocks = static_cast<void**>(a);
    d.capacity = cap;
    return true;
}

void record(MTXID id, Desc& d, void* block) {
    BlockHeader* h = header_of(block);
    h->owner = id;
    h->pad = 0;
    h->slot = d.count;
    d.blocks[d.count++] = block;
}

// Removes a slot by moving the last recorded block into it.
void unrecord(Desc& d, size_t slot) {
    size_t last = --d.count;
    if (slot != last) {
        d.blocks[slot] = d.blocks[last];
        header_of(d.blocks[slot])->slot = slot;
    }
}

void unlink_from_parent(MTXID id) {
    Desc& d = S.table[id];
    if (d.parent == MTXID_BAD) return;
    Desc& p = S.table[d.parent];
    MTXID* link = &p.first_child;
    while (*link != id) {
        VRX_ASSERT(*link != MTXID_BAD);
        link = &S.table[*link].next_sibling;
    }
    *link = d.next_sibling;
    d.parent = MTXID_BAD;
    d.next_sibling = MTXID_BAD;
}

// Next context of the pre-order walk of root's subtree, or MTXID_BAD.
MTXID walk_next(MTXID root, MTXID cur) {
    const Desc& d = S.table[cur];
    if (d.first_child != MTXID_BAD) return d.first_child;
    while (cur != root) {
        const Desc& c = S.table[cur];
        if (c.next_sibling != MTXID_BAD) return c.next_sibling;
        cur = c.parent;
    }
    return MTXID_BAD;
}

void run_finalizers(MTXID root) {
    S.in_finalizer = true;
    for (MTXID id = root; id != MTXID_BAD; id = walk_next(root, id)) {
        Desc& d = S.table[id];
        while (Finalizer* f = d.finals) {
            d.finals = f->next;
            f->fn(f->arg);
            std::free(f);
        }
    }
    S.in_finalizer = false;
}

void free_blocks(Desc& d) {
    for (size_t i = 0; i < d.count; ++i) std::free(header_of(d.blocks[i]));
    d.count = 0;
    if (d.capacity > kKeepSlots) {
        std::free(d.blocks);
        d.blocks = nullptr;
        d.capacity = 0;
    }
}

void push_free(MTXID id) {
    Desc& d = S.table[id];
    d.live = false;
    d.free_next = S.free_head;
    S.free_head = id;
}

// Frees the subtree of root; the descriptors go on the free list in
// pre-order, so the last one visited is handed out first.
void release_subtree(MTXID root, bool keep_root) {
    run_finalizers(root);
    MTXID id = root;
    while (id != MTXID_BAD) {
        MTXID next = walk_next(root, id);
        free_blocks(S.table[id]);
        if (!(keep_root && id == root)) push_free(id);
        id = next;
    }
    if (keep_root) S.table[root].first_child = MTXID_BAD;
}

}  // namespace

void MtxState::reset_for_tests() {
    for (size_t i = 0; i < high_water; ++i) {
        Desc& d = table[i];
        if (d.live) {
            for (size_t b = 0; b < d.count; ++b) std::free(header_of(d.blocks[b]));
            while (Finalizer* f = d.finals) {
                d.finals = f->next;
                std::free(f);
            }
        }
        std::free(d.blocks);
    }
    std::free(table);
    *this = MtxState{};
}

MTXID mtx_open(const char* /*file*/, int /*line*/) {
    VRX_ASSERT_MAIN_THREAD();
    if (S.table == nullptr) {
        void* t = heap_malloc(kInitialTable * sizeof(Desc));
        if (t == nullptr) return MTXID_BAD;
        S.table = static_cast<Desc*>(t);
        S.table_size = kInitialTable;
    }
    MTXID id;
    if (S.free_head != MTXID_BAD) {
        id = S.free_head;
        S.free_head = S.table[id].free_next;
    } else {
        if (S.high_water == S.table_size) {
            size_t n = S.table_size + S.table_size / 2;
            void* t = heap_realloc(S.table, n * sizeof(Desc));
            if (t == nullptr) return MTXID_BAD;
            S.table = static_cast<Desc*>(t);
            S.table_size = n;
        }
        id = static_cast<MTXID>(S.high_water);
        Desc& d = S.table[id];
        d.blocks = nullptr;
        d.capacity = 0;
        d.finals = nullptr;
        ++S.high_water;
        if (S.high_water >= static_cast<size_t>(MTXID_BAD)) {
            emi_push(0, VRX_MODULE_PATH, __LINE__, 0, 100);
            emi_flush(0);
            std::exit(1);
        }
    }
    Desc& d = S.table[id];
    d.count = 0;
    d.free_next = MTXID_BAD;
    d.parent = d.first_child = d.next_sibling = MTXID_BAD;
    d.live = true;
    d.finals = nullptr;
    return id;
}

int mtx_close(MTXID id) {
    VRX_ASSERT_MAIN_THREAD();
    live_desc(id);
    VRX_ASSERT(!S.in_finalizer);
    unlink_from_parent(id);
    release_subtree(id, false);
    if (++S.close_count >= kCompactEvery) {
        S.close_count = 0;
        malloc_trim(0);
    }
    return 1;
}

int mtx_clear(MTXID id) {
    VRX_ASSERT_MAIN_THREAD();
    live_desc(id);
    VRX_ASSERT(!S.in_finalizer);
    release_subtree(id, true);
    return 1;
}

void* mtx_alloc(MTXID id, size_t size) {
    VRX_ASSERT_MAIN_THREAD();
    Desc& d = live_desc(id);
    if (!make_room(d)) return nullptr;
    if (size == 0) size = 1;
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = heap_malloc(size + sizeof(BlockHeader));
    if (raw == nullptr) return nullptr;
    void* block = static_cast<char*>(raw) + sizeof(BlockHeader);
    record(id, d, block);
    return block;
}

void* mtx_realloc(MTXID id, void* block, size_t size) {
    VRX_ASSERT_MAIN_THREAD();
    Desc& d = live_desc(id);
    size_t slot = slot_of(id, d, block);
    if (size == 0) size = 1;
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = heap_realloc(header_of(block), size + sizeof(BlockHeader));
    if (raw == nullptr) {
        push_out_of_memory(__LINE__);
        return nullptr;
    }
    void* moved = static_cast<char*>(raw) + sizeof(BlockHeader);
    d.blocks[slot] = moved;
    return moved;
}

int mtx_free(MTXID id, void* block) {
    VRX_ASSERT_MAIN_THREAD();
    Desc& d = live_desc(id);
    size_t slot = slot_of(id, d, block);
    unrecord(d, slot);
    std::free(header_of(block));
    return 1;
}

void* mtx_copy(MTXID id, const void* src, size_t size) {
    VRX_ASSERT(size > 0);
    void* block = mtx_alloc(id, size);
    if (block != nullptr) std::memcpy(block, src, size);
    return block;
}

int mtx_move(MTXID dest, MTXID src, void* block) {
    VRX_ASSERT_MAIN_THREAD();
    Desc& s = live_desc(src);
    size_t slot = slot_of(src, s, block);
    Desc& d = live_desc(dest);
    if (dest == src) return 1;
    if (!make_room(d)) return 0;
    unrecord(s, slot);
    record(dest, d, block);
    return 1;
}

int mtx_link(MTXID parent, MTXID child) {
    VRX_ASSERT_MAIN_THREAD();
    live_desc(parent);
    live_desc(child);
    VRX_ASSERT(!S.in_finalizer);
    if (parent == child) return 1;
    // Linking under one's own descendant would make a cycle.
    for (MTXID up = parent; up != MTXID_BAD; up = S.table[up].parent) VRX_ASSERT(up != child);
    unlink_from_parent(child);
    Desc& c = S.table[child];
    Desc& p = S.table[parent];
    c.parent = parent;
    c.next_sibling = p.first_child;
    p.first_child = child;
    return 1;
}

MTXID mtx_parent(MTXID id) {
    if (id < 0 || static_cast<size_t>(id) >= S.high_water || !S.table[id].live) return MTXID_BAD;
    return S.table[id].parent;
}

void mtx_set_retry_func(mtx_retry_fn fn) { S.retry = fn; }

void mtx_report_out_of_memory() {
    write_out_of_memory();
    push_out_of_memory(__LINE__);
}

int mtx_retry_first() { return S.first_attempt ? 1 : 0; }

int mtx_dump(MTXID id) {
    live_desc(id);
    return 1;
}

int mtx_dump(MTXID id, const char*) { return mtx_dump(id); }

int mtx_on_close(MTXID id, mtx_final_fn fn, void* arg) {
    VRX_ASSERT_MAIN_THREAD();
    Desc& d = live_desc(id);
    VRX_ASSERT(fn != nullptr);
    auto* f = static_cast<Finalizer*>(heap_malloc(sizeof(Finalizer)));
    if (f == nullptr) return 0;
    f->fn = fn;
    f->arg = arg;
    f->next = d.finals;
    d.finals = f;
    return 1;
}

void mtx_test_set_ceiling(size_t bytes) {
    S.ceiling = bytes;
    S.taken = 0;
}

size_t mtx_test_open_count() {
    size_t n = 0;
    for (size_t i = 0; i < S.high_water; ++i) n += S.table[i].live ? 1 : 0;
    return n;
}

void mtx_test_fail_heap(int n, int skip) {
    S.fail_heap = n < 0 ? 0 : n;
    S.fail_skip = skip < 0 ? 0 : skip;
}

void mtx_reset_for_tests() { S.reset_for_tests(); }
