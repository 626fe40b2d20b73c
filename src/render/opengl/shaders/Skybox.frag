uniform samplerCube tex;
in vec3 texc;
out vec4 color;
void main()
{
    color = texture(tex, texc);
}
