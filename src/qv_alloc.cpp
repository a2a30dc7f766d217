// The hierarchical allocator: a hidden header before every block links it to
// its parent and to the list of its children, so freeing a block frees the
// whole subtree beneath it. Also the growth rule of qv_array.
#include "qv_alloc.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace {

// Stored in each live header and checked by get_header, so a pointer that did not come from this
// allocator trips an assertion in builds that keep asserts.
constexpr uint32_t MAGIC = 0x20210119;

struct qv_alloc_header;

// Separate system allocation: count, capacity, then `capacity` links.
struct children_list {
    uint64_t count;
    // Links allocated, not links in use. It starts at 4 and doubles, and stays as it is when
    // children leave.
    uint64_t capacity;
    qv_alloc_header *child[];
};

// The user's pointer is the byte just after this header. Links between blocks point to headers, so
// a block that moves needs its parent's slot and its children's parent links rewritten.
struct qv_alloc_header {
    uint32_t magic;
    // Bytes the user asked for, without the header.
    uint64_t size;
    // Null for a root block.
    qv_alloc_header *parent;
    // Null until the first child arrives; the list then lives as long as the block, even with no
    // children left.
    children_list *children;
};

// The header must keep the system allocator's alignment for the user block.
static_assert(sizeof(qv_alloc_header) == 32, "header layout");
static_assert(sizeof(qv_alloc_header) % alignof(std::max_align_t) == 0, "header alignment");

// System allocations and resizes of this thread (qv_alloc_count).
thread_local uint64_t tl_alloc_count = 0;

// Sizes of 2^64 - 33 and above cannot carry a header in front of them.
constexpr uint64_t MAX_SIZE = UINT64_MAX - 32;

// Accepts only the exact address handed out for a block, or null, which stands for "no parent".
qv_alloc_header *get_header(const void *ptr)
{
    if (!ptr)
        return nullptr;
    auto *hdr = (qv_alloc_header *) ((uint8_t *) ptr - sizeof(qv_alloc_header));
    assert(hdr->magic == MAGIC);
    return hdr;
}

void *user_ptr(qv_alloc_header *hdr)
{
    return (uint8_t *) hdr + sizeof(qv_alloc_header);
}

// Appends, so children stay in the order they were attached. The header must not be in another
// list at this point, since its old parent link is simply overwritten.
void attach(qv_alloc_header *parent, qv_alloc_header *hdr)
{
    hdr->parent = parent;
    if (!parent)
        return;

    children_list *list = parent->children;
    if (!list) {
        tl_alloc_count++;
        list = (children_list *) malloc(sizeof(children_list) + 4 * sizeof(qv_alloc_header *));
        if (!list)
            qv_oom();
        list->count = 0;
        list->capacity = 4;
        parent->children = list;
    } else if (list->count == list->capacity) {
        uint64_t capacity = list->capacity * 2;
        tl_alloc_count++;
        // The list may move here, so the parent's pointer is stored again below. The capacities
        // run 4, 8, 16 and so on.
        list = (children_list *) realloc(list, sizeof(children_list) +
                                                   qv_alloc_mul(capacity, sizeof(qv_alloc_header *)));
        if (!list)
            qv_oom();
        list->capacity = capacity;
        parent->children = list;
    }

    list->child[list->count++] = hdr;
}

// Searches the parent's list from the front and closes the gap, which keeps the order of the
// remaining children. A root block is left alone.
void detach(qv_alloc_header *hdr)
{
    qv_alloc_header *parent = hdr->parent;
    if (!parent)
        return;

    children_list *list = parent->children;
    assert(list);
    for (uint64_t i = 0; i < list->count; i++) {
        if (list->child[i] == hdr) {
            memmove(&list->child[i], &list->child[i + 1],
                    (list->count - i - 1) * sizeof(qv_alloc_header *));
            list->count--;
            hdr->parent = nullptr;
            return;
        }
    }
    assert(!"block missing from its parent's children list");
}

void free_descendants(qv_alloc_header *hdr);

// Frees a block whose parent link has already been cleared (or that is being
// unlinked by the caller).
void free_block(qv_alloc_header *hdr)
{
    assert(hdr->magic == MAGIC);
    free_descendants(hdr);
    // Does work only for the block the free began at: free_descendants has already cleared the
    // parent link of the blocks below it.
    detach(hdr);
    free(hdr->children);
    hdr->magic = 0;
    free(hdr);
}

