#version 450
// The cube's own vertex positions are the directions it is sampled in.

layout(set = 0, binding = 0) uniform Ubo {
    mat4 mvp;
    vec4 color;
} ubo;

layout(location = 0) in vec4 pos;

layout(location = 0) out vec3 tex3;

void main()
{
    gl_Position = ubo.mvp * pos;
    tex3 = pos.xyz;
}
