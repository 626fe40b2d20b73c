#version 450
// The vertex colours tinted by the entity's colour; no texture is read.

layout(set = 0, binding = 0) uniform Ubo {
    mat4 mvp;
    vec4 color;
} ubo;

layout(location = 0) in vec4 fragColor;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = ubo.color * fragColor;
}
