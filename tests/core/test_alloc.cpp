// Ownership trees, qv_array growth and qv_str growth. Run under ASan, these
// also prove that every block of a tree is freed exactly once.
#include <gtest/gtest.h>

#include "qv_alloc.h"

namespace {

std::vector<void *> children_of(const void *ptr)
{
    std::vector<void *> res;
    for (size_t i = 0; void *c = qv_alloc_child(ptr, i); i++)
        res.push_back(c);
    return res;
}

TEST(Alloc, FreeingParentFreesSubtreeAndKeepsSiblingOrder)
{
    void *root = qv_alloc(nullptr, 1);
    void *before = qv_alloc(root, 8);
    void *parent = qv_zalloc(root, 16);
    void *after = qv_alloc(root, 8);

    void *kids[3];
    for (auto &k : kids)
        k = qv_alloc(parent, 32);
    void *grandchild = qv_alloc(kids[1], 64);
    EXPECT_EQ(qv_alloc_inspect(grandchild).parent, kids[1]);
    EXPECT_EQ(children_of(parent), std::vector<void *>(kids, kids + 3));

    qv_free(parent); // five blocks; ASan flags any double free, LSan any leak
    EXPECT_EQ(children_of(root), (std::vector<void *>{ before, after }));
    qv_free(root);
    qv_free(nullptr);
}

TEST(Alloc, ChildrenListDoublesFromFour)
{
    void *root = qv_alloc(nullptr, 0);
    const struct { int children; size_t capacity; } cases[] = { { 1, 4 }, { 4, 4 }, { 5, 8 }, { 9, 16 } };
    for (auto c : cases) {
        qv_free_children(root);
        for (int i = 0; i < c.children; i++)
            qv_alloc(root, 1);
        qv_alloc_info info = qv_alloc_inspect(root);
        EXPECT_EQ(info.num_children, (size_t) c.children);
        EXPECT_EQ(info.capacity, c.capacity) << c.children << " children";
    }
    // The list never shrinks; emptying it keeps the block alive and usable.
    qv_free_children(root);
    EXPECT_EQ(qv_alloc_inspect(root).num_children, 0u);
    EXPECT_EQ(qv_alloc_inspect(root).capacity, 16u);
    qv_free(root);
}

TEST(Alloc, ReallocKeepsTreeConsistent)
{
    void *root = qv_alloc(nullptr, 0);
    void *sib = qv_alloc(root, 4);
    char *block = (char *) qv_alloc(root, 4);
    void *child = qv_alloc(block, 4);

    EXPECT_EQ(qv_realloc(root, block, 4), block);

    // Grow until the block moves (glibc keeps small blocks in place sometimes).
    char *moved = block;
    for (size_t size = 1 << 12; moved == block && size < (1u << 26); size <<= 1)
        moved = (char *) qv_realloc(root, moved, size);
    EXPECT_EQ(qv_alloc_inspect(child).parent, moved);
    EXPECT_EQ(children_of(root), (std::vector<void *>{ sib, moved }));

    void *fresh = qv_realloc(nullptr, nullptr, 3); // no block yet: a new one
    EXPECT_EQ(qv_alloc_size(fresh), 3u);
    qv_free(fresh);
    qv_free(root);
}

TEST(Alloc, StealMovesOrDetaches)
{
    void *a = qv_alloc(nullptr, 0);
    void *b = qv_alloc(nullptr, 0);
    void *x = qv_alloc(a, 1), *y = qv_alloc(a, 1), *z = qv_alloc(a, 1);

    EXPECT_EQ(qv_steal(a, x), x); // same parent: keeps its place
    EXPECT_EQ(children_of(a), (std::vector<void *>{ x, y, z }));

    qv_steal(b, x);
    EXPECT_EQ(children_of(a), (std::vector<void *>{ y, z }));
    EXPECT_EQ(children_of(b), (std::vector<void *>{ x }));
    EXPECT_EQ(qv_steal(b, nullptr), nullptr);

    qv_steal(nullptr, y);
    qv_free(a); // y survives
    EXPECT_EQ(qv_alloc_inspect(y).parent, nullptr);
    qv_free(y);
    qv_free(b);
}

TEST(Alloc, CopiesAndFormatting)
{
    void *root = qv_alloc(nullptr, 0);
    EXPECT_EQ(qv_memdup(root, "abc", 0), nullptr);
    EXPECT_EQ(qv_strdup(root, nullptr), nullptr);
    EXPECT_STREQ(qv_strdup(root, "hello"), "hello");
    EXPECT_STREQ(qv_strndup(root, "hello", 3), "hel");
    EXPECT_STREQ(qv_strndup(root, "hi", 10), "hi");
    char *s = qv_asprintf(root, "%d-%s", 42, "x");
    EXPECT_STREQ(s, "42-x");
    EXPECT_EQ(qv_alloc_size(s), 5u);
    EXPECT_EQ(qv_alloc_size(nullptr), 0u);
    qv_free(root);
}

TEST(AllocDeathTest, HugeSizesAreOutOfMemory)
{
    EXPECT_DEATH(qv_alloc(nullptr, SIZE_MAX - 32), "out of memory");
    EXPECT_DEATH(qv_calloc<uint64_t>(nullptr, SIZE_MAX / 4), "out of memory");
}

TEST(AllocDeathTest, ResizeUnderAnotherParentIsAnInvariantViolation)
{
    void *root = qv_alloc(nullptr, 0);
    void *other = qv_alloc(nullptr, 0);
    void *block = qv_alloc(root, 4);
    EXPECT_DEATH(qv_realloc(other, block, 8), "get_header\\(parent\\) == h->parent");
    EXPECT_DEATH(qv_realloc(nullptr, block, 8), "get_header\\(parent\\) == h->parent");
    qv_free(other);
    qv_free(root);
}

// Texts pushed into a text block keep their address and bytes while the
// block grows; emptying keeps the newest block, so the same texts again cost
// no allocation.
TEST(Alloc, TextBlocksKeepTextsAndReuseTheirRoom)
{
    void *root = qv_alloc(nullptr, 0);
    void *block = qv_text_block_new(root);
    EXPECT_TRUE(qv_text_block_is_empty(block));

    std::vector<std::pair<char *, std::string>> texts;
    for (int i = 0; i < 200; i++) {
        const std::string t = "text number " + std::to_string(i);
        char *p = qv_text_block_push(root, &block, t.size() + 1);
        memcpy(p, t.c_str(), t.size() + 1);
        texts.emplace_back(p, t);
    }
    for (auto &[p, t] : texts)
        EXPECT_EQ(std::string(p), t) << "a grown block moved or overwrote an earlier text";
    EXPECT_FALSE(qv_text_block_is_empty(block));
    EXPECT_EQ(qv_alloc_inspect(block).parent, root);

    // The owner frees the older blocks (the block's children) and empties
    // it; the newest block keeps its room, so after at most two rounds the
    // same texts fit without any allocation.
    uint64_t allocs[4];
    for (uint64_t &n : allocs) {
        for (void *c : children_of(block))
            qv_free(c);
        qv_text_block_empty(block);
        EXPECT_TRUE(qv_text_block_is_empty(block));
        const uint64_t before = qv_alloc_count();
        for (auto &[p, t] : texts)
            memcpy(qv_text_block_push(root, &block, t.size() + 1), t.c_str(), t.size() + 1);
        n = qv_alloc_count() - before;
    }
    EXPECT_EQ(allocs[2], 0u) << "a reused block kept allocating";
    EXPECT_EQ(allocs[3], 0u);

    // A zero-sized block is empty and without room: the first push makes one.
    void *none = qv_alloc(root, 0);
    EXPECT_TRUE(qv_text_block_is_empty(none));
    char *p = qv_text_block_push(root, &none, 5);
    memcpy(p, "abcd", 5);
    EXPECT_STREQ(p, "abcd");
    qv_free(root);
}

TEST(Array, GrowsByTheRule)
{
    void *root = qv_alloc(nullptr, 0);
    qv_array<int> arr = {};
    const struct { int after_append; int capacity; } steps[] = {
        { 1, 10 }, { 10, 10 }, { 11, 15 }, { 15, 15 }, { 16, 22 }, { 23, 33 },
    };
    int n = 0;
    for (auto step : steps) {
        while (n < step.after_append)
            qv_array_append(root, arr, n++);
        EXPECT_EQ(qv_array_capacity(arr), step.capacity) << "after " << n << " appends";
    }
    EXPECT_EQ(qv_alloc_inspect(arr.elem).parent, root);

    qv_array_remove_at(arr, 2, 3);
    ASSERT_EQ(arr.num, 20);
    EXPECT_EQ(arr[1], 1);
    EXPECT_EQ(arr[2], 5);
    EXPECT_EQ(arr[19], 22);

    qv_array_insert(root, arr, 0, -1);
    EXPECT_EQ(arr[0], -1);
    EXPECT_EQ(arr[1], 0);
    EXPECT_EQ(arr.num, 21);
    qv_free(root);
}

} // namespace
