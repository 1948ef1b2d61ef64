#pragma once
// The OpenGL functions the presenter calls, looked up by name through the
// context's loader when the presenter is made. Only the GL presenter's files
// include this: the GL declarations stay out of every other file.
#include <GL/glcorearb.h>

#include <expected>
#include <string>

namespace orvane::present {

// The context's function loader: a GL function's address by name.
using GlLoader = void* (*)(const char* name);

// Each entry: its pointer type and its name.
#define ORVANE_GL_FUNCTIONS(X)                                  \
    X(PFNGLGETSTRINGPROC, glGetString)                          \
    X(PFNGLGETERRORPROC, glGetError)                            \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                  \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                  \
    X(PFNGLCREATESHADERPROC, glCreateShader)                    \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                    \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                    \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                  \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                      \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)            \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                    \
    X(PFNGLDETACHSHADERPROC, glDetachShader)                    \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                      \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                    \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)          \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                        \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)        \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                          \
    X(PFNGLUNIFORM1FPROC, glUniform1f)                          \
    X(PFNGLUNIFORM2FPROC, glUniform2f)                          \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)              \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)        \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)              \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                        \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                  \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                        \
    X(PFNGLBUFFERDATAPROC, glBufferData)                        \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray) \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)      \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                      \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                      \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                  \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                  \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                        \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                  \
    X(PFNGLVIEWPORTPROC, glViewport)                            \
    X(PFNGLSCISSORPROC, glScissor)                              \
    X(PFNGLCLEARCOLORPROC, glClearColor)                        \
    X(PFNGLCLEARPROC, glClear)                                  \
    X(PFNGLENABLEPROC, glEnable)                                \
    X(PFNGLDISABLEPROC, glDisable)                              \
    X(PFNGLBLENDEQUATIONPROC, glBlendEquation)                  \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)          \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                        \
    X(PFNGLDRAWELEMENTSPROC, glDrawElements)

struct GlFunctions {
#define ORVANE_GL_FIELD(type, name) type name = nullptr;
    ORVANE_GL_FUNCTIONS(ORVANE_GL_FIELD)
#undef ORVANE_GL_FIELD
};

// Every function of the table; "the OpenGL driver lacks {}" names the first
// the loader has no address for.
std::expected<GlFunctions, std::string> load_gl_functions(GlLoader loader);

}  // namespace orvane::present
