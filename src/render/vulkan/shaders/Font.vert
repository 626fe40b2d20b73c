#version 450
// The Text shader's vertex stage.

layout(set = 0, binding = 0) uniform Ubo {
    mat4 mvp;
    vec4 color;
} ubo;

layout(location = 0) in vec4 pos;
layout(location = 1) in vec2 tex;
layout(location = 2) in vec4 color;

layout(location = 0) out vec2 fragTex;
layout(location = 1) out vec3 fragColor;

void main()
{
    gl_Position = ubo.mvp * pos;
    fragTex = tex;
    fragColor = color.rgb;
}
