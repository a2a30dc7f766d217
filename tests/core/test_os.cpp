// Tests of the OS layer: dynamic loading, stack capture, symbol look-up
// (checked against the module's file on disk), page size and the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <elf.h>
#include <unistd.h>

#include "os.h"

namespace {

using cos_fn = double (*)(double);

TEST(Os, DynamicLoading)
{
    qv_os_lib *libm = qv_os_lib_open("libm.so.6");
    ASSERT_NE(libm, nullptr);
    auto fn = reinterpret_cast<cos_fn>(qv_os_lib_proc(libm, "cos"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(0.5), std::cos(0.5));
    EXPECT_EQ(qv_os_lib_proc(libm, "qv_no_such_function"), nullptr);
    EXPECT_EQ(qv_os_lib_proc(libm, nullptr), nullptr);
    qv_os_lib_close(&libm);
    EXPECT_EQ(libm, nullptr);
    qv_os_lib_close(&libm);
    qv_os_lib_close(nullptr);

    EXPECT_EQ(qv_os_lib_open("libqv-no-such-library.so.0"), nullptr);
    EXPECT_EQ(qv_os_lib_open(""), nullptr);
    EXPECT_EQ(qv_os_lib_open(nullptr), nullptr);
    EXPECT_EQ(qv_os_lib_proc(nullptr, "cos"), nullptr);
}

[[gnu::noinline]] void capture_both(std::vector<uintptr_t> &own, std::vector<uintptr_t> &above)
{
    own.resize(16);
    above.resize(16);
    own.resize((size_t) qv_os_stack_capture(own.data(), 16, 0));
    above.resize((size_t) qv_os_stack_capture(above.data(), 16, 1));
    asm volatile("" ::: "memory");
}

TEST(Os, StackCaptureSkipsFrames)
{
    std::vector<uintptr_t> own, above;
    capture_both(own, above);
    ASSERT_GE(own.size(), 3u);
    ASSERT_GE(above.size() + 1, own.size());

    // Without skipping, the first frame lies in the capturing function.
    const uintptr_t fn = (uintptr_t) &capture_both;
    EXPECT_GT(own[0], fn);
    EXPECT_LT(own[0], fn + 1024);
    // Skipping one starts at its caller, sharing the rest.
    for (size_t i = 0; i + 1 < own.size() && i < above.size(); i++)
        EXPECT_EQ(above[i], own[i + 1]) << i;

    // A full request reports as many frames as it asked for.
    uintptr_t two[2] = {};
    EXPECT_EQ(qv_os_stack_capture(two, 2, 0), 2);
    EXPECT_EQ(qv_os_stack_capture(two, 0, 0), 0);
    EXPECT_EQ(qv_os_stack_capture(nullptr, 4, 0), 0);
}

// Reads the bytes that the module's file holds at virtual address `vaddr`
// (as the module was linked), through its loadable segments.
bool read_file_vaddr(const char *path, uint64_t vaddr, void *out, size_t size)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    bool ok = false;
    Elf64_Ehdr eh;
    if (fread(&eh, sizeof(eh), 1, f) == 1 && !memcmp(eh.e_ident, ELFMAG, SELFMAG) &&
        eh.e_ident[EI_CLASS] == ELFCLASS64) {
        for (int i = 0; i < eh.e_phnum && !ok; i++) {
            Elf64_Phdr ph;
            if (fseek(f, (long) (eh.e_phoff + (uint64_t) i * eh.e_phentsize), SEEK_SET) != 0 ||
                fread(&ph, sizeof(ph), 1, f) != 1)
                break;
            if (ph.p_type != PT_LOAD || vaddr < ph.p_vaddr || vaddr + size > ph.p_vaddr + ph.p_filesz)
                continue;
            ok = fseek(f, (long) (ph.p_offset + (vaddr - ph.p_vaddr)), SEEK_SET) == 0 &&
                 fread(out, size, 1, f) == 1;
        }
    }
    fclose(f);
    return ok;
}

TEST(Os, SymbolLookup)
{
    qv_os_symbols *syms = qv_os_symbols_open();
    ASSERT_NE(syms, nullptr);

    qv_os_lib *libm = qv_os_lib_open("libm.so.6");
    ASSERT_NE(libm, nullptr);
    // Not an indirect function: the address dlsym gives is the exported one.
    const uintptr_t fn_addr = (uintptr_t) qv_os_lib_proc(libm, "ilogb");
    ASSERT_NE(fn_addr, 0u);

    qv_os_frame_info info;
    ASSERT_TRUE(qv_os_symbols_lookup(syms, fn_addr + 1, &info));
    ASSERT_NE(info.module, nullptr);
    EXPECT_NE(strstr(info.module, "libm"), nullptr) << info.module;
    EXPECT_FALSE(info.module_truncated);
    ASSERT_NE(info.symbol, nullptr);
    EXPECT_EQ(info.symbol_offset, 1u);
    EXPECT_EQ(info.file, nullptr);

    // Module offset plus image base is where the module's own file holds
    // the code: the bytes there match those in memory.
    unsigned char in_file[16];
    ASSERT_TRUE(read_file_vaddr(info.module, info.module_offset + info.image_base - 1, in_file,
                                sizeof(in_file)));
    EXPECT_EQ(memcmp(in_file, (const void *) fn_addr, sizeof(in_file)), 0);

    // C++ names come back demangled.
    void (*terminate_fn)() noexcept = &std::terminate;
    ASSERT_TRUE(qv_os_symbols_lookup(syms, (uintptr_t) terminate_fn, &info));
    ASSERT_NE(info.symbol, nullptr);
    EXPECT_STREQ(info.symbol, "std::terminate()");
    EXPECT_EQ(info.symbol_offset, 0u);

    // Nothing is known about the null page.
    EXPECT_FALSE(qv_os_symbols_lookup(syms, 16, &info));
    EXPECT_EQ(info.module, nullptr);
    EXPECT_EQ(info.symbol, nullptr);

    qv_os_lib_close(&libm);
    qv_os_symbols_close(&syms);
    EXPECT_EQ(syms, nullptr);
    qv_os_symbols_close(&syms);
}

TEST(Os, PageSize)
{
    const size_t size = qv_os_page_size();
    EXPECT_GE(size, 4096u);
    EXPECT_EQ(size & (size - 1), 0u);
    EXPECT_EQ(size, (size_t) getpagesize());
}

TEST(Os, MonotonicTime)
{
    const auto wall0 = std::chrono::steady_clock::now();
    const uint64_t t0 = qv_os_time_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t t1 = qv_os_time_ns();
    const auto wall1 = std::chrono::steady_clock::now();

    const uint64_t wall_ns = (uint64_t) std::chrono::nanoseconds(wall1 - wall0).count();
    EXPECT_GE(t1 - t0, UINT64_C(30000000));
    EXPECT_LE(t1 - t0, wall_ns);
}

} // namespace
