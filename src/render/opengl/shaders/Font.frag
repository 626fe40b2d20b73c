uniform sampler2D tex;
in vec2 fTexc;
in vec4 fColor;
out vec4 color;
void main()
{
    color = vec4(fColor.rgb, fColor.a * texture(tex, fTexc).r);
}
