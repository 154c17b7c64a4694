// Linked lists: headers, nodes and copies come from the C heap, zero-filled.
// Every entry checks the signature first, so a stale or foreign pointer is
// refused with errno 17 instead of being walked.
#include "foundation/os/linklist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counters for the test hook: zalloc lets fail_after allocations through, then fails fail_allocs
// of them. With both at zero it goes straight to calloc.
struct LinklistState {
    int fail_allocs = 0;
    int fail_after = 0;
    void reset_for_tests() { *this = LinklistState{}; }
};

LinklistState g_ll;

// After test_fail_alloc(1, 1) the first call succeeds and the second returns null. In append_copy
// that lets the data block through and fails the node, so the rollback there runs.
void* zalloc(size_t size) {
    if (g_ll.fail_after > 0) {
        --g_ll.fail_after;
    } else if (g_ll.fail_allocs > 0) {
        --g_ll.fail_allocs;
        return nullptr;
    }
    // A zero-byte copy still gets its own block, so "copy" always owns one.
    return std::calloc(1, size == 0 ? 1 : size);
}

bool check(const Linklist_t* list) {
    if (Linklist_IsValid(list)) return true;
    errno = EEXIST;
    return false;
}

// A valid list can lack a current node: it is empty, or its last node was removed while current.
bool check_current(const Linklist_t* list) {
    if (!check(list)) return false;
    if (list->current != nullptr) return true;
    errno = ENOENT;
    return false;
}

