// Tags: marks of the stack's top at a moment, so that nested activities
// print and clear only the frames they pushed. Numbers count from 1 and are
// never reused; live tags form one list, newest first.
#include <climits>
#include <new>

#include "foundation/base/main_thread.h"
#include "foundation/emi/eprivate.h"

using namespace emi_private;

namespace {

void unlink_tag(Tag* t) {
    EmiState& s = state();
    if (t->newer != nullptr)
        t->newer->older = t->older;
    else
        s.tags = t->older;
    if (t->older != nullptr) t->older->newer = t->newer;
    delete t;
}

}  // namespace

namespace emi_private {

Frame* marked_frame(int tag) {
    if (tag == 0) return nullptr;
    for (Tag* t = state().tags; t != nullptr; t = t->older) {
        if (t->number == tag) return t->mark;
    }
    return nullptr;
}

void release_tags_marking(const Frame* f) {
    Tag* t = state().tags;
    while (t != nullptr) {
        Tag* older = t->older;
        if (t->mark == f) unlink_tag(t);
        t = older;
    }
}

}  // namespace emi_private

int etag_new() {
    VRX_ASSERT_MAIN_THREAD();
    EmiState& s = state();
    Tag* t = inject_failure() ? nullptr : new (std::nothrow) Tag;
    if (t == nullptr) {
        default_line("Ran out of memory");
        return 0;
    }
    t->number = s.next_tag;
    s.next_tag = s.next_tag == INT_MAX ? 1 : s.next_tag + 1;
    t->mark = s.top;
    t->older = s.tags;
    if (s.tags != nullptr) s.tags->newer = t;
    s.tags = t;
    return t->number;
}

int etag_free(int tag) {
    VRX_ASSERT_MAIN_THREAD();
    for (Tag* t = state().tags; t != nullptr; t = t->older) {
        if (t->number == tag) {
            unlink_tag(t);
            break;
        }
    }
    return 1;
}
