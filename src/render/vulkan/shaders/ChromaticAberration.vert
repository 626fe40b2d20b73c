#version 450
// The lens-correction mesh: three texture coordinates per vertex (red in tex, green and blue in
// color), and a brightness factor in the fourth component of pos.

layout(set = 0, binding = 0) uniform Ubo {
    mat4 mvp;
    vec4 color;
} ubo;

layout(location = 0) in vec4 pos;
layout(location = 1) in vec2 tex;
layout(location = 2) in vec4 color;

layout(location = 0) out vec2 fTexR;
layout(location = 1) out vec2 fTexG;
layout(location = 2) out vec2 fTexB;
layout(location = 3) out float fAlpha;

void main()
{
    gl_Position = ubo.mvp * vec4(pos.xyz, 1.0);
    fTexR = tex;
    fTexG = color.xy;
    fTexB = color.zw;
    fAlpha = pos.w;
}