// Links a new node at the end (before == nullptr) or in front of `before`.
int link_node(Linklist_t* list, void* data, int32_t copy, uint32_t size, Linklist_Node_t* before) {
    // Allocated before any link changes, so a failure leaves the list as it was. The data then
    // still belongs to the caller, who must free a copy made for it.
    auto* node = static_cast<Linklist_Node_t*>(zalloc(sizeof(Linklist_Node_t)));
    if (node == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    node->data = data;
    node->copy = copy;
    node->size = size;
    if (list->first == nullptr) {
        // Only the first node of an empty list becomes current. Appending to a list that has nodes
        // but no current one leaves the cursor null.
        list->first = list->last = list->current = node;
    } else if (before == nullptr) {
        node->prev = list->last;
        list->last->next = node;
        list->last = node;
    } else {
        node->next = before;
        node->prev = before->prev;
        if (before->prev != nullptr) {
            before->prev->next = node;
        } else {
            list->first = node;
        }
        // Must come last: the lines above still need before->prev to name the old neighbour.
        before->prev = node;
    }
    return 1;
}

int append_copy(Linklist_t* list, const void* data, size_t size) {
    if (!check(list)) return 0;
    // The node records its size in 32 bits, so a larger size is refused rather than cut short.
    if (size > UINT32_MAX) {
        errno = EINVAL;
        return 0;
    }
    void* copy = zalloc(size);
    if (copy == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    if (size != 0) std::memcpy(copy, data, size);
    if (!link_node(list, copy, 1, static_cast<uint32_t>(size), nullptr)) {
        // free may change errno, so the reason set by link_node is kept across it.
        const int e = errno;
        std::free(copy);
        errno = e;
        return 0;
    }
    return 1;
}

int find_string(const void* data, const void* key) {
    return std::strcmp(static_cast<const char*>(data), static_cast<const char*>(key));
}

// Packs address and length together because a predicate receives a single key pointer.
struct MemoryKey {
    const void* bytes;
    size_t size;
};

int find_memory(const void* data, const void* key) {
    const auto* k = static_cast<const MemoryKey*>(key);
    return std::memcmp(data, k->bytes, k->size);
}

}  // namespace

int Linklist_IsValid(const Linklist_t* list) {
    return list != nullptr && list->signature == LINKLIST_SIGNATURE ? 1 : 0;
}

// *handle must be initialised, since a non-null value is followed to look for a signature. It is
// written only on success.
int Linklist_Create(Linklist_t** handle, const char* name) {
    if (handle == nullptr || Linklist_IsValid(*handle)) {
        errno = EEXIST;
        return 0;
    }
    auto* list = static_cast<Linklist_t*>(zalloc(sizeof(Linklist_t)));
    if (list == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    list->signature = LINKLIST_SIGNATURE;
    if (name != nullptr) {
        // Names longer than 32 characters are cut to fit the 33 bytes with their terminator.
        std::strncpy(list->name, name, sizeof list->name - 1);
        list->name[sizeof list->name - 1] = 0;
    }
    *handle = list;
    return 1;
}

int Linklist_Destroy(Linklist_t** handle) {
    // When handle itself is null, check has not run, so errno is set here for both cases.
    if (handle == nullptr || !check(*handle)) {
        errno = EEXIST;
        return 0;
    }
    Linklist_t* list = *handle;
    Linklist_RemoveAll(list);
    list->signature = 0;  // a stale handle elsewhere now fails the check
    std::free(list);
    *handle = nullptr;
    return 1;
}

// Succeeds on an empty list too, leaving the cursor null; a Get that follows then fails with errno
// 2.
int Linklist_First(Linklist_t* list) {
    if (!check(list)) return 0;
    list->current = list->first;
    return 1;
}

int Linklist_Last(Linklist_t* list) {
    if (!check(list)) return 0;
    list->current = list->last;
    return 1;
}

// At the last node the cursor stays put and the call fails, so a loop on this ends with the last
// node still current.
int Linklist_Next(Linklist_t* list) {
    if (!check_current(list)) return 0;
    if (list->current->next == nullptr) {
        errno = ENOENT;
        return 0;
    }
    list->current = list->current->next;
    return 1;
}

int Linklist_Prev(Linklist_t* list) {
    if (!check_current(list)) return 0;
    if (list->current->prev == nullptr) {
        errno = ENOENT;
        return 0;
    }
    list->current = list->current->prev;
    return 1;
}

// Indexes count from 0. In a list of three, 2 takes two steps to the last node, 3 runs off the end
// and fails, and -1 never starts. The cursor moves only on success.
int Linklist_Goto(Linklist_t* list, int index) {
    if (!check(list)) return 0;
    Linklist_Node_t* n = index < 0 ? nullptr : list->first;
    for (int i = 0; n != nullptr && i < index; ++i) n = n->next;
    if (n == nullptr) {
        errno = ENOENT;
        return 0;
    }
    list->current = n;
    return 1;
}

// A null data makes this a plain test for a current node. For a copy, the pointer handed out is
// the list's own block and lasts only as long as the node.
int Linklist_Get(Linklist_t* list, void** data) {
    if (!check_current(list)) return 0;
    if (data != nullptr) *data = list->current->data;
    return 1;
}

int Linklist_GetCopy(Linklist_t* list, void* buffer, size_t size) {
    if (!check_current(list)) return 0;
    const Linklist_Node_t* n = list->current;
    if (n->copy && size > n->size) {
        errno = EINVAL;
        return 0;
    }
    if (size != 0) std::memcpy(buffer, n->data, size);
    return 1;
}

int Linklist_GetFirst(Linklist_t* list, void** data) {
    return Linklist_First(list) && Linklist_Get(list, data);
}

int Linklist_GetLast(Linklist_t* list, void** data) {
    return Linklist_Last(list) && Linklist_Get(list, data);
}

int Linklist_GetNext(Linklist_t* list, void** data) {
    return Linklist_Next(list) && Linklist_Get(list, data);
}

int Linklist_GetPrev(Linklist_t* list, void** data) {
    return Linklist_Prev(list) && Linklist_Get(list, data);
}

int Linklist_GetAt(Linklist_t* list, int index, void** data) {
    return Linklist_Goto(list, index) && Linklist_Get(list, data);
}

// The answer 0 means a reference or a failure, and a reference leaves errno untouched. *size is 0
// in both cases.
int Linklist_IsCopy(Linklist_t* list, uint32_t* size) {
    if (size != nullptr) *size = 0;
    if (!check_current(list)) return 0;
    if (!list->current->copy) return 0;
    if (size != nullptr) *size = list->current->size;
    return 1;
}

// No count is stored, so each call walks the whole list; the cursor is not touched.
int Linklist_Count(const Linklist_t* list) {
    if (!check(list)) return -1;
    int n = 0;
    for (const Linklist_Node_t* p = list->first; p != nullptr; p = p->next) ++n;
    return n;
}

int Linklist_Append(Linklist_t* list, void* data) {
    if (!check(list)) return 0;
    return link_node(list, data, 0, 0, nullptr);
}

int Linklist_AppendCopy(Linklist_t* list, const void* data, size_t size) {
    return append_copy(list, data, size);
}

int Linklist_AddCopy(Linklist_t* list, const void* data, size_t size) {
    return append_copy(list, data, size);
}

int Linklist_InsertBefore(Linklist_t* list, void* data) {
    if (!check(list)) return 0;
    return link_node(list, data, 0, 0, list->current);
}

int Linklist_Remove(Linklist_t* list) {
    if (!check_current(list)) return 0;
    Linklist_Node_t* n = list->current;
    if (n->prev != nullptr) {
        n->prev->next = n->next;
    } else {
        list->first = n->next;
    }
    if (n->next != nullptr) {
        n->next->prev = n->prev;
    } else {
        list->last = n->prev;
    }
    // The cursor passes to the following node, so a loop that removes must not also call
    // Linklist_Next. After removing the last node it is null, even if earlier nodes remain.
    list->current = n->next;
    if (n->copy) std::free(n->data);
    std::free(n);
    return 1;
}

// Each removal brings the next node under the cursor, until none is left. That final refusal sets
// errno 2 although the answer is 1.
int Linklist_RemoveAll(Linklist_t* list) {
    if (!Linklist_First(list)) return 0;
    while (Linklist_Remove(list)) {
    }
    return 1;
}

int Linklist_PopLast(Linklist_t* list, void** data) {
    return Linklist_GetLast(list, data) && Linklist_Remove(list);
}

// The bytes are copied out before the node is freed. If the size is refused, the node stays in the
// list and is current.
int Linklist_PopLastCopy(Linklist_t* list, void* buffer, size_t size) {
    return Linklist_Last(list) && Linklist_GetCopy(list, buffer, size) && Linklist_Remove(list);
}

// The current node is tested first, so to go past a match the caller must call Linklist_Next
// before searching again. Without a match the cursor ends on the last node.
int Linklist_FindNext(Linklist_t* list, Linklist_Compare_t pred, const void* key) {
    if (!check_current(list)) return 0;
    for (;;) {
        if (pred(list->current->data, key) == 0) return 1;
        if (list->current->next == nullptr) break;
        list->current = list->current->next;
    }
    errno = ENOENT;
    return 0;
}

int Linklist_FindFirst(Linklist_t* list, Linklist_Compare_t pred, const void* key) {
    return Linklist_First(list) && Linklist_FindNext(list, pred, key);
}

int Linklist_FindNextString(Linklist_t* list, const char* text) {
    return Linklist_FindNext(list, find_string, text);
}

int Linklist_FindFirstString(Linklist_t* list, const char* text) {
    return Linklist_First(list) && Linklist_FindNextString(list, text);
}

int Linklist_FindNextMemory(Linklist_t* list, const void* bytes, size_t size) {
    if (!check(list)) return 0;
    // memcmp over zero bytes reports equality and would match the first node tested, so an empty
    // key finds nothing.
    if (size == 0) {
        errno = ENOENT;
        return 0;
    }
    const MemoryKey key{bytes, size};
    return Linklist_FindNext(list, find_memory, &key);
}

int Linklist_FindFirstMemory(Linklist_t* list, const void* bytes, size_t size) {
    return Linklist_First(list) && Linklist_FindNextMemory(list, bytes, size);
}

int Linklist_ComparePointer(const void* data, const void* key) { return data == key ? 0 : 1; }

int Linklist_FindNextPointer(Linklist_t* list, const void* pointer) {
    return Linklist_FindNext(list, Linklist_ComparePointer, pointer);
}

int Linklist_FindFirstPointer(Linklist_t* list, const void* pointer) {
    return Linklist_First(list) && Linklist_FindNextPointer(list, pointer);
}

// An owned copy is duplicated, so each list frees its own block. A reference shares the pointer,
// and neither list frees it.
int Linklist_CopyCurrent(Linklist_t* source, Linklist_t* target) {
    if (!check_current(source) || !check(target)) return 0;
    const Linklist_Node_t* n = source->current;
    if (n->copy) return append_copy(target, n->data, n->size);
    return link_node(target, n->data, 0, 0, nullptr);
}

// The source gives up its node only after the target has taken it, so a failed copy loses nothing.
int Linklist_MoveCurrent(Linklist_t* source, Linklist_t* target) {
    return Linklist_CopyCurrent(source, target) && Linklist_Remove(source);
}

// An empty source fails with errno 2. If a copy fails midway, the nodes already appended stay in
// the target and the source cursor marks the one that failed.
int Linklist_CopyAll(Linklist_t* source, Linklist_t* target) {
    if (!Linklist_First(source)) return 0;
    for (;;) {
        if (!Linklist_CopyCurrent(source, target)) return 0;
        if (source->current->next == nullptr) return 1;
        source->current = source->current->next;
    }
}

// The walk uses the list's own cursor, so the last node is current afterwards and errno is 2 from
// the final Linklist_Next, even on success.
int Linklist_ForEach(Linklist_t* list, Linklist_Func_t fn) {
    return Linklist_ForEachArgs(list, fn);
}

int Linklist_Dump(const Linklist_t* list, Linklist_Printer_t printer) {
    if (!Linklist_IsValid(list)) {
        std::fputs("*** Dump failed, bad Linklist_t!\n", stdout);
        errno = EEXIST;
        return 0;
    }
    if (printer == nullptr) printer = Linklist_DumpNode;
    std::printf("*** Dump for Linklist_t \"%s\"\n", list->name);
    int i = 0;
    // A separate pointer does the walking, so a dump leaves the cursor alone.
    for (const Linklist_Node_t* p = list->first; p != nullptr; p = p->next, ++i) {
        printer(i, p->data, p->copy, p == list->current ? 1 : 0);
    }
    std::printf("*** Dump for Linklist_t \"%s\" done\n", list->name);
    return 1;
}

void Linklist_DumpNode(int index, const void* data, int copy, int is_current) {
    std::printf("    Node: %03d (Data: %p Copy? %s)", index, data, copy ? " TRUE" : "FALSE");
    if (is_current) std::fputs(" *", stdout);
    std::fputs("\n", stdout);
}

namespace linklist {

void test_fail_alloc(int n, int after) {
    g_ll.fail_allocs = n;
    g_ll.fail_after = after;
}

void reset_for_tests() { g_ll.reset_for_tests(); }

}  // namespace linklist

// --- used by the tools' builds --------------------------------------------------

int Linklist_InsertCopy(Linklist_t* list, const void* data, size_t size) {
    if (!check(list)) return 0;
    if (size > UINT32_MAX) {
        errno = EINVAL;
        return 0;
    }
    void* copy = zalloc(size);
    if (copy == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    if (size != 0) std::memcpy(copy, data, size);
    // Read before the insertion, because the new node is then found as before->prev; without a
    // current node it was appended and is list->last.
    Linklist_Node_t* before = list->current;
    if (!Linklist_InsertBefore(list, copy)) {
        const int e = errno;
        std::free(copy);
        errno = e;
        return 0;
    }
    Linklist_Node_t* node = before != nullptr ? before->prev : list->last;
    // The node was linked as a reference; from here on the list owns the block and Linklist_Remove
    // frees it.
    node->copy = 1;
    node->size = static_cast<uint32_t>(size);
    return 1;
}
