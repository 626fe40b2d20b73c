#version 450
// The texture tinted by the entity's colour.

layout(set = 0, binding = 0) uniform Ubo {
    mat4 mvp;
    vec4 color;
} ubo;

layout(set = 0, binding = 1) uniform sampler2D texSampler;

layout(location = 0) in vec2 fragTex;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = ubo.color * texture(texSampler, fragTex);
}
