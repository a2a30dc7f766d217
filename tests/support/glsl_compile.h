// The compile check of generated GLSL, shared by the fixtures.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <vorerovez/gpu.h>

// Compiles the text for the GPU it was made for: Vulkan GLSL with the
// library's SPIR-V front, desktop GLSL with shaderc's OpenGL target.
::testing::AssertionResult glsl_compiles(const qv_glsl_version &glsl, bool compute, bool vertex,
                                         const std::string &text);

// Compiles a compute (or fragment, or vertex) text of a Vulkan GLSL 450 GPU
// with the library's SPIR-V front.
::testing::AssertionResult spirv_compiles(const std::string &text, bool compute, bool vertex = false);
