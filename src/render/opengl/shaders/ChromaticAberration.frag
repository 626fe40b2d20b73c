uniform sampler2D tex;
in vec2 fTexR;
in vec2 fTexG;
in vec2 fTexB;
in float fAlpha;
out vec4 color;
void main()
{
    float r = texture(tex, fTexR).r;
    float g = texture(tex, fTexG).g;
    float b = texture(tex, fTexB).b;
    color = vec4(vec3(r, g, b) * fAlpha, 1.0);
}
