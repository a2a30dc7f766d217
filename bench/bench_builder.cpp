// Finding a pass by the hash of its recorded templates, beside producing its
// text and hashing that, for a builder the size of a typical shader.
#include <benchmark/benchmark.h>

#include "format.h"
#include "hash.h"

namespace {

// 200 templates in the mix a shader stage records: fixed lines, formatted
// lines with numbers and names, and copied slices.
qv_str_builder *make_shader_builder(void *parent)
{
    static const char copied_line[] = "    color = clamp(color, 0.0, 1.0);\n";
    qv_str_builder *b = qv_str_builder_alloc(parent);
    for (int i = 0; i < 200; i++) {
        switch (i % 5) {
        case 0:
            qv_str_builder_const_str(b, "    vec4 color = textureLod(src_tex, pos, 0.0);\n");
            break;
        case 1:
            qv_str_builder_printf(b, "    color.rgb = mix(color.rgb, vec3(%f), %f);\n", 0.125 * i, 0.5);
            break;
        case 2:
            qv_str_builder_printf(b, "#define %s_%d _%d_%u\n", "weights", i, i * 3, (unsigned) i);
            break;
        case 3:
            qv_str_builder_str(b, qv_str0(copied_line));
            break;
        case 4:
            qv_str_builder_printf(b, "    color.a *= float(%d) / %f + %f;\n", i, 203.0, -0.0625);
            break;
        }
    }
    return b;
}

void BM_builder_hash(benchmark::State &state)
{
    void *root = qv_alloc(nullptr, 0);
    qv_str_builder *b = make_shader_builder(root);
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_str_builder_hash(b));
    qv_free(root);
}

void BM_builder_exec_and_hash(benchmark::State &state)
{
    void *root = qv_alloc(nullptr, 0);
    qv_str_builder *b = make_shader_builder(root);
    size_t text_len = 0;
    for (auto _ : state) {
        qv_str text = qv_str_builder_exec(b);
        text_len = text.len;
        benchmark::DoNotOptimize(qv_hash_bytes(text.buf, text.len));
    }
    state.counters["text_bytes"] = (double) text_len;
    state.counters["arg_bytes"] = (double) b->args.len;
    qv_free(root);
}

BENCHMARK(BM_builder_hash);
BENCHMARK(BM_builder_exec_and_hash);

} // namespace

BENCHMARK_MAIN();
