/* A stand-in GL library exporting only three GL names, with answers no real driver gives, for
   the second build of the GL function table. */
#include <GL/gl.h>

const GLubyte* glGetString(GLenum name)
{
    return (const GLubyte*)(name == GL_VERSION ? "0.7 few names" : "few names");
}

GLenum glGetError(void)
{
    return GL_OUT_OF_MEMORY;
}

GLuint glCreateProgram(void)
{
    return 4242u;
}