void free_descendants(qv_alloc_header *hdr)
{
    children_list *list = hdr->children;
    if (!list)
        return;

    // With the magic cleared during the walk, coming back to this block through a cycle fails the
    // assertion in free_block.
    hdr->magic = 0;
    for (uint64_t i = 0; i < list->count; i++) {
        qv_alloc_header *child = list->child[i];
        child->parent = nullptr; // so that the child does not unlink itself
        free_block(child);
    }
    // The emptied list keeps its capacity, so a block that survives qv_free_children can take new
    // children without another list allocation.
    list->count = 0;
    hdr->magic = MAGIC;
}

qv_alloc_header *new_block(void *parent, size_t size, bool zero)
{
    if (size >= MAX_SIZE)
        qv_oom();
    size_t total = sizeof(qv_alloc_header) + size;
    tl_alloc_count++;
    auto *hdr = (qv_alloc_header *) (zero ? calloc(1, total) : malloc(total));
    if (!hdr)
        qv_oom();
    hdr->magic = MAGIC;
    hdr->size = size;
    hdr->children = nullptr;
    attach(get_header(parent), hdr);
    return hdr;
}

} // namespace

uint64_t qv_alloc_count(void)
{
    return tl_alloc_count;
}

void qv_oom(void)
{
    fputs("out of memory\n", stderr);
    abort();
}

size_t qv_alloc_mul(size_t n, size_t size)
{
    size_t res;
    if (__builtin_mul_overflow(n, size, &res))
        qv_oom();
    return res;
}

void *qv_alloc(void *parent, size_t size)
{
    return user_ptr(new_block(parent, size, false));
}

void *qv_zalloc(void *parent, size_t size)
{
    return user_ptr(new_block(parent, size, true));
}

// The parent passed must be the block's current one; this call does not move a block between
// parents. Added bytes are not zeroed, even if the block came from qv_zalloc.
void *qv_realloc(void *parent, void *ptr, size_t size)
{
    if (!ptr)
        return qv_alloc(parent, size);

    qv_alloc_header *h = get_header(ptr);
    assert(get_header(parent) == h->parent);
    if (h->size == size)
        return ptr;
    if (size >= MAX_SIZE)
        qv_oom();

    qv_alloc_header *old = h;
    tl_alloc_count++;
    h = (qv_alloc_header *) realloc(h, sizeof(qv_alloc_header) + size);
    if (!h)
        qv_oom();
    h->size = size;

    // After a move, the parent's list and the children still hold the old address. The slot is
    // replaced in place, so the child keeps its index.
    if (h != old) {
        if (h->parent) {
            children_list *list = h->parent->children;
            uint64_t i = 0;
            while (i < list->count && list->child[i] != old)
                i++;
            assert(i < list->count && "moved block missing from its parent's list");
            list->child[i] = h;
        }
        if (h->children) {
            for (uint64_t i = 0; i < h->children->count; i++)
                h->children->child[i]->parent = h;
        }
    }

    return user_ptr(h);
}

void qv_free(void *ptr)
{
    if (!ptr)
        return;
    free_block(get_header(ptr));
}

void qv_free_children(void *ptr)
{
    if (!ptr)
        return;
    free_descendants(get_header(ptr));
}

size_t qv_alloc_size(const void *ptr)
{
    return ptr ? get_header(ptr)->size : 0;
}

// A null new parent turns the block into a root. The block's own descendants come along untouched,
// because their links point to its header, which does not move.
void *qv_steal(void *new_parent, void *ptr)
{
    if (!ptr)
        return nullptr;
    qv_alloc_header *hdr = get_header(ptr);
    qv_alloc_header *parent = get_header(new_parent);
    // Returning here also keeps the block's position; a real move puts it last in the new list.
    if (hdr->parent == parent)
        return ptr;
    detach(hdr);
    attach(parent, hdr);
    return ptr;
}

void *qv_memdup(void *parent, const void *ptr, size_t size)
{
    if (!size)
        return nullptr;
    assert(ptr);
    void *res = qv_alloc(parent, size);
    memcpy(res, ptr, size);
    return res;
}

char *qv_strdup(void *parent, const char *str)
{
    // The terminator is counted, so an empty string gives a one-byte block and only a null input
    // gives null.
    return str ? (char *) qv_memdup(parent, str, strlen(str) + 1) : nullptr;
}

char *qv_strndup(void *parent, const char *str, size_t n)
{
    if (!str)
        return nullptr;
    // Reads at most n bytes, so the input needs no terminator within them.
    size_t len = strnlen(str, n);
    char *res = (char *) qv_alloc(parent, len + 1);
    memcpy(res, str, len);
    res[len] = '\0';
    return res;
}

char *qv_asprintf(void *parent, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *res = qv_vasprintf(parent, fmt, ap);
    va_end(ap);
    return res;
}

