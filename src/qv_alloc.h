// The hierarchical allocator: every block may name a parent and is freed with
// all of its descendants. Also the growable array and the byte string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <vorerovez/config.h>

// Every result is a child of `parent` (which may be NULL). Running out of
// memory prints "out of memory\n" and aborts: these never return NULL for
// lack of memory (qv_memdup/qv_strdup return NULL only for empty input).
void *qv_alloc(void *parent, size_t size);
void *qv_zalloc(void *parent, size_t size);
void *qv_realloc(void *parent, void *ptr, size_t size);
void qv_free(void *ptr);
void qv_free_children(void *ptr);
size_t qv_alloc_size(const void *ptr);
void *qv_steal(void *new_parent, void *ptr);
void *qv_memdup(void *parent, const void *ptr, size_t size);
char *qv_strdup(void *parent, const char *str);
char *qv_strndup(void *parent, const char *str, size_t n);
char *qv_asprintf(void *parent, const char *fmt, ...) QV_PRINTF(2, 3);
char *qv_vasprintf(void *parent, const char *fmt, va_list ap) QV_PRINTF(2, 0);

// Prints "out of memory\n" to standard error and aborts.
[[noreturn]] void qv_oom(void);

// n * size, or out of memory when the product does not fit.
size_t qv_alloc_mul(size_t n, size_t size);

// The number of system allocations and resizes (blocks, children lists) that
// the calling thread's allocator calls have made so far; tests of paths that
// must not allocate compare it before and after.
uint64_t qv_alloc_count(void);

// Introspection for invariant checks: a block's parent, its number of
// children and the capacity of its children list; the child at an index.
struct qv_alloc_info {
    void *parent;
    size_t num_children;
    size_t capacity;
};
qv_alloc_info qv_alloc_inspect(const void *ptr);
void *qv_alloc_child(const void *ptr, size_t idx);

// Typed helpers over the allocator.
template <typename T>
inline T *qv_znew(void *parent)
{
    static_assert(std::is_trivially_destructible_v<T>, "allocator blocks are never destructed");
    return static_cast<T *>(qv_zalloc(parent, sizeof(T)));
}

template <typename T>
inline T *qv_calloc(void *parent, size_t count)
{
    return static_cast<T *>(qv_zalloc(parent, qv_alloc_mul(count, sizeof(T))));
}

template <typename T>
inline T *qv_memdup_t(void *parent, const T *ptr, size_t count)
{
    return static_cast<T *>(qv_memdup(parent, ptr, qv_alloc_mul(count, sizeof(T))));
}

// Frees a block and clears the pointer.
template <typename T>
inline void qv_free_ptr(T **ptr)
{
    qv_free(const_cast<void *>(static_cast<const void *>(*ptr)));
    *ptr = nullptr;
}

// ---------------------------------------------------------------------------
// Growable array: (elem, num). The capacity is qv_alloc_size(elem) divided by
// the element size; the first append makes room for 10, a full array grows to
// num * 1.5.

template <typename T>
struct qv_array {
    T *elem;
    int num;

    T &operator[](int i) { return elem[i]; }
    const T &operator[](int i) const { return elem[i]; }
    T *begin() { return elem; }
    T *end() { return elem + num; }
    const T *begin() const { return elem; }
    const T *end() const { return elem + num; }
};

// Makes room for one more element (untyped core of the growth rule).
void qv_array_grow_raw(void *parent, void **elem, int num, size_t elem_size);
// Removes `count` elements at `idx`, moving the tail down.
void qv_array_remove_raw(void *elem, int *num, int idx, int count, size_t elem_size);

template <typename T>
inline void qv_array_grow(void *parent, qv_array<T> &arr)
{
    void *elem = arr.elem;
    qv_array_grow_raw(parent, &elem, arr.num, sizeof(T));
    arr.elem = static_cast<T *>(elem);
}

template <typename T>
inline T &qv_array_append(void *parent, qv_array<T> &arr, const T &value)
{
    qv_array_grow(parent, arr);
    arr.elem[arr.num] = value;
    return arr.elem[arr.num++];
}

