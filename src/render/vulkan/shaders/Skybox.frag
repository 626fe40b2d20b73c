#version 450

layout(set = 0, binding = 1) uniform samplerCube texSampler;

layout(location = 0) in vec3 tex3;

layout(location = 0) out vec4 outColor;

void main()
{
    outColor = texture(texSampler, tex3);
}