char *qv_vasprintf(void *parent, const char *fmt, va_list ap)
{
    va_list copy;
    // Measuring consumes an argument list, so it runs on a copy and leaves `ap` for the formatting
    // pass.
    va_copy(copy, ap);
    int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0)
        return nullptr;

    char *res = (char *) qv_alloc(parent, (size_t) len + 1);
    vsnprintf(res, (size_t) len + 1, fmt, ap);
    return res;
}

qv_alloc_info qv_alloc_inspect(const void *ptr)
{
    qv_alloc_info info = {};
    qv_alloc_header *hdr = get_header(ptr);
    if (!hdr)
        return info;
    info.parent = hdr->parent ? user_ptr(hdr->parent) : nullptr;
    if (hdr->children) {
        info.num_children = hdr->children->count;
        info.capacity = hdr->children->capacity;
    }
    return info;
}

void *qv_alloc_child(const void *ptr, size_t idx)
{
    qv_alloc_header *hdr = get_header(ptr);
    if (!hdr || !hdr->children || idx >= hdr->children->count)
        return nullptr;
    return user_ptr(hdr->children->child[idx]);
}

namespace {
constexpr size_t text_block_min = 256;
}

void *qv_text_block_new(void *parent)
{
    // Only the leading word is initialised. It counts itself, so an empty block holds 8 and leaves
    // 248 of the 256 bytes.
    void *block = qv_alloc(parent, text_block_min);
    *(size_t *) block = sizeof(size_t);
    return block;
}

void qv_text_block_empty(void *block)
{
    if (qv_alloc_size(block) >= sizeof(size_t))
        *(size_t *) block = sizeof(size_t);
}

// Texts are packed without padding or an added terminator, so `n` must include one if it is
// wanted. A null *pblock is allowed and gets a first block.
char *qv_text_block_push(void *parent, void **pblock, size_t n)
{
    void *block = *pblock;
    const size_t capacity = qv_alloc_size(block);
    size_t used = capacity >= sizeof(size_t) ? *(size_t *) block : 0;
    assert(used <= capacity && "text block without its used length");
    if (capacity < sizeof(size_t) || n > capacity - used) {
        size_t grown = capacity > text_block_min / 2 ? qv_alloc_mul(capacity, 2) : text_block_min;
        // For example, 100 bytes asked of a 256-byte block with 200 used do not fit in the
        // remaining 56. Doubling gives 512, above the needed (100 + 8) * 2 = 216, so the text
        // starts at offset 8 of a 512-byte block whose word becomes 108.
        const size_t need = qv_alloc_mul(n + sizeof(size_t), 2);
        if (grown < need)
            grown = need;
        void *next = qv_alloc(parent, grown);
        // The old block is kept alive as a child of the new one, with its own children, so
        // addresses already handed out stay valid.
        qv_steal(next, block);
        *pblock = block = next;
        used = sizeof(size_t);
    }
    char *text = (char *) block + used;
    *(size_t *) block = used + n;
    return text;
}

bool qv_text_block_is_empty(const void *block)
{
    if (!block)
        return true;
    const qv_alloc_header *hdr = get_header(block);
    // Children count as content because earlier, full blocks hang there.
    if (hdr->children && hdr->children->count)
        return false;
    return hdr->size < sizeof(size_t) || *(const size_t *) block == sizeof(size_t);
}

// `*elem` must be null or the start of a block under `parent`, since the capacity is derived from
// the block's size.
void qv_array_grow_raw(void *parent, void **elem, int num, size_t elem_size)
{
    size_t capacity = qv_alloc_size(*elem) / elem_size;
    if (capacity < 10) {
        *elem = qv_realloc(parent, *elem, qv_alloc_mul(10, elem_size));
    } else if (capacity == (size_t) num) {
        // Full arrays grow 10, 15, 22, 33. The minimum of 10 ensures that the truncated product is
        // larger than `num`.
        size_t grown = (size_t) (num * 1.5);
        *elem = qv_realloc(parent, *elem, qv_alloc_mul(grown, elem_size));
    }
}

// The block is not shrunk, so the freed room serves later appends. Removing 2 at index 1 of 5
// moves the last 2 elements from index 3 to 1 and leaves `num` at 3.
void qv_array_remove_raw(void *elem, int *num, int idx, int count, size_t elem_size)
{
    assert(idx >= 0 && count >= 0 && idx + count <= *num);
    uint8_t *base = (uint8_t *) elem;
    memmove(base + (size_t) idx * elem_size, base + (size_t) (idx + count) * elem_size,
            (size_t) (*num - idx - count) * elem_size);
    *num -= count;
}
