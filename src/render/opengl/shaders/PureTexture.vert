uniform mat4 uMvp;
in vec4 pos;
in vec2 tex;
out vec2 fTexc;
void main()
{
    gl_Position = uMvp * pos;
    fTexc = vec2(tex.x, 1.0 - tex.y) TEXRECT;
}
