uniform sampler2D tex;
uniform vec4 uColor;
in vec2 fTexc;
in vec4 fColor;
out vec4 color;
void main()
{
    color = texture(tex, fTexc) * uColor * fColor;
}
