// The FTDI driver library over libftdi1, with no FTDI chip attached: it binds under every name the
// FTDI pod link needs, lists no device, opens none, and refuses handles it never gave out.
#include "ftdi/ftd2xx_api.h"
#include "host_library.h"

#include <gtest/gtest.h>

#include <array>

namespace {

#define FT(driver, name) (driver).get(#name, static_cast<decltype(&::name)>(nullptr))

}  // namespace

TEST(FtdiLibftdi, EnumeratesNothingWithNoDeviceAndRefusesForeignHandles) {
    const cfbdm::test::HostLibrary d(REAL_FTDI_LIBRARY);
#define CFBDM_EXPECT_BOUND(name, parameters) EXPECT_NE(d.symbol(#name), nullptr) << #name;
    CFBDM_FTD2XX_FUNCTIONS(CFBDM_EXPECT_BOUND)
#undef CFBDM_EXPECT_BOUND

    uint32_t count = 99;
    const FT_STATUS listed = FT(d, FT_ListDevices)(&count, nullptr, FT_LIST_NUMBER_ONLY);
    // A machine without a USB bus (some containers) cannot even be asked: an error, and no device.
    EXPECT_TRUE(listed == FT_OK || listed == FT_IO_ERROR) << listed;
    EXPECT_EQ(count, 0u);
    std::array<char, FT_LIST_TEXT_SIZE> text{};
    EXPECT_NE(FT(d, FT_ListDevices)(nullptr, text.data(), FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
    EXPECT_EQ(FT(d, FT_ListDevices)(nullptr, nullptr, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER), FT_INVALID_PARAMETER);

    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(1);
    char serial[] = "TAVIX4000001";
    EXPECT_NE(FT(d, FT_OpenEx)(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(FT(d, FT_OpenEx)(serial, 0x80, &handle), FT_INVALID_PARAMETER);
    EXPECT_NE(FT(d, FT_Open)(0, &handle), FT_OK);

    int never_given = 0;
    uint8_t buffer[8] = {};
    uint32_t done = 7;
    EXPECT_EQ(FT(d, FT_Read)(&never_given, buffer, sizeof buffer, &done), FT_INVALID_HANDLE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(FT(d, FT_Write)(nullptr, buffer, sizeof buffer, &done), FT_INVALID_HANDLE);
    EXPECT_EQ(FT(d, FT_GetQueueStatus)(nullptr, &done), FT_INVALID_HANDLE);
    EXPECT_EQ(FT(d, FT_Close)(&never_given), FT_INVALID_HANDLE);
}
