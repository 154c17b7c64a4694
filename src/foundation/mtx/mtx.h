// Memory contexts: named pools of heap blocks that are freed together.
//
// Usage:
//     MTXID m = mtx_open(__FILE__, __LINE__);       // MTXID_BAD on failure
//     char* p = static_cast<char*>(mtx_alloc(m, 64)); // nil on failure
//     p = static_cast<char*>(mtx_realloc(m, p, 128));
//     mtx_link(parent, m);                            // closing parent closes m
//     mtx_on_close(m, close_my_file, fp);             // finalizer for a resource
//     mtx_close(m);                                   // frees every block below m
//
// Contexts form a tree; closing one frees its blocks and closes its whole
// subtree. Ids are small integers handed out from 0, a closed id is reused
// before a new one (most recently closed first). Blocks are 16-byte aligned
// and must hold only trivially destructible data; resources go behind a
// finalizer. Every id but in mtx_open/mtx_parent must be live, and a block
// passed back must belong to the context named: both are programming errors
// (assertions). Single-threaded by design.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

typedef int32_t MTXID;

// The id that names no context; the failure value of every id result.
inline constexpr MTXID MTXID_BAD = 0x7fffffff;

// Out-of-memory retry callback: TRUE asks for one more attempt.
typedef int (*mtx_retry_fn)();
// Finalizer run when its context is closed or cleared.
typedef void (*mtx_final_fn)(void* arg);

// The creator's file and line say at the call who opens the context; they
// are not kept.
MTXID mtx_open(const char* file, int line);
int mtx_close(MTXID id);
int mtx_clear(MTXID id);

void* mtx_alloc(MTXID id, size_t size);
void* mtx_realloc(MTXID id, void* block, size_t size);
int mtx_free(MTXID id, void* block);
void* mtx_copy(MTXID id, const void* src, size_t size);
int mtx_move(MTXID dest, MTXID src, void* block);

int mtx_link(MTXID parent, MTXID child);
MTXID mtx_parent(MTXID id);

void mtx_set_retry_func(mtx_retry_fn fn);
int mtx_retry_first();

// Prints nothing; kept for callers that dump contexts while debugging.
int mtx_dump(MTXID id);
int mtx_dump(MTXID id, const char* text);

// Registers fn(arg) to run when the context is closed or cleared: newest
// first, before any block of the closed subtree is freed. A finalizer must
// not close, clear or link contexts. 0 when the record cannot be allocated.
int mtx_on_close(MTXID id, mtx_final_fn fn, void* arg);

// The out-of-memory report ("Out of memory" on standard error, message 101,
// the stack printed) for C++ code at a C-style boundary that caught
// std::bad_alloc. The retry callback is not asked: the request that failed
// cannot be repeated from here.
void mtx_report_out_of_memory();

namespace vrx {
// Runs the body of a C-style boundary and answers `failed` with errno
// ENOMEM after the out-of-memory report when the body runs out of memory,
// so that no std::bad_alloc leaves the module.
template <typename T, typename Body>
T oom_boundary(T failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        mtx_report_out_of_memory();
        errno = ENOMEM;
        return failed;
    }
}

// A context for one scope, closed when the scope ends whichever way it
// ends; linked under `parent` when one is given.
class ScopedMtx {
  public:
    explicit ScopedMtx(MTXID parent = MTXID_BAD, const char* file = __builtin_FILE(),
                       int line = __builtin_LINE())
        : id_(mtx_open(file, line)) {
        if (id_ != MTXID_BAD && parent != MTXID_BAD) mtx_link(parent, id_);
    }
    ~ScopedMtx() {
        if (id_ != MTXID_BAD) mtx_close(id_);
    }
    ScopedMtx(const ScopedMtx&) = delete;
    ScopedMtx& operator=(const ScopedMtx&) = delete;
    MTXID id() const { return id_; }

  private:
    MTXID id_;
};
}  // namespace vrx

// Tests: the next n heap requests of this module fail (after letting the
// next `skip` requests through).
void mtx_test_fail_heap(int n, int skip = 0);
// Tests: a ceiling on the bytes heap requests may take from now on (the
// count starts at 0); past it the out-of-memory path fails the request.
// 0 removes it.
void mtx_test_set_ceiling(size_t bytes);
// Tests: the contexts open now.
size_t mtx_test_open_count();
// Tests: frees every context and forgets all state (callback included).
void mtx_reset_for_tests();
