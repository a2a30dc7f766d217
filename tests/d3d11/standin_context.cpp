// The stand-in immediate context: transfers, copies and clears on host
// memory, and a record of every binding, draw and dispatch.
#include <algorithm>
#include <cstdio>

#include "d3d11/standin_internal.h"

namespace standin {

namespace {

// The log lives outside the context, so the records outlast it. They hold plain pointers without
// references, good for comparing even after the objects are gone.
std::vector<draw_record> draw_log;

// Rows of a subresource in tight storage.
uint8_t *sub_ptr(res_data &r, UINT sub)
{
    // Direct3D numbers subresources as mip + slice * mips, so the division yields the array slice.
    // With 4 mips, subresource 8 is slice 2 and starts at 2 * sub_size().
    UINT slice = r.mips ? sub / r.mips : 0;
    return r.bytes.data() + (size_t) slice * r.sub_size();
}

bool sub_ok(const res_data &r, UINT sub)
{
    // Just the top mip of each slice is accepted: with 4 mips and 3 slices, 8 passes, 9 fails on
    // the remainder and 12 on the slice. Testing mips first avoids a division by zero.
    return r.mips && sub % r.mips == 0 && sub / r.mips < r.array;
}

// Writes a range of slots the way the Set* calls do: slots outside the range keep their value, and
// a null array unbinds the whole range. The pointers are stored without taking a reference.
template <typename T>
void set_slots(std::vector<T *> &slots, UINT start, UINT n, T *const *items)
{
    if (slots.size() < start + n)
        slots.resize(start + n, nullptr);
    for (UINT i = 0; i < n; i++)
        slots[start + i] = items ? items[i] : nullptr;
    // Trailing empty slots are trimmed, so the size is the highest bound slot plus one. Unbinding
    // slot 1 of {A, B} leaves {A}, and an empty vector means nothing is bound.
    while (!slots.empty() && !slots.back())
        slots.pop_back();
}

std::string map_name(D3D11_MAP t)
{
    switch (t) {
    case D3D11_MAP_READ: return "READ";
    case D3D11_MAP_WRITE: return "WRITE";
    case D3D11_MAP_READ_WRITE: return "READ_WRITE";
    case D3D11_MAP_WRITE_DISCARD: return "DISCARD";
    case D3D11_MAP_WRITE_NO_OVERWRITE: return "NO_OVERWRITE";
    default: return "?";
    }
}

} // namespace

// One object answers for the context and its multithread interface. Set* calls change `state`,
// draws and dispatches copy it into draw_log, and transfers act at once on the bytes of the
// resources. Calls are recorded before their arguments are checked, so refused ones show up in the
// record too.
struct context_impl final : ID3D11DeviceContext4, ID3D10Multithread, tracked {
    explicit context_impl(device_impl *d) : tracked("context"), dev(d) {}
    // A plain pointer without a reference, so the device must still exist when GetDevice is
    // called.
    device_impl *dev;
    // The bindings as they are now. Its kind and counts stay at their defaults; they are filled in
    // on the copy that a draw or dispatch makes.
    draw_record state;
    BOOL protected_mode = FALSE;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
    {
        // Each entry needs its own cast: ID3D10Multithread is a separate base and lies at another
        // address than the context interfaces, so a plain `this` would hand out the wrong vtable.
        const iface_entry list[] = {
            {&D3D11_IID(ID3D11DeviceContext), "ID3D11DeviceContext",
             static_cast<ID3D11DeviceContext *>(this)},
            {&D3D11_IID(ID3D11DeviceContext1), "ID3D11DeviceContext1",
             static_cast<ID3D11DeviceContext1 *>(this)},
            {&D3D11_IID(ID3D11DeviceContext2), "ID3D11DeviceContext2",
             static_cast<ID3D11DeviceContext2 *>(this)},
            {&D3D11_IID(ID3D11DeviceContext3), "ID3D11DeviceContext3",
             static_cast<ID3D11DeviceContext3 *>(this)},
            {&D3D11_IID(ID3D11DeviceContext4), "ID3D11DeviceContext4",
             static_cast<ID3D11DeviceContext4 *>(this)},
            {&D3D11_IID(ID3D11DeviceChild), "ID3D11DeviceChild",
             static_cast<ID3D11DeviceChild *>(this)},
            {&D3D11_IID(ID3D10Multithread), "ID3D10Multithread",
             static_cast<ID3D10Multithread *>(this)},
        };
        return query(list, (int) (sizeof(list) / sizeof(list[0])), this, riid, out);
    }
    // The context shares its device's lifetime: references on it count on
    // the context itself (freed by the device), as Direct3D's do.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local because `count` is gone once the object has deleted
        // itself.
        ULONG r = --count;
        if (!r)
            delete this;
        return r;
    }
    void STDMETHODCALLTYPE GetDevice(ID3D11Device **out) override
    {
        // The caller receives a reference of its own and has to release it, as with other COM
        // getters.
        ID3D11Device *d = device_iface(dev);
        d->AddRef();
        *out = d;
    }
    BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL on) override
    {
        record(on ? "SetMultithreadProtected(context,1)" : "SetMultithreadProtected(context,0)");
        // The previous setting is returned, so a caller can restore it later.
        BOOL old = protected_mode;
        protected_mode = on;
        return old;
    }

    // --- Bindings
    void STDMETHODCALLTYPE VSSetConstantBuffers(UINT s, UINT n, ID3D11Buffer *const *b) override
    {
        // The start slot and the count are part of the recorded text, so binding two buffers from
        // slot 0 reads "VSSetConstantBuffers(0,2)". The other slot setters follow the same
        // pattern.
        record("VSSetConstantBuffers(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[0].cbvs, s, n, b);
    }
    void STDMETHODCALLTYPE PSSetConstantBuffers(UINT s, UINT n, ID3D11Buffer *const *b) override
    {
        record("PSSetConstantBuffers(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[1].cbvs, s, n, b);
    }
    void STDMETHODCALLTYPE CSSetConstantBuffers(UINT s, UINT n, ID3D11Buffer *const *b) override
    {
        record("CSSetConstantBuffers(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[2].cbvs, s, n, b);
    }
    void STDMETHODCALLTYPE VSSetShaderResources(UINT s, UINT n,
                                                ID3D11ShaderResourceView *const *v) override
    {
        record("VSSetShaderResources(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[0].srvs, s, n, v);
    }
    void STDMETHODCALLTYPE PSSetShaderResources(UINT s, UINT n,
                                                ID3D11ShaderResourceView *const *v) override
    {
        record("PSSetShaderResources(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[1].srvs, s, n, v);
    }
    void STDMETHODCALLTYPE CSSetShaderResources(UINT s, UINT n,
                                                ID3D11ShaderResourceView *const *v) override
    {
        record("CSSetShaderResources(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[2].srvs, s, n, v);
    }
    void STDMETHODCALLTYPE VSSetSamplers(UINT s, UINT n, ID3D11SamplerState *const *p) override
    {
        record("VSSetSamplers(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[0].samplers, s, n, p);
    }
    void STDMETHODCALLTYPE PSSetSamplers(UINT s, UINT n, ID3D11SamplerState *const *p) override
    {
        record("PSSetSamplers(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[1].samplers, s, n, p);
    }
    void STDMETHODCALLTYPE CSSetSamplers(UINT s, UINT n, ID3D11SamplerState *const *p) override
    {
        record("CSSetSamplers(" + std::to_string(s) + "," + std::to_string(n) + ")");
        set_slots(state.stages[2].samplers, s, n, p);
    }
    void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader *sh, ID3D11ClassInstance *const *,
                                       UINT) override
    {
        record(sh ? "VSSetShader" : "VSSetShader(NULL)");
        state.stages[0].shader = sh;
    }
    void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader *sh, ID3D11ClassInstance *const *,
                                       UINT) override
    {
        record(sh ? "PSSetShader" : "PSSetShader(NULL)");
        state.stages[1].shader = sh;
    }
    void STDMETHODCALLTYPE CSSetShader(ID3D11ComputeShader *sh, ID3D11ClassInstance *const *,
                                       UINT) override
    {
        record(sh ? "CSSetShader" : "CSSetShader(NULL)");
        state.stages[2].shader = sh;
    }
    void STDMETHODCALLTYPE CSSetUnorderedAccessViews(UINT s, UINT n,
                                                     ID3D11UnorderedAccessView *const *v,
                                                     const UINT *) override
    {
        record("CSSetUnorderedAccessViews(" + std::to_string(s) + "," + std::to_string(n) + ")");
        // Changes the given range alone; compute views in other slots stay bound, unlike the pixel
        // stage views below.
        set_slots(state.uavs_cs, s, n, v);
    }
    void STDMETHODCALLTYPE OMSetRenderTargetsAndUnorderedAccessViews(
        UINT num_rtvs, ID3D11RenderTargetView *const *rtvs, ID3D11DepthStencilView *,
        UINT uav_start, UINT num_uavs, ID3D11UnorderedAccessView *const *uavs,
        const UINT *) override
    {
        record("OMSetRenderTargetsAndUnorderedAccessViews(" + std::to_string(num_rtvs) + "," +
               std::to_string(uav_start) + "," + std::to_string(num_uavs) + ")");
        // The first target alone is kept; a count of zero or a null array unbinds it.
        state.rtv = num_rtvs && rtvs ? rtvs[0] : nullptr;
        // This call replaces the whole set of output views, so the old ones are dropped before the
        // range is written. With a start of 1 and one view, index 0 is null and index 1 holds the
        // view.
        state.uavs_ps.clear();
        set_slots(state.uavs_ps, uav_start, num_uavs, uavs);
    }
    void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState *b, const FLOAT[4], UINT) override
    {
        record("OMSetBlendState");
        state.blend = b;
    }
    void STDMETHODCALLTYPE OMSetDepthStencilState(ID3D11DepthStencilState *, UINT) override
    {
        // Depth-stencil state, input layout, topology and rasterizer state leave a call record but
        // are not part of draw_record.
        record("OMSetDepthStencilState");
    }
    void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout *) override
    {
        record("IASetInputLayout");
    }
    void STDMETHODCALLTYPE IASetVertexBuffers(UINT s, UINT n, ID3D11Buffer *const *b,
                                              const UINT *strides, const UINT *offsets) override
    {
        // With a count of zero the offsets array is not read, so it may be null then.
        record("IASetVertexBuffers(" + std::to_string(s) + "," + std::to_string(n) + "," +
               std::to_string(n ? offsets[0] : 0) + ")");
        // draw_record has room for one vertex buffer, the one in slot 0. A call that starts at a
        // higher slot leaves it as it was.
        if (s == 0 && n >= 1) {
            state.vb = b[0];
            state.vb_stride = strides[0];
            state.vb_offset = offsets[0];
        }
    }
    void STDMETHODCALLTYPE IASetIndexBuffer(ID3D11Buffer *b, DXGI_FORMAT f, UINT off) override
    {
        record("IASetIndexBuffer(" + std::to_string((int) f) + "," + std::to_string(off) + ")");
        state.ib = b;
        state.ib_format = f;
        state.ib_offset = off;
    }
    void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY t) override
    {
        record("IASetPrimitiveTopology(" + std::to_string((int) t) + ")");
    }
    void STDMETHODCALLTYPE RSSetState(ID3D11RasterizerState *) override { record("RSSetState"); }
    void STDMETHODCALLTYPE RSSetViewports(UINT n, const D3D11_VIEWPORT *v) override
    {
        record("RSSetViewports(" + std::to_string(n) + ")");
        // The first viewport is kept. A count of zero leaves the previous one in the state, and
        // scissor rectangles behave alike.
        if (n)
            state.viewport = v[0];
    }
    void STDMETHODCALLTYPE RSSetScissorRects(UINT n, const D3D11_RECT *r) override
    {
        record("RSSetScissorRects(" + std::to_string(n) + ")");
        if (n)
            state.scissor = r[0];
    }

    // --- Work
    void STDMETHODCALLTYPE Draw(UINT count, UINT start) override
    {
        record("Draw(" + std::to_string(count) + ")");
        // A copy of the bindings at this moment, so later Set* calls do not alter the logged draw.
        draw_record d = state;
        d.kind = "Draw";
        d.a = count;
        d.b = start;
        draw_log.push_back(d);
    }
    void STDMETHODCALLTYPE DrawIndexed(UINT count, UINT start, INT base) override
    {
        record("DrawIndexed(" + std::to_string(count) + ")");
        draw_record d = state;
        d.kind = "DrawIndexed";
        d.a = count;
        d.b = start;
        // A negative base vertex wraps in the unsigned field: -1 is stored as 0xffffffff and must
        // be cast back to INT to be read.
        d.c = (UINT) base;
        draw_log.push_back(d);
    }
    void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override
    {
        record("Dispatch(" + std::to_string(x) + "," + std::to_string(y) + "," +
               std::to_string(z) + ")");
        // The copy covers every stage, so a dispatch record also shows what the vertex and pixel
        // stages had bound at the time.
        draw_record d = state;
        d.kind = "Dispatch";
        d.a = x;
        d.b = y;
        d.c = z;
        draw_log.push_back(d);
    }

    // --- Transfers
    HRESULT STDMETHODCALLTYPE Map(ID3D11Resource *res, UINT sub, D3D11_MAP type, UINT,
                                  D3D11_MAPPED_SUBRESOURCE *out) override
    {
        res_data *r = res_of(res);
        record("Map(" + map_name(type) + ")");
        // A scripted failure returns before the resource is touched, so it stays unmapped.
        HRESULT hr = scripted("Map");
        if (FAILED(hr))
            return hr;
        // A resource holds a single mapping, so a second Map is refused until Unmap, even for
        // another subresource.
        if (!r || r->mapped || !sub_ok(*r, sub) || !out)
            return E_INVALIDARG;
        bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
        // Every type but READ counts as writing, so READ_WRITE needs both CPU access flags.
        bool write = type != D3D11_MAP_READ;
        if ((type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE) &&
            r->usage != D3D11_USAGE_DYNAMIC)
            return E_INVALIDARG;
        if ((read && !(r->cpu & D3D11_CPU_ACCESS_READ)) ||
            (write && !(r->cpu & D3D11_CPU_ACCESS_WRITE)))
            return E_INVALIDARG;
        // The mapping is noted after all checks have passed; a refused Map therefore does not
        // block the next one.
        r->mapped = true;
        r->mapped_sub = sub;
        r->map_type = type;
        if (r->dim == D3D11_RESOURCE_DIMENSION_BUFFER) {
            // Discarding overwrites the old bytes with a pattern, so a caller that relies on them
            // surviving gets visibly wrong data.
            if (type == D3D11_MAP_WRITE_DISCARD)
                std::fill(r->bytes.begin(), r->bytes.end(), 0xcd);
            // Buffers hand out their storage itself. Writes land there directly, and Unmap has
            // nothing to copy back.
            out->pData = r->bytes.data();
            out->RowPitch = r->w;
            out->DepthPitch = r->w;
            return S_OK;
        }
        // Textures: rows wider than tight, as drivers hand them out.
        r->row_pitch = (r->tight_row() + 255) / 256 * 256;
        // Rows are rounded up to a multiple of 256 bytes: a tight row of 400 gets a pitch of 512,
        // and 10 such rows a depth pitch of 5120. Callers that ignore RowPitch then read or write
        // the wrong bytes.
        r->depth_pitch = r->row_pitch * r->h;
        // Padding keeps the 0xcd pattern, and after a discard so do all texels. Unmap copies whole
        // rows back, so texels the caller skipped end up as 0xcd in the texture.
        r->map_mem.assign((size_t) r->depth_pitch * r->d, 0xcd);
        uint8_t *src = sub_ptr(*r, sub);
        // The other types start from the current texels, write-only ones included: Unmap stores
        // the full subresource, and texels the caller did not write must keep their value.
        if (type != D3D11_MAP_WRITE_DISCARD) {
            for (UINT z = 0; z < r->d; z++)
                for (UINT y = 0; y < r->h; y++)
                    memcpy(&r->map_mem[(size_t) z * r->depth_pitch + (size_t) y * r->row_pitch],
                           src + ((size_t) z * r->h + y) * r->tight_row(), r->tight_row());
        }
        out->pData = r->map_mem.data();
        out->RowPitch = r->row_pitch;
        out->DepthPitch = r->depth_pitch;
        return S_OK;
    }
    void STDMETHODCALLTYPE Unmap(ID3D11Resource *res, UINT sub) override
    {
        res_data *r = res_of(res);
        record("Unmap");
        // An Unmap that names another subresource changes nothing; the mapping stays open.
        if (!r || !r->mapped || r->mapped_sub != sub)
            return;
        r->mapped = false;
        // Copies the padded rows back into tight storage. Whatever was written through a READ
        // mapping is dropped here.
        if (r->dim != D3D11_RESOURCE_DIMENSION_BUFFER && r->map_type != D3D11_MAP_READ) {
            uint8_t *dst = sub_ptr(*r, sub);
            for (UINT z = 0; z < r->d; z++)
                for (UINT y = 0; y < r->h; y++)
                    memcpy(dst + ((size_t) z * r->h + y) * r->tight_row(),
                           &r->map_mem[(size_t) z * r->depth_pitch + (size_t) y * r->row_pitch],
                           r->tight_row());
        }
        // From here on the pointer that Map returned for a texture is no longer valid.
        r->map_mem.clear();
    }
    void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource *res, UINT sub, const D3D11_BOX *box,
                                             const void *data, UINT row_pitch,
                                             UINT depth_pitch) override
    {
        res_data *r = res_of(res);
        record("UpdateSubresource");
        // The method returns nothing, so a refused update is silent: the call is recorded and the
        // bytes stay as they were.
        if (!r || !sub_ok(*r, sub) || r->usage != D3D11_USAGE_DEFAULT || !data)
            return;
        D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, r->w, r->h, r->d};
        // These limits also keep the copy below inside the storage. An empty box, such as left
        // equal to right, is dropped as well.
        if (b.right > r->w || b.bottom > r->h || b.back > r->d || b.left >= b.right ||
            b.top >= b.bottom || b.front >= b.back)
            return; // the runtime drops invalid boxes
        const uint8_t *src = static_cast<const uint8_t *>(data);
        uint8_t *dst = sub_ptr(*r, sub);
        // `data` starts at the corner of the box, not of the texture, hence the box-relative
        // source offsets below. With 4-byte texels, a box from 2 to 6 copies 16 bytes per row to
        // byte 8 of the destination row.
        size_t row = (size_t) (b.right - b.left) * r->texel;
        for (UINT z = b.front; z < b.back; z++)
            for (UINT y = b.top; y < b.bottom; y++)
                memcpy(dst + ((size_t) z * r->h + y) * r->tight_row() + (size_t) b.left * r->texel,
                       src + (size_t) (z - b.front) * depth_pitch + (size_t) (y - b.top) * row_pitch,
                       row);
    }
    void STDMETHODCALLTYPE CopyResource(ID3D11Resource *dst, ID3D11Resource *src) override
    {
        res_data *d = res_of(dst), *s = res_of(src);
        record("CopyResource");
        // Formats are compared by texel size alone, so two different 4-byte formats can be copied
        // to each other.
        if (!d || !s || d == s || d->dim != s->dim || d->w != s->w || d->h != s->h ||
            d->d != s->d || d->array != s->array || d->texel != s->texel ||
            d->usage == D3D11_USAGE_IMMUTABLE)
            return;
        d->bytes = s->bytes;
    }
    void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource *dst, UINT dsub, UINT x, UINT y,
                                                 UINT z, ID3D11Resource *src, UINT ssub,
                                                 const D3D11_BOX *box) override
    {
        res_data *d = res_of(dst), *s = res_of(src);
        record("CopySubresourceRegion");
        if (!d || !s || !sub_ok(*d, dsub) || !sub_ok(*s, ssub) || d->texel != s->texel ||
            d->dim != s->dim || d->usage == D3D11_USAGE_IMMUTABLE)
            return;
        // A null box selects the whole source subresource.
        D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, s->w, s->h, s->d};
        if (b.right > s->w || b.bottom > s->h || b.back > s->d || b.left >= b.right ||
            b.top >= b.bottom || b.front >= b.back)
            return;
        // The box has to fit completely, nothing is clipped: 8 texels placed at x = 60 of a 64
        // wide texture would end at 68, so the copy is dropped.
        if (x + (b.right - b.left) > d->w || y + (b.bottom - b.top) > d->h ||
            z + (b.back - b.front) > d->d)
            return;
        uint8_t *dp = sub_ptr(*d, dsub);
        const uint8_t *sp = sub_ptr(*s, ssub);
        size_t row = (size_t) (b.right - b.left) * s->texel;
        std::vector<uint8_t> tmp; // source and destination may overlap
        for (UINT k = 0; k < b.back - b.front; k++)
            for (UINT j = 0; j < b.bottom - b.top; j++) {
                // The loops count from the corner of the box. With a top of 4 and y = 0, j = 1
                // takes source row 5 to destination row 1.
                const uint8_t *from = sp + ((size_t) (b.front + k) * s->h + b.top + j) * s->tight_row() +
                                      (size_t) b.left * s->texel;
                tmp.assign(from, from + row);
                memcpy(dp + ((size_t) (z + k) * d->h + y + j) * d->tight_row() + (size_t) x * d->texel,
                       tmp.data(), row);
            }
    }

    // Fills the region a view covers with one texel.
    void fill_view(ID3D11View *view, const uint8_t *texel, UINT size, bool raw_words)
    {
        res_data *r = res_of(view_res(view));
        if (!r)
            return;
        if (r->dim == D3D11_RESOURCE_DIMENSION_BUFFER) {
            // Raw views are filled in 4-byte words, others by texel. The loop stops before a
            // partial step, so the last 2 bytes of a 10-byte buffer with a step of 4 stay
            // untouched.
            UINT step = raw_words ? 4 : size;
            for (size_t o = 0; o + step <= r->bytes.size(); o += step)
                memcpy(&r->bytes[o], texel, step);
            return;
        }
        int slice = view_slice(view);
        // A negative slice stands for all array slices; slice 2 gives the range from 2 up to, but
        // not including, 3.
        size_t first = slice >= 0 ? (size_t) slice : 0, last = slice >= 0 ? first + 1 : r->array;
        for (size_t a = first; a < last; a++)
            for (size_t o = a * r->sub_size(); o < (a + 1) * r->sub_size(); o += size)
                memcpy(&r->bytes[o], texel, size);
    }
    void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView *rtv,
                                                 const FLOAT color[4]) override
    {
        record("ClearRenderTargetView");
        // 16 bytes hold the largest uncompressed texel, four 32-bit channels.
        uint8_t texel[16] = {};
        const UINT zero[4] = {};
        DXGI_FORMAT f = view_format(rtv);
        // The colour goes in as floats, with zeros in place of the integer values; the integer
        // clear below passes them the other way round and sets the flag.
        encode_texel(f, color, zero, false, texel);
        fill_view(rtv, texel, facts_of(f).size, false);
    }
    void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(ID3D11UnorderedAccessView *uav,
                                                        const UINT v[4]) override
    {
        record("ClearUnorderedAccessViewUint");
        uint8_t texel[16] = {};
        const float zero[4] = {};
        DXGI_FORMAT f = view_format(uav);
        // A raw view has no channels to convert to, so the first value is written bit for bit into
        // each word and the other three are ignored.
        if (f == DXGI_FORMAT_R32_TYPELESS) {
            memcpy(texel, &v[0], 4);
            fill_view(uav, texel, 4, true);
            return;
        }
        encode_texel(f, zero, v, true, texel);
        fill_view(uav, texel, facts_of(f).size, false);
    }
    void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(ID3D11UnorderedAccessView *uav,
                                                         const FLOAT v[4]) override
    {
        record("ClearUnorderedAccessViewFloat");
        uint8_t texel[16] = {};
        const UINT zero[4] = {};
        DXGI_FORMAT f = view_format(uav);
        encode_texel(f, v, zero, false, texel);
        fill_view(uav, texel, facts_of(f).size, false);
    }
    void STDMETHODCALLTYPE DiscardResource(ID3D11Resource *res) override
    {
        record("DiscardResource");
        // The contents are left alone; the pointer is noted so a test can compare it.
        world().discarded_resources.push_back(res);
    }
    void STDMETHODCALLTYPE DiscardView(ID3D11View *view) override
    {
        record("DiscardView");
        world().discarded_views.push_back(view);
    }

    // --- Queries, fences, flushing
    void STDMETHODCALLTYPE Begin(ID3D11Asynchronous *) override { record("Begin"); }
    void STDMETHODCALLTYPE End(ID3D11Asynchronous *q) override
    {
        record("End");
        query_end(q);
    }
    HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous *q, void *data, UINT size,
                                      UINT flags) override
    {
        // The flags appear in the record but are not passed on, so they have no influence on the
        // answer.
        record("GetData(flags=" + std::to_string(flags) + ")");
        return query_get(q, data, size);
    }
    HRESULT STDMETHODCALLTYPE Signal(ID3D11Fence *f, UINT64 value) override
    {
        record("Signal(" + std::to_string(value) + ")");
        // A scripted failure returns before the fence is signalled, so its value does not advance.
        HRESULT hr = scripted("Signal");
        if (FAILED(hr))
            return hr;
        fence_signal(f, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Wait(ID3D11Fence *, UINT64) override
    {
        // Succeeds at once without looking at the fence or its value.
        record("Wait");
        return S_OK;
    }
    void STDMETHODCALLTYPE ClearState() override
    {
        record("ClearState");
        // Drops every binding at once. The draws logged so far and the multithread setting are
        // kept.
        state = draw_record{};
    }
    void STDMETHODCALLTYPE Flush() override { record("Flush"); }
};

ID3D11DeviceContext *new_context(device_impl *dev)
{
    return new context_impl(dev);
}

// The reference shows the live log: later draws are appended and may move the elements, so copy a
// record that has to be kept.
const std::vector<draw_record> &draws()
{
    return draw_log;
}

draw_record current_binds()
{
    device_impl *dev = the_device();
    // Without a device the result is an empty record, the same as a context with nothing bound.
    if (!dev)
        return {};
    ID3D11DeviceContext *ctx = nullptr;
    device_iface(dev)->GetImmediateContext(&ctx);
    draw_record d = static_cast<context_impl *>(ctx)->state;
    ctx->Release();
    return d;
}

// Empties the history alone; the current bindings live in the context and are reset by ClearState.
void context_reset_records()
{
    draw_log.clear();
}

} // namespace standin