template <typename T>
inline void qv_array_remove_at(qv_array<T> &arr, int idx, int count = 1)
{
    qv_array_remove_raw(arr.elem, &arr.num, idx, count, sizeof(T));
}

// Inserts `value` at `idx` (0 <= idx <= num), moving the tail up.
template <typename T>
inline void qv_array_insert(void *parent, qv_array<T> &arr, int idx, const T &value)
{
    qv_array_grow(parent, arr);
    memmove(&arr.elem[idx + 1], &arr.elem[idx], (size_t) (arr.num - idx) * sizeof(T));
    arr.elem[idx] = value;
    arr.num++;
}

template <typename T>
inline int qv_array_capacity(const qv_array<T> &arr)
{
    return (int) (qv_alloc_size(arr.elem) / sizeof(T));
}

// ---------------------------------------------------------------------------
// Text blocks: texts that must keep their address until their owner is
// emptied, packed into the block's own bytes after a word holding the used
// length (the block's children are unaffected). A full block moves under a
// new one, a child of `parent`, at least twice its size, so earlier texts stay
// valid until the block's children are freed; emptying keeps the newest
// block, so a reused owner stops allocating once its block is large enough.
// A block smaller than the word (e.g. qv_alloc(parent, 0)) is an empty one
// without room.

// A block of room for 248 bytes of text under `parent`.
void *qv_text_block_new(void *parent);
// Makes the block's bytes free again (its children are the caller's).
void qv_text_block_empty(void *block);
// Room for `n` bytes in *block, which may be replaced by a larger block.
char *qv_text_block_push(void *parent, void **block, size_t n);
// The block holds no text and has no children.
bool qv_text_block_is_empty(const void *block);

// ---------------------------------------------------------------------------
// Byte strings: an owned string (buf is a block of the tree, terminated after
// `len`) or a slice into text owned elsewhere (no terminator).

struct qv_str {
    uint8_t *buf;
    size_t len;
};

inline qv_str qv_str0(const char *str)
{
    return qv_str{ (uint8_t *) str, str ? strlen(str) : 0 };
}

inline qv_str qv_str_slice(qv_str str, size_t start, size_t end)
{
    if (end > str.len)
        end = str.len;
    if (start >= end)
        return qv_str{ str.buf ? str.buf + (start < str.len ? start : str.len) : nullptr, 0 };
    return qv_str{ str.buf + start, end - start };
}

inline bool qv_str_equals(qv_str a, qv_str b)
{
    return a.len == b.len && (a.len == 0 || memcmp(a.buf, b.buf, a.len) == 0);
}

inline bool qv_str_equals0(qv_str a, const char *b)
{
    return qv_str_equals(a, qv_str0(b));
}

inline bool qv_str_startswith0(qv_str str, const char *prefix)
{
    qv_str p = qv_str0(prefix);
    return str.len >= p.len && (p.len == 0 || memcmp(str.buf, p.buf, p.len) == 0);
}

inline bool qv_str_eatstart0(qv_str *str, const char *prefix)
{
    if (!qv_str_startswith0(*str, prefix))
        return false;
    size_t n = strlen(prefix);
    str->buf += n;
    str->len -= n;
    return true;
}

void qv_str_append(void *parent, qv_str *str, qv_str append);
void qv_str_append_raw(void *parent, qv_str *str, const void *ptr, size_t size);
int qv_str_append_asprintf(void *parent, qv_str *str, const char *fmt, ...) QV_PRINTF(3, 4);
int qv_str_append_vasprintf(void *parent, qv_str *str, const char *fmt, va_list ap) QV_PRINTF(3, 0);

// Slice operations: no allocation unless stated.
int qv_str_sscanf(qv_str str, const char *fmt, ...);
int qv_strchr(qv_str str, int c);
size_t qv_strspn(qv_str str, const char *accept);
size_t qv_strcspn(qv_str str, const char *reject);
qv_str qv_str_strip(qv_str str);
int qv_str_find(qv_str haystack, qv_str needle);
qv_str qv_str_split_char(qv_str str, char sep, qv_str *out_rest);
qv_str qv_str_split_str(qv_str str, qv_str sep, qv_str *out_rest);
bool qv_str_decode_hex(void *parent, qv_str hex, qv_str *out);
