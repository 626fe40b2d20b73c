#version 450

layout(set = 0, binding = 0) uniform Ubo {
    mat4 mvp;
    vec4 color;
} ubo;

layout(location = 0) in vec4 pos;
layout(location = 1) in vec2 tex;

layout(location = 0) out vec2 fragTex;

void main()
{
    gl_Position = ubo.mvp * pos;
    fragTex = tex;
}
