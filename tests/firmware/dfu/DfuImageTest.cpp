/*
 * Tests DfuImage loading from files and buffers, and its copying and freeing. Each file test works
 * in its own temporary directory. The fixture creates that directory in SetUp and deletes it with
 * its contents in TearDown, and Write puts byte files in it. The failure test sends each bad path
 * to LoadFromFile and checks two things: the status that comes back, and that the earlier buffer
 * load is still there afterwards.
 */
#include "firmware/dfu/DfuImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Pellix;

namespace {

class DfuImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name keeps directories apart when tests or test processes
        // run at the same time.
        dir_ = std::filesystem::temp_directory_path() /
               ("dfu-image-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(DfuImageFile, LoadsTheFileBytes) {
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // i * 7 is cut to a byte, so i = 40 gives 280 and stores 24. The 5000 bytes are not one
        // repeated value, so a shifted or truncated read fails the comparison.
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    DfuImage image;
    ASSERT_EQ(image.LoadFromFile(Write("fw.bin", bytes).c_str()), TSTATUS_SUCCESS);
    EXPECT_TRUE(image.IsLoaded());
    EXPECT_EQ(std::vector<uint8_t>(image.Bytes().begin(), image.Bytes().end()), bytes);
}

TEST_F(DfuImageFile, FailuresNameTheirCauseAndKeepTheLoadedImage) {
    const std::vector<uint8_t> loaded = {1, 2, 3};
    const std::string empty = Write("empty.bin", {});
    const std::string missing = (dir_ / "missing.bin").string();
    const std::string directory = dir_.string();
    // A pipe nobody writes to: reading it would wait forever.
    const std::string pipe = (dir_ / "pipe.bin").string();
    // The fixture's TearDown removes the named pipe along with the directory, so each run starts
    // without it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* path;
        TSTATUS expected;
    } cases[] = {
        {nullptr, TSTATUS_INVALID_PARAMETER},          {"", TSTATUS_INVALID_PARAMETER},
        {missing.c_str(), TSTATUS_OPEN_FILE_FAILED},   {empty.c_str(), TSTATUS_INVALID_FILE},
        {directory.c_str(), TSTATUS_OPEN_FILE_FAILED}, {pipe.c_str(), TSTATUS_OPEN_FILE_FAILED},
        {"/dev/zero", TSTATUS_OPEN_FILE_FAILED},
    };
    // Each case uses a fresh image loaded with three bytes. Length() staying 3 shows that the
    // failed load neither cleared nor replaced the image.
    for (const auto& c : cases) {
        DfuImage image;
        ASSERT_EQ(image.LoadFromBuffer(loaded), TSTATUS_SUCCESS);
        EXPECT_EQ(image.LoadFromFile(c.path), c.expected) << (c.path ? c.path : "(null)");
        EXPECT_EQ(image.Length(), loaded.size());
    }
}

TEST(DfuImage, CopyIsIndependentAndFreeUnloads) {
    DfuImage a;
    ASSERT_EQ(a.LoadFromBuffer(std::vector<uint8_t>{9, 8, 7}), TSTATUS_SUCCESS);
    DfuImage b;
    ASSERT_EQ(b.Copy(a), TSTATUS_SUCCESS);
    a.Free();
    EXPECT_FALSE(a.IsLoaded());
    ASSERT_EQ(b.Length(), 3u);
    EXPECT_EQ(b.Data()[0], 9);
}

} // namespace
