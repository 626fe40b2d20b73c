// The shader functions of the Metal backend, one vertex and one fragment function per kind of
// entity. Every vertex function reads its vertex from buffer 0 by vertex index and the entity's
// uniform block from buffer 1; a fragment function that samples takes texture 0 and sampler 0.
// Texture coordinates are used as the images are uploaded: row 0 at the top, as Metal counts.
#include <metal_stdlib>

using namespace metal;

// One vertex as the backend fills its vertex buffer: 48 bytes.
struct MetalVertex {
    float4 position;
    float2 texCoord;
    float2 unused;
    float4 color;
};

// The block set before each draw: 80 bytes.
struct Uniforms {
    float4x4 mvp;
    float4 color;
};

struct ColoredFragment {
    float4 position [[position]];
    float4 color;
};

struct TexturedFragment {
    float4 position [[position]];
    float2 texCoord;
    float4 color;
};

struct SkyboxFragment {
    float4 position [[position]];
    float3 direction;
};

// Each channel from its own coordinate: red from the texture coordinate, green and blue from the
// two pairs the vertex colour carries; the position's w fades the whole.
struct AberrationFragment {
    float4 position [[position]];
    float2 red;
    float2 green;
    float2 blue;
    float alpha;
};

vertex AberrationFragment chromaticAberrationVert(uint vertexId [[vertex_id]],
                                                  const device MetalVertex* vertices [[buffer(0)]],
                                                  constant Uniforms& uniforms [[buffer(1)]])
{
    const MetalVertex v = vertices[vertexId];
    AberrationFragment out;
    out.position = uniforms.mvp * float4(v.position.xyz, 1.0);
    out.red = v.texCoord;
    out.green = v.color.xy;
    out.blue = v.color.zw;
    out.alpha = v.position.w;
    return out;
}

fragment float4 chromaticAberrationFrag(AberrationFragment in [[stage_in]],
                                        texture2d<float> image [[texture(0)]],
                                        sampler imageSampler [[sampler(0)]])
{
    const float red = image.sample(imageSampler, in.red).r;
    const float green = image.sample(imageSampler, in.green).g;
    const float blue = image.sample(imageSampler, in.blue).b;
    return float4(float3(red, green, blue) * in.alpha, 1.0);
}

// The cube is looked up in the direction of the vertex from the box's centre.
vertex SkyboxFragment skyboxVert(uint vertexId [[vertex_id]],
                                 const device MetalVertex* vertices [[buffer(0)]],
                                 constant Uniforms& uniforms [[buffer(1)]])
{
    const MetalVertex v = vertices[vertexId];
    SkyboxFragment out;
    out.position = uniforms.mvp * v.position;
    out.direction = v.position.xyz;
    return out;
}

fragment float4 skyboxFrag(SkyboxFragment in [[stage_in]],
                           texturecube<float> cube [[texture(0)]],
                           sampler cubeSampler [[sampler(0)]])
{
    return cube.sample(cubeSampler, in.direction);
}

// The texture tinted by the entity's colour.
vertex TexturedFragment pureTextureVert(uint vertexId [[vertex_id]],
                                        const device MetalVertex* vertices [[buffer(0)]],
                                        constant Uniforms& uniforms [[buffer(1)]])
{
    const MetalVertex v = vertices[vertexId];
    TexturedFragment out;
    out.position = uniforms.mvp * v.position;
    out.texCoord = v.texCoord;
    out.color = uniforms.color;
    return out;
}

fragment float4 pureTextureFrag(TexturedFragment in [[stage_in]],
                                texture2d<float> image [[texture(0)]],
                                sampler imageSampler [[sampler(0)]])
{
    return image.sample(imageSampler, in.texCoord) * in.color;
}

// The entity's colour times the vertex's.
vertex ColoredFragment pureColorVert(uint vertexId [[vertex_id]],
                                     const device MetalVertex* vertices [[buffer(0)]],
                                     constant Uniforms& uniforms [[buffer(1)]])
{
    const MetalVertex v = vertices[vertexId];
    ColoredFragment out;
    out.position = uniforms.mvp * v.position;
    out.color = uniforms.color * v.color;
    return out;
}

fragment float4 pureColorFrag(ColoredFragment in [[stage_in]])
{
    return in.color;
}

// The texture times the entity's colour times the vertex's.
vertex TexturedFragment colorTextureVert(uint vertexId [[vertex_id]],
                                         const device MetalVertex* vertices [[buffer(0)]],
                                         constant Uniforms& uniforms [[buffer(1)]])
{
    const MetalVertex v = vertices[vertexId];
    TexturedFragment out;
    out.position = uniforms.mvp * v.position;
    out.texCoord = v.texCoord;
    out.color = uniforms.color * v.color;
    return out;
}

fragment float4 colorTextureFrag(TexturedFragment in [[stage_in]],
                                 texture2d<float> image [[texture(0)]],
                                 sampler imageSampler [[sampler(0)]])
{
    return image.sample(imageSampler, in.texCoord) * in.color;
}

// Glyphs: the texture's red channel is the coverage, which scales the colour's alpha.
vertex TexturedFragment textVert(uint vertexId [[vertex_id]],
                                 const device MetalVertex* vertices [[buffer(0)]],
                                 constant Uniforms& uniforms [[buffer(1)]])
{
    const MetalVertex v = vertices[vertexId];
    TexturedFragment out;
    out.position = uniforms.mvp * v.position;
    out.texCoord = v.texCoord;
    out.color = uniforms.color * v.color;
    return out;
}

fragment float4 textFrag(TexturedFragment in [[stage_in]],
                         texture2d<float> glyphs [[texture(0)]],
                         sampler glyphSampler [[sampler(0)]])
{
    return float4(in.color.rgb, in.color.a * glyphs.sample(glyphSampler, in.texCoord).r);
}
