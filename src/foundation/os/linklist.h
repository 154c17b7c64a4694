// Linked lists: the general container of the platform modules. A named,
// doubly linked list of untyped data pointers with one cursor (the current
// node). A node holds its data by reference (the caller owns it) or by copy
// (the list owns a copy and frees it with the node).
//
// Failures return 0 (-1 where a count is returned) and leave the reason in
// errno: 17 not a valid list (or, for Create, the handle already holds one),
// 12 out of memory, 2 no current node or the cursor cannot move.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct Linklist_Node_t {
    void* data;
    int32_t copy;   // 1 when the list owns `data`
    uint32_t size;  // byte count of the copy, 0 for a reference
    Linklist_Node_t* next;
    Linklist_Node_t* prev;
};

struct Linklist_t {
    int32_t signature;  // LINKLIST_SIGNATURE while the list lives
    char name[33];
    Linklist_Node_t* current;
    Linklist_Node_t* first;
    Linklist_Node_t* last;
};

constexpr int32_t LINKLIST_SIGNATURE = 12345;

// Predicates answer 0 for a match, as strcmp does.
using Linklist_Compare_t = int (*)(const void* data, const void* key);
using Linklist_Func_t = int (*)(void* data);
using Linklist_Printer_t = void (*)(int index, const void* data, int copy, int is_current);

int Linklist_IsValid(const Linklist_t* list);
int Linklist_Create(Linklist_t** handle, const char* name);
int Linklist_Destroy(Linklist_t** handle);

int Linklist_First(Linklist_t* list);
int Linklist_Last(Linklist_t* list);
int Linklist_Next(Linklist_t* list);
int Linklist_Prev(Linklist_t* list);
int Linklist_Goto(Linklist_t* list, int index);

int Linklist_Get(Linklist_t* list, void** data);
// Copies `size` bytes of the current data. For a node holding a copy, a size
// beyond the copy's fails with errno 22 rather than reading past it.
int Linklist_GetCopy(Linklist_t* list, void* buffer, size_t size);
int Linklist_GetFirst(Linklist_t* list, void** data);
int Linklist_GetLast(Linklist_t* list, void** data);
int Linklist_GetNext(Linklist_t* list, void** data);
int Linklist_GetPrev(Linklist_t* list, void** data);
int Linklist_GetAt(Linklist_t* list, int index, void** data);
int Linklist_IsCopy(Linklist_t* list, uint32_t* size);
int Linklist_Count(const Linklist_t* list);

int Linklist_Append(Linklist_t* list, void* data);
int Linklist_AppendCopy(Linklist_t* list, const void* data, size_t size);
int Linklist_AddCopy(Linklist_t* list, const void* data, size_t size);
// In front of the current node; on a list without a current node the new
// node goes at the end. The cursor does not move.
int Linklist_InsertBefore(Linklist_t* list, void* data);
int Linklist_Remove(Linklist_t* list);
int Linklist_RemoveAll(Linklist_t* list);
int Linklist_PopLast(Linklist_t* list, void** data);
int Linklist_PopLastCopy(Linklist_t* list, void* buffer, size_t size);

int Linklist_FindNext(Linklist_t* list, Linklist_Compare_t pred, const void* key);
int Linklist_FindFirst(Linklist_t* list, Linklist_Compare_t pred, const void* key);
int Linklist_FindNextString(Linklist_t* list, const char* text);
int Linklist_FindFirstString(Linklist_t* list, const char* text);
int Linklist_FindNextMemory(Linklist_t* list, const void* bytes, size_t size);
int Linklist_FindFirstMemory(Linklist_t* list, const void* bytes, size_t size);
int Linklist_FindNextPointer(Linklist_t* list, const void* pointer);
int Linklist_FindFirstPointer(Linklist_t* list, const void* pointer);
int Linklist_ComparePointer(const void* data, const void* key);

int Linklist_CopyCurrent(Linklist_t* source, Linklist_t* target);
int Linklist_MoveCurrent(Linklist_t* source, Linklist_t* target);
int Linklist_CopyAll(Linklist_t* source, Linklist_t* target);

// Calls fn(data) for every node from first; answers how many calls returned
// 0, or -1 for an invalid or empty list.
int Linklist_ForEach(Linklist_t* list, Linklist_Func_t fn);

// The same, handing the same further arguments to every call:
// fn(data, args...).
template <class Fn, class... Args>
int Linklist_ForEachArgs(Linklist_t* list, Fn&& fn, Args&&... args) {
    const int count = Linklist_Count(list);  // sets errno 17 when invalid
    if (count <= 0) {
        if (count == 0) errno = ENOENT;
        return -1;
    }
    int zeros = 0;
    for (int ok = Linklist_First(list); ok && list->current != nullptr; ok = Linklist_Next(list)) {
        if (fn(list->current->data, args...) == 0) ++zeros;
    }
    return zeros;
}

int Linklist_Dump(const Linklist_t* list, Linklist_Printer_t printer);
void Linklist_DumpNode(int index, const void* data, int copy, int is_current);

namespace linklist {
// Test hook: after `after` more allocations (nodes, headers, copies), the
// next n fail.
void test_fail_alloc(int n, int after = 0);
void reset_for_tests();
}  // namespace linklist

// --- used by the tools' builds --------------------------------------------------
// A copy of `size` bytes of data, inserted before the current node as
// Linklist_InsertBefore does; the list owns the copy and frees it with the
// node. 0 with errno 17 (not a list), 12 (no memory) or the insertion's.
int Linklist_InsertCopy(Linklist_t* list, const void* data, size_t size);
