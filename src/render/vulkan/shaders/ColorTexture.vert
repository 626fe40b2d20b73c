#version 450

layout(set = 0, binding = 0) uniform Ubo {
    mat4 mvp;
    vec4 color;
} ubo;

layout(location = 0) in vec4 pos;
layout(location = 1) in vec2 tex;
layout(location = 2) in vec4 color;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec2 fragTex;

void main()
{
    gl_Position = ubo.mvp * pos;
    fragColor = color;
    fragTex = tex;
}
