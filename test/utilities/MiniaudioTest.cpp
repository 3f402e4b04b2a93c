#include <gtest/gtest.h>
#include <miniaudio.h>

namespace {

// The audio library links and opens a context on its null backend.
TEST(Miniaudio, NullBackendContext) {
    ma_backend backends[] = {ma_backend_null};
    ma_context context;
    ASSERT_EQ(ma_context_init(backends, 1, nullptr, &context), MA_SUCCESS);
    ma_device_info* playback = nullptr;
    ma_uint32 playbackCount = 0;
    ma_device_info* capture = nullptr;
    ma_uint32 captureCount = 0;
    EXPECT_EQ(ma_context_get_devices(&context, &playback, &playbackCount, &capture, &captureCount),
              MA_SUCCESS);
    EXPECT_GE(playbackCount, 1u);
    ma_context_uninit(&context);
}

}  // namespace
