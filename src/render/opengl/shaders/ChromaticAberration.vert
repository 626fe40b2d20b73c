uniform mat4 uMvp;
in vec4 pos;
in vec2 tex;
in vec4 vColor;
in float alpha;
out vec2 fTexR;
out vec2 fTexG;
out vec2 fTexB;
out float fAlpha;
void main()
{
    gl_Position = uMvp * vec4(pos.xyz, 1.0);
    fTexR = vec2(tex.x, 1.0 - tex.y) TEXRECT;
    fTexG = vec2(vColor.x, 1.0 - vColor.y) TEXRECT;
    fTexB = vec2(vColor.z, 1.0 - vColor.w) TEXRECT;
    fAlpha = pos.w;
}
