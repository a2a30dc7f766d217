// The fixture of the Direct3D 11 tests: a fresh stand-in world installed as
// the system, a capturing logger, and a check at the end that the backend
// left no stand-in object alive.
#pragma once

#include <gtest/gtest.h>

#include <vorerovez/d3d11.h>

#include "d3d11/standin.h"
#include "support/log_capture.h"

class D3d11Test : public ::testing::Test {
protected:
    void SetUp() override { standin::install(); }
    void TearDown() override
    {
        if (d3d11)
            qv_d3d11_destroy(&d3d11);
        EXPECT_EQ(standin::live(), baseline) << "live: " << standin::live_dump();
        standin::uninstall();
    }

    // Creates the object (NULL params: the defaults); the stand-in objects
    // alive before it (textures a test made itself) are not counted.
    qv_d3d11 create(const qv_d3d11_params *params = nullptr)
    {
        d3d11 = qv_d3d11_create(logs.log(), params);
        return d3d11;
    }

    qv_gpu gpu() const { return d3d11 ? d3d11->gpu : nullptr; }

    log_capture logs{QV_LOG_TRACE};
    qv_d3d11 d3d11 = nullptr;
    int baseline = 0; // stand-in objects a test keeps on purpose
};
