#pragma once
// The presenter's programs in GLSL ES 3.00. The constant block is seven vec4 `dc`: rect, params
// (mode, full range, BT.709, 4:2:0), uvrect, color, dims (luma w, h, chroma w, h), filt (luma
// texels per pixel x, y, filter, chroma x offset) and avc (aux top, chroma y offset, aux valid,
// half width). Each texture is bound twice: t0..t2 with the draw's sampler, t0l..t2l linear.
//
// The picture program is compiled twice from this one source. With KT_REDUCE defined it holds the
// area filter that reducing draws need; without it, luma is one texture() and 4:2:0 chroma always
// the luma-guided path, which are the branches the full program takes anyway when a draw does not
// reduce (texels per pixel at most 1.001, so chroma's half of it stays under 1). A software
// rasteriser runs both sides of a branch on a uniform, so one program holding every path made
// every draw pay for the 4x4 area loops: on llvmpipe a one-to-one 1080p draw took eight to ten
// times as long as it does split.

namespace kt_render::shaders {

inline constexpr const char* kVertex = R"(#version 300 es
uniform vec4 dc[7];
out vec2 v_uv;
void main() {
    vec2 t = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    v_uv = dc[2].xy + t * (dc[2].zw - dc[2].xy);
    gl_Position = vec4(mix(dc[0].x, dc[0].z, t.x), mix(dc[0].y, dc[0].w, t.y), 0.0, 1.0);
}
)";

inline constexpr const char* kCommon = R"(#version 300 es
precision highp float;
precision highp int;
precision highp sampler2D;
uniform vec4 dc[7];
uniform sampler2D t0;
uniform sampler2D t1;
uniform sampler2D t2;
uniform sampler2D t0l;
uniform sampler2D t1l;
uniform sampler2D t2l;
in vec2 v_uv;
out vec4 o;
const float CFL_EPS = 16.0 / (255.0 * 255.0);

vec3 yuv_to_rgb(float y, float u, float v) {
    if (dc[1].y < 0.5) {
        y = (y - 16.0 / 255.0) * (255.0 / 219.0);
        u = (u - 128.0 / 255.0) * (255.0 / 224.0);
        v = (v - 128.0 / 255.0) * (255.0 / 224.0);
    } else {
        u -= 128.0 / 255.0;
        v -= 128.0 / 255.0;
    }
    vec3 c = dc[1].z < 0.5
        ? vec3(y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u)
        : vec3(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u);
    return clamp(c, 0.0, 1.0);
}

#ifdef KT_REDUCE
void taps(float lo, float hi, out vec4 pos, out vec4 w) {
    pos = vec4(0.0);
    w = vec4(0.0);
    float i0 = floor(lo);
    float e = ceil(hi);
    for (int k = 0; k < 4; k++) {
        float y = i0 + 2.0 * float(k);
        if (y >= e) break;
        float w0 = min(hi, y + 1.0) - max(lo, y);
        float w1 = (y + 1.0 < e) ? min(hi, y + 2.0) - max(lo, y + 1.0) : 0.0;
        float s = w0 + w1;
        pos[k] = y + 0.5 + (s > 0.0 ? w1 / s : 0.0);
        w[k] = s;
    }
}

vec4 area(sampler2D t, vec2 c, vec2 fp) {
    vec2 size = vec2(textureSize(t, 0));
    fp = clamp(fp, vec2(1.0), vec2(7.0));
    vec4 px; vec4 wx; vec4 py; vec4 wy;
    taps(c.x - fp.x * 0.5, c.x + fp.x * 0.5, px, wx);
    taps(c.y - fp.y * 0.5, c.y + fp.y * 0.5, py, wy);
    vec4 sum = vec4(0.0);
    float wsum = 0.0;
    for (int j = 0; j < 4; j++) {
        for (int i = 0; i < 4; i++) {
            float ww = wx[i] * wy[j];
            if (ww > 0.0) {
                sum += textureLod(t, vec2(px[i], py[j]) / size, 0.0) * ww;
                wsum += ww;
            }
        }
    }
    return wsum > 0.0 ? sum / wsum : vec4(0.0);
}
#endif

vec2 chroma_at(ivec2 q) {
    if (dc[1].x > 0.5) return texelFetch(t1, q, 0).rg;
    return vec2(texelFetch(t1, q, 0).r, texelFetch(t2, q, 0).r);
}

