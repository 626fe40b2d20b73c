#version 450
// The Text shader's fragment stage: glyph textures are single-channel masks, so coverage comes
// from red and the colour from the vertices.

layout(set = 0, binding = 1) uniform sampler2D texSampler;

layout(location = 0) in vec2 fragTex;
layout(location = 1) in vec3 fragColor;

layout(location = 0) out vec4 outColor;

void main()
{
    float mask = texture(texSampler, fragTex).r;
    outColor = vec4(fragColor, mask);
}
