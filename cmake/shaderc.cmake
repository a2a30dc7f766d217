# The shader compiler as one link target, qv::shaderc. Debian's shared
# libshaderc leaves glslang and SPIRV-Tools symbols unresolved, so the static
# combined archive is linked with the static glslang and SPIRV-Tools archives
# in one group (they refer to each other in both directions).
find_path(QV_SHADERC_INCLUDE_DIR shaderc/shaderc.h REQUIRED)
find_library(QV_SHADERC_COMBINED NAMES libshaderc_combined.a REQUIRED)

set(QV_SHADERC_DEPS
  glslang MachineIndependent OSDependent GenericCodeGen OGLCompiler SPIRV
  SPIRV-Tools-opt SPIRV-Tools glslang-default-resource-limits)
set(QV_SHADERC_ARCHIVES ${QV_SHADERC_COMBINED})
foreach(lib IN LISTS QV_SHADERC_DEPS)
  find_library(QV_SHADERC_LIB_${lib} NAMES lib${lib}.a REQUIRED)
  list(APPEND QV_SHADERC_ARCHIVES ${QV_SHADERC_LIB_${lib}})
endforeach()

add_library(qv::shaderc INTERFACE IMPORTED)
target_include_directories(qv::shaderc INTERFACE ${QV_SHADERC_INCLUDE_DIR})
string(JOIN "," qv_shaderc_group ${QV_SHADERC_ARCHIVES})
target_link_libraries(qv::shaderc INTERFACE
  "$<LINK_GROUP:RESCAN,${qv_shaderc_group}>" Threads::Threads)
