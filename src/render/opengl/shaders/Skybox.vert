uniform mat4 uMvp;
in vec4 pos;
out vec3 texc;
void main()
{
    gl_Position = uMvp * pos;
    texc = pos.xyz;
}
