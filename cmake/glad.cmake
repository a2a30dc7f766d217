# Generates the OpenGL, OpenGL ES and EGL loaders of qv_opengl with glad (the
# generator and the Khronos XML that python3-glad installs) at build time:
# one function table per context for GL and GLES (merged, multi-context) and
# one process-wide table for EGL. The generated files are not kept in the tree.

find_program(QV_GLAD glad PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QV_GLAD)
  find_program(QV_GLAD glad)
endif()
if(NOT QV_GLAD)
  message(FATAL_ERROR "glad was not found: install the GL loader generator (Debian: python3-glad)")
endif()

set(QV_GLAD_DIR ${CMAKE_CURRENT_BINARY_DIR}/glad)
set(QV_GLAD_GL_SRC ${QV_GLAD_DIR}/gl/src/gl.c)
set(QV_GLAD_EGL_SRC ${QV_GLAD_DIR}/egl/src/egl.c)

add_custom_command(OUTPUT ${QV_GLAD_GL_SRC} ${QV_GLAD_DIR}/gl/include/glad/gl.h
  COMMAND ${QV_GLAD} --quiet --reproducible --api "gl:core=4.6,gles2=3.2" --merge
          --out-path ${QV_GLAD_DIR}/gl c --mx --loader
  COMMENT "Generating the OpenGL and OpenGL ES loader"
  VERBATIM)
add_custom_command(OUTPUT ${QV_GLAD_EGL_SRC} ${QV_GLAD_DIR}/egl/include/glad/egl.h
  COMMAND ${QV_GLAD} --quiet --reproducible --api "egl=1.5" --out-path ${QV_GLAD_DIR}/egl
          c --loader
  COMMENT "Generating the EGL loader"
  VERBATIM)

# The loaders as C, hidden inside the library like everything else.
add_library(qv_glad STATIC ${QV_GLAD_GL_SRC} ${QV_GLAD_EGL_SRC})
target_include_directories(qv_glad PUBLIC ${QV_GLAD_DIR}/gl/include ${QV_GLAD_DIR}/egl/include)
set_target_properties(qv_glad PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_link_libraries(qv_glad PUBLIC ${CMAKE_DL_LIBS})
target_compile_options(qv_glad PRIVATE -w)
# The merged header only announces the first API; the GLES loaders need this.
target_compile_definitions(qv_glad PUBLIC GLAD_GLES2)
