# Generates the Vulkan registry tables of qv_vulkan from the installed vk.xml
# at build time, and the tables of vulkan_core.h the backend's tests check them by.

find_file(QV_VK_XML vk.xml
  PATHS /usr/share/vulkan/registry /usr/local/share/vulkan/registry
        ${CMAKE_INSTALL_PREFIX}/share/vulkan/registry
  NO_DEFAULT_PATH)
if(NOT QV_VK_XML)
  message(FATAL_ERROR "The Vulkan registry (share/vulkan/registry/vk.xml) was not found: "
                      "install the Vulkan headers' registry (Debian: libvulkan-dev) "
                      "or set QV_VK_XML")
endif()

find_path(QV_VK_INCLUDE_DIR vulkan/vulkan_core.h)
if(NOT QV_VK_INCLUDE_DIR)
  message(FATAL_ERROR "vulkan/vulkan_core.h was not found: install the Vulkan headers "
                      "(Debian: libvulkan-dev)")
endif()

set(QV_VK_GEN ${PROJECT_SOURCE_DIR}/cmake/gen_vk_tables.py)
set(QV_VK_TABLES ${CMAKE_CURRENT_BINARY_DIR}/vulkan/vk_tables.cpp)
set(QV_VK_TEST_SIZES ${CMAKE_CURRENT_BINARY_DIR}/vulkan/vk_test_header_tables.h)

add_custom_command(OUTPUT ${QV_VK_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/vulkan
  COMMAND ${Python3_EXECUTABLE} ${QV_VK_GEN} tables ${QV_VK_XML} ${QV_VK_TABLES}
  DEPENDS ${QV_VK_GEN} ${QV_VK_XML}
  COMMENT "Generating the Vulkan registry tables"
  VERBATIM)

# The tests' tables: every structure type of vulkan_core.h with the sizeof of
# its structure, and the values of the named enumerations. It is a header
# found through qv_vulkan's build include folder, generated before anything
# that links qv_vulkan is compiled.
if(QV_BUILD_TESTS)
  add_custom_command(OUTPUT ${QV_VK_TEST_SIZES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/vulkan
    COMMAND ${Python3_EXECUTABLE} ${QV_VK_GEN} test-tables ${QV_VK_XML}
            ${QV_VK_INCLUDE_DIR}/vulkan/vulkan_core.h ${QV_VK_TEST_SIZES}
    DEPENDS ${QV_VK_GEN} ${QV_VK_XML} ${QV_VK_INCLUDE_DIR}/vulkan/vulkan_core.h
    COMMENT "Generating the Vulkan header test tables"
    VERBATIM)
  target_sources(qv_vulkan PRIVATE ${QV_VK_TEST_SIZES})
endif()

target_sources(qv_vulkan PRIVATE ${QV_VK_TABLES})
