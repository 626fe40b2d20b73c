uniform mat4 uMvp;
uniform vec4 uColor;
in vec4 pos;
in vec4 vColor;
out vec4 fColor;
void main()
{
    gl_Position = uMvp * pos;
    fColor = uColor * vColor;
}
