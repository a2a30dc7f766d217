# The steps of the installation test, run with cmake -P and STEP set:
#   install    cmake --install into a fresh prefix, then checks the installed
#              files: every public header, the library with its soname and
#              links, no run path, the pkg-config file and the CMake package;
#   pkgconfig  builds host.c as C11 with the flags pkg-config gives and runs it;
#   package    configures and builds the consumer project (find_package, C++)
#              and runs its program.
cmake_minimum_required(VERSION 3.25)

foreach(v STEP BUILD_DIR SOURCE_DIR HEADER_DIR WORK_DIR LIBDIR INCLUDEDIR SONAME
          LINKER_NAME VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install_test.cmake: ${v} is not set")
  endif()
endforeach()
set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
set(ENV{DESTDIR} "")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The names the dynamic linker will look for when it loads `exe`.
function(check_needs_soname exe)
  find_program(READELF readelf REQUIRED)
  run("readelf" ${READELF} -d ${exe})
  if(NOT run_output MATCHES "\\(NEEDED\\)[^\n]*\\[${SONAME}\\]")
    message(FATAL_ERROR "${exe} does not load the library by its soname ${SONAME}")
  endif()
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK_DIR})
  run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

  # The headers: exactly the source tree's.
  file(GLOB_RECURSE want RELATIVE ${HEADER_DIR} ${HEADER_DIR}/*.h)
  file(GLOB_RECURSE have RELATIVE ${prefix}/${INCLUDEDIR}/vorerovez
       ${prefix}/${INCLUDEDIR}/vorerovez/*)
  list(SORT want)
  list(SORT have)
  if(NOT want STREQUAL have)
    message(FATAL_ERROR "installed headers differ from the sources:\n${have}\nwanted:\n${want}")
  endif()
  # One file that includes them all, for the host programs.
  set(all "/* Every installed public header. */\n")
  foreach(h IN LISTS have)
    string(APPEND all "#include <vorerovez/${h}>\n")
  endforeach()
  file(WRITE ${WORK_DIR}/include/all_headers.h "${all}")

  # The library: linker name -> soname -> the release's file, which carries
  # the soname and no run path into the build folder.
  foreach(f ${LINKER_NAME} ${SONAME} ${LINKER_NAME}.${VERSION})
    if(NOT EXISTS ${libdir}/${f})
      message(FATAL_ERROR "${libdir}/${f} is not installed")
    endif()
  endforeach()
  file(READ_SYMLINK ${libdir}/${LINKER_NAME} l1)
  file(READ_SYMLINK ${libdir}/${SONAME} l2)
  if(NOT l1 STREQUAL SONAME OR NOT l2 STREQUAL "${LINKER_NAME}.${VERSION}")
    message(FATAL_ERROR "library links: ${LINKER_NAME} -> ${l1}, ${SONAME} -> ${l2}")
  endif()
  find_program(READELF readelf REQUIRED)
  run("readelf" ${READELF} -d ${libdir}/${LINKER_NAME}.${VERSION})
  string(REGEX MATCH "\\(SONAME\\)[^\n]*\\[([^]]*)\\]" unused "${run_output}")
  if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
    message(FATAL_ERROR "the library's soname is '${CMAKE_MATCH_1}', expected '${SONAME}'")
  endif()
  if(run_output MATCHES "\\((RPATH|RUNPATH)\\)")
    message(FATAL_ERROR "the installed library keeps a run path")
  endif()

  foreach(f pkgconfig/vorerovez.pc cmake/vorerovez/vorerovez-config.cmake
            cmake/vorerovez/vorerovez-config-version.cmake
            cmake/vorerovez/vorerovez-targets.cmake)
    if(NOT EXISTS ${libdir}/${f})
      message(FATAL_ERROR "${libdir}/${f} is not installed")
    endif()
  endforeach()
  file(STRINGS ${libdir}/pkgconfig/vorerovez.pc pc_prefix REGEX "^prefix=")
  if(NOT pc_prefix STREQUAL "prefix=${prefix}")
    message(FATAL_ERROR "vorerovez.pc has '${pc_prefix}', expected 'prefix=${prefix}'")
  endif()

elseif(STEP STREQUAL "pkgconfig")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  # Only the installed copy: no system folder of .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  run("pkg-config --modversion" ${PKG_CONFIG} --modversion vorerovez)
  string(STRIP "${run_output}" mv)
  if(NOT mv STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports version '${mv}', expected '${VERSION}'")
  endif()
  run("pkg-config --cflags" ${PKG_CONFIG} --cflags vorerovez)
  separate_arguments(cflags UNIX_COMMAND "${run_output}")
  run("pkg-config --libs" ${PKG_CONFIG} --libs vorerovez)
  separate_arguments(libs UNIX_COMMAND "${run_output}")
  set(exe ${WORK_DIR}/host_c)
  run("compiling host.c" ${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror
      "-DQV_EXPECT_VERSION=\"v${VERSION}\"" -I${WORK_DIR}/include ${cflags}
      ${SOURCE_DIR}/host.c -o ${exe} ${libs})
  check_needs_soname(${exe})
  run("host_c" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${exe})

elseif(STEP STREQUAL "package")
  set(bdir ${WORK_DIR}/consumer-build)
  file(REMOVE_RECURSE ${bdir})
  string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" pkg_version "${VERSION}")
  run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${bdir}
      -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DQV_EXPECT_PACKAGE_VERSION=${pkg_version}
      -DQV_EXPECT_VERSION=v${VERSION} -DQV_HOST_SOURCE=${SOURCE_DIR}/host.c
      -DQV_ALL_HEADERS_DIR=${WORK_DIR}/include)
  run("building the consumer" ${CMAKE_COMMAND} --build ${bdir})
  check_needs_soname(${bdir}/host_cxx)
  run("host_cxx" ${bdir}/host_cxx)

else()
  message(FATAL_ERROR "install_test.cmake: unknown STEP '${STEP}'")
endif()