vec2 cfl(vec2 cp, float Y) {
    vec2 off = vec2(dc[5].w, dc[6].y);
    vec2 lsize = vec2(textureSize(t0l, 0));
    ivec2 cmax = ivec2(dc[4].zw) - 1;
    vec2 p = cp - 0.5;
    vec2 p0 = floor(p);
    vec2 t = p - p0;
    vec4 w = vec4((1.0 - t.x) * (1.0 - t.y), t.x * (1.0 - t.y), (1.0 - t.x) * t.y, t.x * t.y);
    vec4 L; vec4 CU; vec4 CV;
    for (int k = 0; k < 4; k++) {
        ivec2 q = clamp(ivec2(p0) + ivec2(k & 1, k >> 1), ivec2(0), cmax);
        L[k] = textureLod(t0l, 2.0 * (vec2(q) + 0.5 - off) / lsize, 0.0).r;
        vec2 c = chroma_at(q);
        CU[k] = c.x;
        CV[k] = c.y;
    }
    float Lb = dot(w, L);
    vec4 dL = L - dot(L, vec4(0.25));
    float var = dot(dL, dL);
    vec2 Cb = vec2(dot(w, CU), dot(w, CV));
    vec2 cov = vec2(dot(dL, CU - dot(CU, vec4(0.25))), dot(dL, CV - dot(CV, vec4(0.25))));
    vec2 a = (cov / 4.0) / (var / 4.0 + CFL_EPS);
    return clamp(Cb + a * (Y - Lb), 0.0, 1.0);
}

vec4 like_luma(sampler2D tp, sampler2D tl, vec2 uv) {
#ifdef KT_REDUCE
    if (dc[5].z > 1.5) return area(tl, uv * vec2(textureSize(tl, 0)), dc[5].xy);
#endif
    return texture(tp, uv);
}
)";

inline constexpr const char* kPicture = R"(
void main() {
    float mode = dc[1].x;
    vec2 uv = v_uv;
    if (mode > 4.5) {
        vec4 s = like_luma(t0, t0l, uv);
        o = mode > 5.5 ? vec4(yuv_to_rgb(s.g, s.r, s.b), 1.0) : vec4(yuv_to_rgb(s.b, s.g, s.r), 1.0);
        return;
    }
    if (mode > 3.5) {
        vec4 s = texture(t0, uv);
        o = vec4(s.rgb, s.a * dc[3].a);
        return;
    }
    if (mode > 2.5) { o = dc[3]; return; }
    if (mode > 1.5) { o = texture(t0, uv); return; }
    float Y = like_luma(t0, t0l, uv).r;
    vec2 c;
    if (dc[1].w > 0.5) {
        vec2 cp = uv * vec2(textureSize(t0, 0)) * 0.5 + vec2(dc[5].w, dc[6].y);
#ifdef KT_REDUCE
        vec2 fc = dc[5].xy * 0.5;
        if (max(fc.x, fc.y) <= 1.0) c = cfl(cp, Y);
        else if (mode > 0.5) c = area(t1l, cp, fc).rg;
        else c = vec2(area(t1l, cp, fc).r, area(t2l, cp, fc).r);
#else
        c = cfl(cp, Y);
#endif
    } else if (mode > 0.5) {
        c = like_luma(t1, t1l, uv).rg;
    } else {
        c = vec2(like_luma(t1, t1l, uv).r, like_luma(t2, t2l, uv).r);
    }
    o = vec4(yuv_to_rgb(Y, c.x, c.y), 1.0);
}
)";

// One output pixel per picture pixel; written as (V, U, Y) so that drawing reads it as AYUV.
inline constexpr const char* kAvc444 = R"(
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    float Y = texelFetch(t0, p, 0).r;
    vec2 c;
    if (dc[6].z > 0.5) {
        int top = int(dc[6].x);
        int hw = int(dc[6].w);
        if ((p.x & 1) == 1) {
            c = vec2(texelFetch(t0, ivec2(p.x / 2, top + p.y), 0).r,
                     texelFetch(t0, ivec2(hw + p.x / 2, top + p.y), 0).r);
        } else if ((p.y & 1) == 0) {
            c = chroma_at(p / 2);
        } else {
            int cx = (p.x & 2) != 0 ? hw / 2 + p.x / 4 : p.x / 4;
            c = chroma_at(ivec2(cx, top / 2 + p.y / 2));
        }
    } else {
        c = cfl((vec2(p) + 0.5) * 0.5 + vec2(dc[5].w, dc[6].y), Y);
    }
    o = vec4(c.y, c.x, Y, 1.0);
}
)";

// FSR 1, both passes reading `tin` with exact texel loads clamped to the edge (the same values a
// clamped gather gives) and the constant block `fc`: con0, con1, con2, con3, frame, lim. `flip`
// is (1, target height) when drawing into the window, whose rows GL counts from the bottom, and
// 0 for a texture, whose row 0 is the picture's top.
inline constexpr const char* kFsrCommon = R"(#version 300 es
precision highp float;
precision highp int;
precision highp sampler2D;
uniform vec4 fc[6];
uniform vec2 flip;
uniform sampler2D tin;
out vec4 o;

ivec2 out_index() {
    vec2 p = floor(gl_FragCoord.xy);
    if (flip.x > 0.5) p.y = flip.y - 1.0 - p.y;
    return ivec2(p - fc[4].xy);
}

// Reciprocal and reciprocal square root to a few percent from one integer subtraction.
float rcp_lo(float a) { return uintBitsToFloat(0x7ef07ebbu - floatBitsToUint(a)); }
float rsq_lo(float a) { return uintBitsToFloat(0x5f347d74u - (floatBitsToUint(a) >> 1u)); }

