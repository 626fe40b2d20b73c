uniform mat4 uMvp;
uniform vec4 uColor;
in vec4 pos;
in vec2 tex;
in vec4 vColor;
out vec2 fTexc;
out vec4 fColor;
void main()
{
    gl_Position = uMvp * pos;
    fTexc = vec2(tex.x, 1.0 - tex.y);
    fColor = uColor * vColor;
}
