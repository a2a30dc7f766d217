// The stand-in's world: scripted state, the live-object registry, the call
// log, QueryInterface, format facts and the system stub it installs.
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>

#include "d3d11/standin_internal.h"

namespace standin {

namespace {

// Guards the map returned by registry(). The static is built on first use, so a tracked object
// created during static initialisation still finds a ready mutex. It is not recursive: code
// holding it must not create or destroy a tracked object.
std::mutex &registry_lock()
{
    static std::mutex m;
    return m;
}

// Maps each live object to its kind. Hold registry_lock() while using the returned map. The value
// is the pointer given to the constructor, not a copy of the text, so a kind string must outlive
// its object; string literals do.
std::map<tracked *, const char *> &registry()
{
    static std::map<tracked *, const char *> r;
    return r;
}

// Decodes the size from the handle itself, so no real window is needed. Handle 0x02800168 gives w
// = 0x280 = 640 and h = 0x168 = 360. A null handle returns false and leaves *w and *h untouched.
// Each side is limited to 16 bits.
bool window_size(HWND window, int *w, int *h)
{
    if (!window)
        return false;
    // Stand-in windows encode their client size in the handle: w << 16 | h.
    uintptr_t v = reinterpret_cast<uintptr_t>(window);
    *w = (int) ((v >> 16) & 0xffff);
    *h = (int) (v & 0xffff);
    return true;
}

// Adds up the requested time instead of waiting, so a test can check how long the code would have
// slept.
void count_sleep(uint32_t ms)
{
    world().slept_ms += ms;
}

// Takes a snapshot of the world's switches. A switch that is off becomes a null function pointer,
// which is how an absent library or entry point is shown. Changing a switch such as has_dxgi
// afterwards has no effect on a stub already built; apply() builds and installs a new one.
d3d11_system_stub make_stub()
{
    world_state &w = world();
    d3d11_system_stub stub = {};
    stub.libs.D3D11CreateDevice = w.has_d3d11 ? create_device : nullptr;
    stub.libs.CreateDXGIFactory1 = w.has_dxgi ? create_factory : nullptr;
    stub.libs.DXGIGetDebugInterface = w.has_dxgidebug ? get_debug_interface : nullptr;
    stub.D3DCompile = w.has_compiler ? compile : nullptr;
    stub.compiler_version = w.compiler_version;
    stub.windows_major = w.windows_major;
    stub.windows_minor = w.windows_minor;
    stub.window_size = window_size;
    stub.sleep_ms = w.instant_sleep ? count_sleep : nullptr;
    return stub;
}

} // namespace

world_state &world()
{
    static world_state w;
    return w;
}

// Registers the object as soon as its tracked base is built. The destructor removes the same key,
// so live() and live_dump() see the object for exactly that span.
tracked::tracked(const char *k) : kind(k)
{
    std::lock_guard<std::mutex> g(registry_lock());
    registry()[this] = k;
}

tracked::~tracked()
{
    std::lock_guard<std::mutex> g(registry_lock());
    registry().erase(this);
}

void record(const std::string &call)
{
    world().calls.push_back(call);
}

// Looks up the result a test has set for a call, by its exact name without arguments. The entry is
// not used up: later calls with that name get the same result until the test removes it or reset()
// replaces the world. A call with no entry gets S_OK.
HRESULT scripted(const char *call)
{
    auto &f = world().fail;
    auto it = f.find(call);
    return it == f.end() ? S_OK : it->second;
}

// Compares against the name in an iface_entry, not the IID. Entries that share a name are
// therefore refused together, and a resource's own interface is refused by its kind, such as
// "texture2d".
bool refused(const char *iface)
{
    for (const std::string &r : world().refuse)
        if (r == iface)
            return true;
    return false;
}

HRESULT query(const iface_entry *list, int n, tracked *self, REFIID riid, void **out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // COM identity requires the same IUnknown pointer for each request, so this answers with the
    // first entry whatever was asked before. The list must have at least one entry, and its first
    // entry must stay the same. A refusal does not apply here.
    if (riid == D3D11_IID(IUnknown)) {
        *out = list[0].ptr;
        self->count++;
        return S_OK;
    }
    for (int i = 0; i < n; i++) {
        if (*list[i].iid == riid) {
            if (refused(list[i].name))
                return E_NOINTERFACE;
            *out = list[i].ptr;
            self->count++;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// Starts from a default world, so anything a test set beforehand is lost. Set the world after this
// call, then use apply().
void install()
{
    reset();
    d3d11_system_stub stub = make_stub();
    d3d11_system_install_stub(&stub);
}

// Pushes the present world switches into the system layer while keeping the call log, scripted
// failures and other state. Call it after changing a switch that make_stub() reads.
void apply()
{
    d3d11_system_stub stub = make_stub();
    d3d11_system_install_stub(&stub);
}

void uninstall()
{
    d3d11_system_install_stub(nullptr);
}

void reset()
{
    // Drops the scripted failures, refusals, switches and call log in one assignment. Objects
    // still alive stay in the registry, so leaks from before a reset still show up in live().
    world() = world_state{};
    context_reset_records();
    // Reinstall so the stub follows the fresh world (libraries present).
    d3d11_system_stub stub = make_stub();
    d3d11_system_install_stub(&stub);
}

// Counts registered objects whose kind has the same text; an empty kind counts them all.
int live(const std::string &kind)
{
    std::lock_guard<std::mutex> g(registry_lock());
    int n = 0;
    for (auto &e : registry())
        if (kind.empty() || kind == e.second)
            n++;
    return n;
}

// Lists objects in the map's pointer order, not creation order, each with its reference count, for
// example "device(2) buffer(1) ".
std::string live_dump()
{
    std::lock_guard<std::mutex> g(registry_lock());
    std::ostringstream s;
    for (auto &e : registry())
        s << e.second << "(" << e.first->count.load() << ") ";
    return s.str();
}

// Matches from the start of each logged call, so the prefix chooses how narrow the count is:
// "CreateTexture" takes in the 1D, 2D and 3D calls, while "CreateBuffer(64," takes only buffers of
// 64 bytes. An empty prefix counts the whole log.
int count_calls(const std::string &prefix)
{
    int n = 0;
    for (const std::string &c : world().calls)
        if (c.compare(0, prefix.size(), prefix) == 0)
            n++;
    return n;
}

bool has_call(const std::string &prefix)
{
    return count_calls(prefix) > 0;
}

void clear_calls()
{
    world().calls.clear();
}

// COM has no call that reads a count, so this adds a reference and returns what Release() reports
// after dropping it. The net change is zero. The object must be alive and obj must not be null.
ULONG refs(IUnknown *obj)
{
    obj->AddRef();
    return obj->Release();
}

// ---------------------------------------------------------------------------
// Formats

namespace {

struct format_row {
    DXGI_FORMAT fmt;
    format_facts facts;
};

// Indices into the four-element colour given to encode_texel(). X marks a component with no source
// channel.
constexpr int R = 0, G = 1, B = 2, A = 3, X = -1;

#define ROW(f, size, num, b0, b1, b2, b3, kind, c0, c1, c2, c3, packed) \
    {DXGI_FORMAT_##f, {size, num, {b0, b1, b2, b3}, comp_kind::kind, {c0, c1, c2, c3}, packed}}

// Components are listed from the lowest address, or from the lowest bit when packed. B5G6R5 thus
// has B in bits 0 to 4, G in 5 to 10 and R in 11 to 15. A format without a row counts as
// unsupported unless a test overrides it.
const format_row format_rows[] = {
    ROW(R32G32B32A32_FLOAT, 16, 4, 32, 32, 32, 32, flt, R, G, B, A, false),
    ROW(R32G32B32A32_UINT, 16, 4, 32, 32, 32, 32, uint, R, G, B, A, false),
    ROW(R32G32B32A32_SINT, 16, 4, 32, 32, 32, 32, sint, R, G, B, A, false),
    ROW(R32G32B32_FLOAT, 12, 3, 32, 32, 32, 0, flt, R, G, B, X, false),
    ROW(R32G32B32_UINT, 12, 3, 32, 32, 32, 0, uint, R, G, B, X, false),
    ROW(R32G32B32_SINT, 12, 3, 32, 32, 32, 0, sint, R, G, B, X, false),
    ROW(R16G16B16A16_FLOAT, 8, 4, 16, 16, 16, 16, flt, R, G, B, A, false),
    ROW(R16G16B16A16_UNORM, 8, 4, 16, 16, 16, 16, unorm, R, G, B, A, false),
    ROW(R16G16B16A16_UINT, 8, 4, 16, 16, 16, 16, uint, R, G, B, A, false),
    ROW(R16G16B16A16_SNORM, 8, 4, 16, 16, 16, 16, snorm, R, G, B, A, false),
    ROW(R16G16B16A16_SINT, 8, 4, 16, 16, 16, 16, sint, R, G, B, A, false),
    ROW(R32G32_FLOAT, 8, 2, 32, 32, 0, 0, flt, R, G, X, X, false),
    ROW(R32G32_UINT, 8, 2, 32, 32, 0, 0, uint, R, G, X, X, false),
    ROW(R32G32_SINT, 8, 2, 32, 32, 0, 0, sint, R, G, X, X, false),
    ROW(R10G10B10A2_UNORM, 4, 4, 10, 10, 10, 2, unorm, R, G, B, A, true),
    ROW(R10G10B10A2_UINT, 4, 4, 10, 10, 10, 2, uint, R, G, B, A, true),
    ROW(R11G11B10_FLOAT, 4, 3, 11, 11, 10, 0, flt, R, G, B, X, true),
    ROW(R8G8B8A8_UNORM, 4, 4, 8, 8, 8, 8, unorm, R, G, B, A, false),
    ROW(R8G8B8A8_UINT, 4, 4, 8, 8, 8, 8, uint, R, G, B, A, false),
    ROW(R8G8B8A8_SNORM, 4, 4, 8, 8, 8, 8, snorm, R, G, B, A, false),
    ROW(R8G8B8A8_SINT, 4, 4, 8, 8, 8, 8, sint, R, G, B, A, false),
    ROW(R16G16_FLOAT, 4, 2, 16, 16, 0, 0, flt, R, G, X, X, false),
    ROW(R16G16_UNORM, 4, 2, 16, 16, 0, 0, unorm, R, G, X, X, false),
    ROW(R16G16_UINT, 4, 2, 16, 16, 0, 0, uint, R, G, X, X, false),
    ROW(R16G16_SNORM, 4, 2, 16, 16, 0, 0, snorm, R, G, X, X, false),
    ROW(R16G16_SINT, 4, 2, 16, 16, 0, 0, sint, R, G, X, X, false),
    ROW(R32_TYPELESS, 4, 1, 32, 0, 0, 0, typeless, R, X, X, X, false),
    ROW(R32_FLOAT, 4, 1, 32, 0, 0, 0, flt, R, X, X, X, false),
    ROW(R32_UINT, 4, 1, 32, 0, 0, 0, uint, R, X, X, X, false),
    ROW(R32_SINT, 4, 1, 32, 0, 0, 0, sint, R, X, X, X, false),
    ROW(R8G8_UNORM, 2, 2, 8, 8, 0, 0, unorm, R, G, X, X, false),
    ROW(R8G8_UINT, 2, 2, 8, 8, 0, 0, uint, R, G, X, X, false),
    ROW(R8G8_SNORM, 2, 2, 8, 8, 0, 0, snorm, R, G, X, X, false),
    ROW(R8G8_SINT, 2, 2, 8, 8, 0, 0, sint, R, G, X, X, false),
    ROW(R16_FLOAT, 2, 1, 16, 0, 0, 0, flt, R, X, X, X, false),
    ROW(R16_UNORM, 2, 1, 16, 0, 0, 0, unorm, R, X, X, X, false),
    ROW(R16_UINT, 2, 1, 16, 0, 0, 0, uint, R, X, X, X, false),
    ROW(R16_SNORM, 2, 1, 16, 0, 0, 0, snorm, R, X, X, X, false),
    ROW(R16_SINT, 2, 1, 16, 0, 0, 0, sint, R, X, X, X, false),
    ROW(R8_UNORM, 1, 1, 8, 0, 0, 0, unorm, R, X, X, X, false),
    ROW(R8_UINT, 1, 1, 8, 0, 0, 0, uint, R, X, X, X, false),
    ROW(R8_SNORM, 1, 1, 8, 0, 0, 0, snorm, R, X, X, X, false),
    ROW(R8_SINT, 1, 1, 8, 0, 0, 0, sint, R, X, X, X, false),
    ROW(B5G6R5_UNORM, 2, 3, 5, 6, 5, 0, unorm, B, G, R, X, true),
    ROW(B5G5R5A1_UNORM, 2, 4, 5, 5, 5, 1, unorm, B, G, R, A, true),
    ROW(B8G8R8A8_UNORM, 4, 4, 8, 8, 8, 8, unorm, B, G, R, A, false),
    ROW(B8G8R8X8_UNORM, 4, 4, 8, 8, 8, 8, unorm, B, G, R, X, false),
    ROW(B4G4R4A4_UNORM, 2, 4, 4, 4, 4, 4, unorm, B, G, R, A, true),
    ROW(R8G8B8A8_UNORM_SRGB, 4, 4, 8, 8, 8, 8, unorm, R, G, B, A, false),
};

#undef ROW

// Converts to a 16-bit float, rounding to nearest with ties to even. The exponent bias changes
// from 127 to 15: 1.0f has exponent field 127, which becomes 15, giving 0x3c00.
uint16_t to_half(float f)
{
    uint32_t x;
    memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000;
    int exp = (int) ((x >> 23) & 0xff) - 127 + 15;
    uint32_t mant = x & 0x7fffff;
    // Infinity keeps an empty mantissa, while a NaN gets one set bit so that it does not turn into
    // infinity.
    if (((x >> 23) & 0xff) == 0xff)
        return (uint16_t) (sign | 0x7c00 | (mant ? 0x200 : 0));
    if (exp >= 31)
        return (uint16_t) (sign | 0x7c00);
    // Results below the smallest normal half become subnormals: the hidden leading bit is made
    // explicit and shifted down. For 2^-15, exp is 0 and shift is 14, so 0x800000 >> 14 gives
    // 0x200. Below exp -10 the value is under half of the smallest step, so only the sign is left.
    if (exp <= 0) {
        if (exp < -10)
            return (uint16_t) sign;
        mant |= 0x800000;
        int shift = 14 - exp;
        uint32_t h = mant >> shift;
        uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
        if (rem > half || (rem == half && (h & 1)))
            h++;
        return (uint16_t) (sign | h);
    }
    uint32_t h = sign | ((uint32_t) exp << 10) | (mant >> 13);
    uint32_t rem = mant & 0x1fff;
    // A carry out of the mantissa moves into the exponent, which is the right result. 65520.0f
    // first gives 0x7bff with a tie, and the increment turns it into 0x7c00, infinity.
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1)))
        h++;
    return (uint16_t) h;
}

// Small unsigned floats of R11G11B10 (no sign): 5-bit exponent.
uint32_t to_small_float(float f, int mant_bits)
{
    // Written as a negated test so that NaN also ends up as 0, together with zero and negative
    // values.
    if (!(f > 0))
        return 0;
    uint16_t h = to_half(f); // same exponent bias; drop mantissa bits
    // Extra mantissa bits are cut off, not rounded. For 1.0 the half is 0x3c00, so e is 15 and m
    // is 0; with 6 mantissa bits the result is 15 << 6 = 0x3c0.
    uint32_t m = (h & 0x3ff) >> (10 - mant_bits);
    uint32_t e = (h >> 10) & 0x1f;
    return e << mant_bits | m;
}

} // namespace

format_facts facts_of(DXGI_FORMAT fmt)
{
    for (const format_row &r : format_rows)
        if (r.fmt == fmt)
            return r.facts;
    return format_facts{};
}

// Writes one texel of fmt to out, which must have room for the format's size. Integer formats read
// u when as_int is set and otherwise convert f; normalised and float formats read f in both cases.
// The byte copies take the low bytes of v first, so they rely on a little-endian host.
void encode_texel(DXGI_FORMAT fmt, const float f[4], const UINT u[4], bool as_int, uint8_t *out)
{
    format_facts ft = facts_of(fmt);
    uint64_t word = 0;
    int shift = 0;
    size_t offset = 0;
    for (int i = 0; i < ft.num; i++) {
        int ch = ft.channel[i];
        int bits = ft.bits[i];
        // A component without a source channel is written as 1.0, so the X byte of B8G8R8X8
        // becomes 255.
        float fv = ch >= 0 ? f[ch] : 1.0f;
        UINT uv = ch >= 0 ? u[ch] : 0;
        uint64_t v = 0;
        switch (ft.kind) {
        case comp_kind::unorm: {
            float c = std::fmin(std::fmax(fv, 0.0f), 1.0f);
            // Scales to the largest code: 0.5 in 8 bits is 127.5, which lround takes to 128. The
            // clamp before it keeps the result within the component's bits.
            v = (uint64_t) std::lround(c * (float) ((1u << bits) - 1));
            break;
        }
        case comp_kind::snorm: {
            float c = std::fmin(std::fmax(fv, -1.0f), 1.0f);
            // The range is symmetric, so -1.0 in 8 bits is -127, stored as 0x81 after masking;
            // -128 is not produced. The mask keeps the sign bits out of neighbouring components.
            int64_t s = std::lround(c * (float) ((1u << (bits - 1)) - 1));
            v = (uint64_t) s & ((1ull << bits) - 1);
            break;
        }
        case comp_kind::uint:
        case comp_kind::typeless:
            v = (as_int ? uv : (UINT) fv) & (bits == 32 ? 0xffffffffull : ((1ull << bits) - 1));
            break;
        case comp_kind::sint:
            v = (uint64_t) (int64_t) (as_int ? (int32_t) uv : (int32_t) fv) &
                (bits == 32 ? 0xffffffffull : ((1ull << bits) - 1));
            break;
        case comp_kind::flt:
            if (bits == 32) {
                uint32_t x;
                memcpy(&x, &fv, 4);
                v = x;
            } else if (bits == 16) {
                v = to_half(fv);
            } else {
                v = to_small_float(fv, bits - 5);
            }
            break;
        }
        // Packed components gather in one word, lowest first. R10G10B10A2 with red and alpha at 1
        // and the rest 0 gives 0x3ff | 3 << 30 = 0xC00003FF. Other formats are whole bytes per
        // component and are written directly.
        if (ft.packed) {
            word |= v << shift;
            shift += bits;
        } else {
            memcpy(out + offset, &v, (size_t) bits / 8);
            offset += (size_t) bits / 8;
        }
    }
    if (ft.packed)
        memcpy(out, &word, ft.size);
    else if (offset < ft.size)
        memset(out + offset, 0xff, ft.size - offset); // X channels
}

bool format_support(DXGI_FORMAT fmt, UINT *support, UINT *support2)
{
    // A scripted entry replaces both masks completely, and none of the rules below are added to
    // it. A first mask of 0 makes the format unsupported.
    auto &over = world().format_support;
    auto it = over.find((int) fmt);
    if (it != over.end()) {
        *support = it->second.first;
        *support2 = it->second.second;
        return it->second.first != 0;
    }
    format_facts ft = facts_of(fmt);
    if (!ft.size || ft.kind == comp_kind::typeless) {
        *support = *support2 = 0;
        return false;
    }
    bool integer = ft.kind == comp_kind::uint || ft.kind == comp_kind::sint;
    bool rgb32 = ft.num == 3 && ft.bits[0] == 32;
    UINT s = D3D11_FORMAT_SUPPORT_TEXTURE1D | D3D11_FORMAT_SUPPORT_TEXTURE2D |
             D3D11_FORMAT_SUPPORT_TEXTURE3D | D3D11_FORMAT_SUPPORT_SHADER_LOAD |
             D3D11_FORMAT_SUPPORT_CPU_LOCKABLE | D3D11_FORMAT_SUPPORT_MIP;
    UINT s2 = 0;
    if (!integer)
        s |= D3D11_FORMAT_SUPPORT_SHADER_SAMPLE | D3D11_FORMAT_SUPPORT_SHADER_GATHER;
    // Three-component 32-bit formats get buffer and vertex use but no render target or typed UAV.
    // The sRGB format enters neither branch, so it is left with texture, load and sampling
    // support.
    if (!rgb32 && fmt != DXGI_FORMAT_R8G8B8A8_UNORM_SRGB) {
        s |= D3D11_FORMAT_SUPPORT_BUFFER | D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER |
             D3D11_FORMAT_SUPPORT_RENDER_TARGET | D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW;
        if (!integer)
            s |= D3D11_FORMAT_SUPPORT_BLENDABLE;
        s2 |= D3D11_FORMAT_SUPPORT2_UAV_TYPED_STORE;
    } else if (rgb32) {
        s |= D3D11_FORMAT_SUPPORT_BUFFER | D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER;
    }
    if (fmt == DXGI_FORMAT_R32_FLOAT || fmt == DXGI_FORMAT_R32_UINT || fmt == DXGI_FORMAT_R32_SINT)
        s2 |= D3D11_FORMAT_SUPPORT2_UAV_TYPED_LOAD;
    // The first component's width tells B5G6R5 from R11G11B10, which is also packed with three
    // components but starts with 11 bits.
    if (ft.packed && ft.num == 3 && ft.bits[0] == 5) // B5G6R5: no UAV
        s &= ~(UINT) D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW;
    if (fmt == DXGI_FORMAT_R8G8B8A8_UNORM || fmt == DXGI_FORMAT_R10G10B10A2_UNORM ||
        fmt == DXGI_FORMAT_R16G16B16A16_FLOAT || fmt == DXGI_FORMAT_B8G8R8A8_UNORM)
        s |= D3D11_FORMAT_SUPPORT_DISPLAY;
    *support = s;
    *support2 = s2;
    return true;
}

res_data *res_of(ID3D11Resource *res)
{
    return res ? dynamic_cast<res_data *>(res) : nullptr;
}

// The bytes member points at the resource's own storage, so it shows later writes and is valid
// only while the resource lives. Null or foreign resources give a zeroed view with no bytes.
resource_view inspect(ID3D11Resource *res)
{
    res_data *r = res_of(res);
    resource_view v = {};
    if (!r)
        return v;
    v.dim = r->dim;
    v.width = r->w;
    v.height = r->h;
    v.depth = r->d;
    v.array_size = r->array;
    v.mips = r->mips;
    v.format = r->fmt;
    v.usage = r->usage;
    v.bind = r->bind;
    v.cpu = r->cpu;
    v.misc = r->misc;
    v.bytes = &r->bytes;
    v.texel_size = r->texel;
    return v;
}

// Returns a borrowed pointer: no reference is added, and the view is what keeps the resource
// alive.
ID3D11Resource *view_res(ID3D11View *view)
{
    auto *v = view ? dynamic_cast<view_base *>(view) : nullptr;
    return v ? v->res : nullptr;
}

resource_view inspect_view(ID3D11View *view)
{
    return inspect(view_res(view));
}

UINT buffer_width(ID3D11Buffer *buf)
{
    res_data *r = res_of(buf);
    return r ? r->w : 0;
}

} // namespace standin
