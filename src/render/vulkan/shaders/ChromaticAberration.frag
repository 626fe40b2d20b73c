#version 450
// Each channel sampled where the lens puts that wavelength, dimmed by the vertex's factor.

layout(set = 0, binding = 1) uniform sampler2D texSampler;

layout(location = 0) in vec2 fTexR;
layout(location = 1) in vec2 fTexG;
layout(location = 2) in vec2 fTexB;
layout(location = 3) in float fAlpha;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = vec4(texture(texSampler, fTexR).r * fAlpha,
                    texture(texSampler, fTexG).g * fAlpha,
                    texture(texSampler, fTexB).b * fAlpha,
                    1.0);
}