vec3 load(ivec2 p, ivec2 hi) { return texelFetch(tin, clamp(p, ivec2(0), hi), 0).rgb; }
)";

// Edge-adaptive upscale: 12 texels around the input position (f at or up-left of it)
//     b c
//   e f g h
//   i j k l
//     n o
// weighted by a Lanczos-like lobe that is narrowed across and stretched along the local edge,
// then clamped to the four nearest texels so the negative lobes cannot ring.
inline constexpr const char* kEasu = R"(
const ivec2 offs[12] = ivec2[12](ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0), ivec2(0, 0),
                                 ivec2(1, 0), ivec2(2, 0), ivec2(-1, 1), ivec2(0, 1),
                                 ivec2(1, 1), ivec2(2, 1), ivec2(0, 2), ivec2(1, 2));

// One nearest texel's share of the direction, and of the edge length: 1 on a clean step, 0
// where the gradient reverses.
void steer(inout vec2 dir, inout float len, float w, float up, float left, float centre,
           float right, float down) {
    float dx = right - left;
    float lx = clamp(abs(dx) * rcp_lo(max(abs(right - centre), abs(centre - left))), 0.0, 1.0);
    dir.x += dx * w;
    len += lx * lx * w;
    float dy = down - up;
    float ly = clamp(abs(dy) * rcp_lo(max(abs(down - centre), abs(centre - up))), 0.0, 1.0);
    dir.y += dy * w;
    len += ly * ly * w;
}

void main() {
    vec2 pp = vec2(out_index()) * fc[0].xy + fc[0].zw;
    vec2 fp = floor(pp);
    pp -= fp;
    ivec2 f = ivec2(fp);
    ivec2 hi = textureSize(tin, 0) - 1;
    vec3 t[12];
    float l[12];
    for (int i = 0; i < 12; i++) {
        t[i] = load(f + offs[i], hi);
        l[i] = t[i].b * 0.5 + t[i].r * 0.5 + t[i].g;
    }
    vec2 dir = vec2(0.0);
    float len = 0.0;
    steer(dir, len, (1.0 - pp.x) * (1.0 - pp.y), l[0], l[2], l[3], l[4], l[7]);
    steer(dir, len, pp.x * (1.0 - pp.y), l[1], l[3], l[4], l[5], l[8]);
    steer(dir, len, (1.0 - pp.x) * pp.y, l[3], l[6], l[7], l[8], l[10]);
    steer(dir, len, pp.x * pp.y, l[4], l[7], l[8], l[9], l[11]);
    float dsq = dir.x * dir.x + dir.y * dir.y;
    bool weak = dsq < 1.0 / 32768.0;
    float dr = weak ? 1.0 : rsq_lo(dsq);
    dir.x = weak ? 1.0 : dir.x;
    dir *= dr;
    len *= 0.5;
    len *= len;
    float stretch = (dir.x * dir.x + dir.y * dir.y) * rcp_lo(max(abs(dir.x), abs(dir.y)));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clp = rcp_lo(lob);
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    for (int i = 0; i < 12; i++) {
        vec2 off = vec2(offs[i]) - pp;
        vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x) * len2;
        float d2 = min(v.x * v.x + v.y * v.y, clp);
        float wb = 2.0 / 5.0 * d2 - 1.0;
        float wa = lob * d2 - 1.0;
        wb *= wb;
        wa *= wa;
        wb = 25.0 / 16.0 * wb - (25.0 / 16.0 - 1.0);
        float w = wb * wa;
        sum += t[i] * w;
        wsum += w;
    }
    vec3 lo = min(min(t[3], t[4]), min(t[7], t[8]));
    vec3 up = max(max(t[3], t[4]), max(t[7], t[8]));
    o = vec4(min(up, max(lo, sum * (1.0 / wsum))), 1.0);
}
)";

// Contrast-adaptive sharpening of the centre against its four neighbours, with the most negative
// lobe that keeps every channel inside 0..1, capped, scaled by the strength in frame.z.
inline constexpr const char* kRcas = R"(
void main() {
    ivec2 p = out_index();
    ivec2 hi = ivec2(fc[5].xy);
    vec3 b = load(p + ivec2(0, -1), hi);
    vec3 d = load(p + ivec2(-1, 0), hi);
    vec3 e = load(p, hi);
    vec3 f = load(p + ivec2(1, 0), hi);
    vec3 h = load(p + ivec2(0, 1), hi);
    vec3 mn = min(min(b, d), min(f, h));
    vec3 mx = max(max(b, d), max(f, h));
    vec3 hit_min = min(mn, e) / max(4.0 * mx, vec3(1.0 / 65536.0));
    vec3 hit_max = (1.0 - max(mx, e)) / min(4.0 * mn - 4.0, vec3(-1.0 / 65536.0));
    vec3 lobes = max(-hit_min, hit_max);
    float lobe = max(-(0.25 - 1.0 / 16.0), min(max(max(lobes.r, lobes.g), lobes.b), 0.0)) * fc[4].z;
    o = vec4(clamp((lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0), 0.0, 1.0), 1.0);
}
)";

} // namespace kt_render::shaders
